/*
 * Picks a screen for a wanted frame, then sizes the frame, then positions it. The order matters:
 * the position limits depend on the final size, and the size limits on the chosen screen.
 */
#include "Companion/CompanionDesktopGeometry.h"

#include <algorithm>
#include <cmath>

namespace korvel::CompanionDesktopGeometry {

namespace {

bool withinLimit(double value) { return std::isfinite(value) && std::abs(value) <= coordinateLimit; }

double intersectionArea(const KORVELRect& a, const KORVELRect& b) {
    const double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    // Without this, two negative extents would multiply to a positive area: gaps of 5 and 10 would
    // count as an overlap of 50.
    if (width <= 0 || height <= 0) return 0;
    return width * height;
}

}  // namespace

bool isValid(const KORVELRect& rect) {
    return withinLimit(rect.x) && withinLimit(rect.y) && withinLimit(rect.width) && withinLimit(rect.height) && rect.width > 0 &&
           rect.height > 0;
}

std::optional<KORVELRect> fitting(const std::optional<KORVELRect>& wanted, const std::vector<KORVELRect>& screens, Size preferredSize,
                                  Size minimumSize) {
    std::vector<KORVELRect> usable;
    for (const KORVELRect& screen : screens) {
        // Extents above 24 leave a positive area once the 12-point margin is taken from both
        // sides.
        if (isValid(screen) && screen.width > smallestUsableScreenExtent && screen.height > smallestUsableScreenExtent) {
            usable.push_back(screen);
        }
    }
    if (usable.empty()) return std::nullopt;

    const std::optional<KORVELRect> given = wanted && isValid(*wanted) ? wanted : std::nullopt;
    KORVELRect chosen = usable.front();
    if (given) {
        const KORVELRect* best = &usable.front();
        double bestArea = intersectionArea(*given, *best);
        for (std::size_t index = 1; index < usable.size(); ++index) {
            const double area = intersectionArea(*given, usable[index]);
            // Strictly greater, so the earlier screen wins a tie.
            if (area > bestArea) {
                best = &usable[index];
                bestArea = area;
            }
        }
        if (bestArea > 0) chosen = *best;
    }

    const KORVELRect inset{chosen.x + screenMargin, chosen.y + screenMargin, chosen.width - 2 * screenMargin,
                           chosen.height - 2 * screenMargin};
    // The inset is applied last and so beats the minimum. On a screen 1000 wide the inset is 976,
    // and a wanted width of 1200 becomes 976.
    const double width = std::min(std::max(given ? given->width : preferredSize.width, minimumSize.width), inset.width);
    const double height = std::min(std::max(given ? given->height : preferredSize.height, minimumSize.height), inset.height);
    double x = given ? given->x : inset.x + inset.width - width;
    double y = given ? given->y : inset.y;
    // With an inset from 12 to 988 and a width of 300, x is held between 12 and 688.
    x = std::min(std::max(x, inset.x), inset.x + inset.width - width);
    y = std::min(std::max(y, inset.y), inset.y + inset.height - height);
    return KORVELRect{x, y, width, height};
}

}  // namespace korvel::CompanionDesktopGeometry
