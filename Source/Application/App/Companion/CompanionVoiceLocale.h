#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The speech-recognition locale of a companion's voice conversation, as the preferences keep it
// and a System Settings backup carries it.
namespace CompanionVoiceLocale {

// 1 to 100 UTF-8 bytes with no white space, line break, control or format character. The one
// rule for every locale identifier kept: the preferences refuse any other, and a backup refuses
// a snapshot holding one.
bool isValid(std::string_view identifier);

// The process's default locale as a BCP 47-style tag: ICU's base name with "-" for "_"
// ("en_GB" gives "en-GB"); "en-US" when that would break the rule above.
std::string currentDefault();

}  // namespace CompanionVoiceLocale

}  // namespace korvel
