#pragma once

#include <array>

#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

// The companion character: one type with the character a Session records, so a preference and
// a Session never need converting. The enumeration's declaration order means nothing; every walk
// over the characters uses one of the two orders below.
using CompanionCharacter = KORVELCompanionCharacter;

namespace CompanionCharacters {

// Start-up, migration and reset walk the characters in this order.
inline constexpr std::array<CompanionCharacter, 3> allCases{CompanionCharacter::oska, CompanionCharacter::korvel,
                                                            CompanionCharacter::tarin};
// The order the settings page lists them in and a settings backup writes them in.
inline constexpr std::array<CompanionCharacter, 3> catalog{CompanionCharacter::korvel, CompanionCharacter::oska,
                                                           CompanionCharacter::tarin};

}  // namespace CompanionCharacters

}  // namespace korvel
