/*
 * Builds sprite names from raw values, relying on each starting with a lower-case ASCII letter.
 */
#include "Companion/CompanionDressColour.h"

namespace korvel {

std::string resourceName(CompanionDressColour colour) {
    if (colour == CompanionDressColour::blue) return "OSKA";
    std::string suffix(rawValue(colour));
    suffix.front() = static_cast<char>(suffix.front() - 'a' + 'A');
    return "OSKA-" + suffix;
}

}  // namespace korvel
