#include "Companion/CompanionLookDirection.h"

#include <cmath>
#include <numbers>

namespace korvel {

std::optional<int> CompanionLookDirection::bearing(double horizontal, double vertical, int sectorCount) {
    if (!std::isfinite(horizontal) || !std::isfinite(vertical)) return std::nullopt;
    if (sectorCount != 16 && sectorCount != 64) return std::nullopt;
    // atan2(x, y) measures the angle from straight up, clockwise.
    const double sector = std::round(std::atan2(horizontal, vertical) * sectorCount / (2 * std::numbers::pi));
    const int index = static_cast<int>(sector) + sectorCount;
    return index % sectorCount;
}

}  // namespace korvel
