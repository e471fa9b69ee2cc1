#pragma once

#include <exception>
#include <string>

namespace korvel {

// The user-facing text of any thrown value: an Error's description, another exception's
// `what()`, else "The operation couldn’t be completed.".
std::string describeError(const std::exception_ptr& error);

}  // namespace korvel
