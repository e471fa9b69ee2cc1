#pragma once

#include <map>
#include <string>

#include "Companion/CompanionDressColour.h"

namespace korvel {

// The SHA-256 (64 lower-case hex characters) each bundled sprite sheet must have.
struct CompanionSpriteDigests {
    // The three dress variants of "OSKA"; `blue` has no entry, it wears the plain sheet.
    std::map<CompanionDressColour, std::string> dressColours;
    // "OSKA", "KORVEL", "TARIN" and "TARIN-White".
    std::map<std::string, std::string> fixedSheets;
    // The motion sheets by resource name ("NYLA-Red-Wave", "KORVEL-Gaze", …).
    std::map<std::string, std::string> motionSheets;
};

// The digests of the sheets this build ships, computed from them when the build staged them.
const CompanionSpriteDigests& builtInCompanionSpriteDigests();

}  // namespace korvel
