#pragma once

#include <QPainterPath>
#include <QRectF>

namespace korvel {

// The outline of the companion's speech bubble: a body with squarish rounded corners (quadratic
// curves through the corner points, radius at most 22) over a symmetric tail that points down at
// the character, its tip at the bottom centre of the rectangle. The tail takes the bottom
// min(¼ height, 14) points; y grows downwards. Any rectangle, even an empty one, gives a closed
// path. Pure; any thread.
struct CompanionSpeechBubbleShape {
    static QPainterPath path(const QRectF& rect);
};

// How a bubble's content reports its height (points) to the view that sizes the bubble: when
// several parts report, the largest wins; without a report the height is 72.
struct CompanionBubbleHeightKey {
    static constexpr double defaultValue = 72;

    static void reduce(double& value, double nextValue) {
        if (nextValue > value) value = nextValue;
    }
};

}  // namespace korvel
