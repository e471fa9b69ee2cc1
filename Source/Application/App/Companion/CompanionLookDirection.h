#pragma once

#include <optional>

#include "KORVELCore/Attachments/KORVELMedia.h"

namespace korvel {

// The compass sector a companion looks towards. Pure; any thread.
struct CompanionLookDirection {
    // The sector of an offset from the character's centre (points, vertical positive upward):
    // sector 0 points straight up and indices grow clockwise, so a quarter of the count points
    // right. None when an offset is not finite or the count is neither 16 nor 64.
    static std::optional<int> bearing(double horizontal, double vertical, int sectorCount);

    // The sector of the point (x, y) inside `rect`, both in view coordinates with y growing
    // downwards, as seen from the rectangle's centre. None for an unsupported count, a rectangle
    // without area, a point outside it (the right and bottom edges are outside) or a point nearer
    // the centre than 0.18 × the smaller side, over the character's middle.
    static std::optional<int> index(double x, double y, const KORVELRect& rect, int sectorCount);
};

}  // namespace korvel
