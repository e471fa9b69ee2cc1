#pragma once

#include <exception>
#include <string>

namespace korvel {

// The user-facing text of a caught failure: an Error's description, else the exception's text,
// else the system's generic sentence.
std::string failureDescription(const std::exception_ptr& failure);

}  // namespace korvel
