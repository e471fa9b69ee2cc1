/*
 * Turns an offset or a pointer position into a sector number; the position form checks the
 * rectangle, takes the offset from its centre and hands it to the bearing form.
 */
#include "Companion/CompanionLookDirection.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvel {

// With 64 sectors, (1, 0) is a quarter turn and gives 16; (-1, 0) rounds to -16 and becomes 48. A
// zero offset gives sector 0.
std::optional<int> CompanionLookDirection::bearing(double horizontal, double vertical, int sectorCount) {
    if (!std::isfinite(horizontal) || !std::isfinite(vertical)) return std::nullopt;
    if (sectorCount != 16 && sectorCount != 64) return std::nullopt;
    // atan2(x, y) measures the angle from straight up, clockwise.
    const double sector = std::round(std::atan2(horizontal, vertical) * sectorCount / (2 * std::numbers::pi));
    // The rounded sector lies between minus and plus half the count, so adding the count makes it
    // positive before the remainder is taken.
    const int index = static_cast<int>(sector) + sectorCount;
    return index % sectorCount;
}

std::optional<int> CompanionLookDirection::index(double x, double y, const KORVELRect& rect, int sectorCount) {
    if (sectorCount != 16 && sectorCount != 64) return std::nullopt;
    // Written as negated comparisons so that NaN is rejected too.
    if (!(rect.width > 0) || !(rect.height > 0)) return std::nullopt;
    if (!(x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height)) return std::nullopt;
    const double dx = x - (rect.x + rect.width / 2);
    const double dy = y - (rect.y + rect.height / 2);
    // In a 100 by 200 rectangle the dead zone has a radius of 18.
    if (std::hypot(dx, dy) < 0.18 * std::min(rect.width, rect.height)) return std::nullopt;
    // The bearing counts up as positive.
    return bearing(dx, -dy, sectorCount);
}

}  // namespace korvel
