#pragma once

#include <optional>

namespace korvel {

// The compass sector a companion looks towards. Pure; any thread.
struct CompanionLookDirection {
    // The sector of an offset from the character's centre (points, vertical positive upward):
    // sector 0 points straight up and indices grow clockwise, so a quarter of the count points
    // right. None when an offset is not finite or the count is neither 16 nor 64.
    static std::optional<int> bearing(double horizontal, double vertical, int sectorCount);
};

}  // namespace korvel
