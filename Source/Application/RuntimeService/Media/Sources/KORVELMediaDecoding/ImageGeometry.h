#pragma once

#include <cfloat>

namespace korvel::media {

// A rectangle in the plane images are placed in: the origin is the bottom-left corner and y grows
// upwards, so the top row of a picture is the one with the largest y. An infinite rectangle (the
// extent of a solid colour) is a huge finite one, so edge arithmetic never meets infinity.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static constexpr Rect infinite() { return {-DBL_MAX / 2, -DBL_MAX / 2, DBL_MAX, DBL_MAX}; }
    constexpr bool isInfinite() const { return width >= DBL_MAX || height >= DBL_MAX; }
    // No area: a side that is zero, negative or not a number.
    constexpr bool isEmpty() const { return !(width > 0) || !(height > 0); }
    constexpr double maxX() const { return x + width; }
    constexpr double maxY() const { return y + height; }

    // The overlap, or an empty rectangle.
    Rect intersection(const Rect& other) const;
    // The smallest rectangle holding both; an empty operand adds nothing.
    Rect united(const Rect& other) const;

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// A colour with components from 0 to 1 and straight (not premultiplied) alpha.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

}  // namespace korvel::media
