#pragma once

#include <exception>
#include <string>

namespace korvel {

// The user-facing text of any thrown value: an Error's description, another exception's what(),
// else the generic "The operation couldn’t be completed." Null gives the generic text too.
std::string errorDescription(const std::exception_ptr& failure);

}  // namespace korvel
