#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

// What the companion says when it begins presenting a Session and nothing new has happened yet.
namespace CompanionOpeningGreeting {

// "Hello," or "Hello, <name>." (the name as `KORVELUserFriendlyName::normalized` leaves it; none,
// or nothing left after normalising, greets without a name), then the character's introduction.
std::string message(KORVELCompanionCharacter character, const std::optional<std::string>& userFriendlyName);

}  // namespace CompanionOpeningGreeting

}  // namespace korvel
