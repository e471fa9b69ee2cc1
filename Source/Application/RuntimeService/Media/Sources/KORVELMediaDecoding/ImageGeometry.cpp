/*
 * Computes overlaps and unions from rectangle edges, settling empty and infinite operands before
 * any edge arithmetic.
 */
#include "KORVELMediaDecoding/ImageGeometry.h"

#include <algorithm>

namespace korvel::media {

Rect Rect::intersection(const Rect& other) const {
    if (isEmpty() || other.isEmpty()) return {};
    if (isInfinite()) return other;
    if (other.isInfinite()) return *this;
    const double left = std::max(x, other.x);
    const double bottom = std::max(y, other.y);
    const double right = std::min(maxX(), other.maxX());
    const double top = std::min(maxY(), other.maxY());
    // Rectangles that merely touch, such as x from 0 to 2 and from 2 to 5, have right equal to
    // left and give the empty result.
    if (!(right > left) || !(top > bottom)) return {};
    return {left, bottom, right - left, top - bottom};
}

Rect Rect::united(const Rect& other) const {
    // With both empty, this rectangle comes back unchanged.
    if (other.isEmpty()) return *this;
    if (isEmpty()) return other;
    if (isInfinite() || other.isInfinite()) return infinite();
    const double left = std::min(x, other.x);
    const double bottom = std::min(y, other.y);
    return {left, bottom, std::max(maxX(), other.maxX()) - left, std::max(maxY(), other.maxY()) - bottom};
}

}  // namespace korvel::media
