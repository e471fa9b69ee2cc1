#pragma once

namespace korvel {

// A rectangle in the unit square of a sprite sheet, as a layer's contents rectangle takes it: the
// origin is the image's bottom-left corner and y grows upward, so sheet row r (from the top) of
// `rows` spans y from 1 - (r + 1) / rows to 1 - r / rows.
struct CompanionUnitRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const CompanionUnitRect&, const CompanionUnitRect&) = default;
};

}  // namespace korvel
