/*
 * Builds the bubble as one closed outline, clockwise from the top left, with the tail as a detour
 * in the bottom edge.
 */
#include "Views/Companion/CompanionSpeechBubbleShape.h"

#include <algorithm>

namespace korvel {

QPainterPath CompanionSpeechBubbleShape::path(const QRectF& rect) {
    // Normalising turns a negative width or height positive. For 200 by 80 the tail is 14, the
    // body 66 high, the radius 22 and the tail's half width 13.
    const QRectF r = rect.normalized();
    const double tail = std::min(0.25 * r.height(), 14.0);
    const QRectF body(r.left(), r.top(), r.width(), std::max(0.0, r.height() - tail));
    const double halfWidth = body.width() / 2;
    const double radius = std::min({22.0, halfWidth, body.height() / 2});
    // Keeps the tail between the corner curves. At 40 by 80 the radius is 20, all of the half
    // width, so the tail shrinks to a line.
    const double tailHalfWidth = halfWidth < radius ? 0.0 : std::min(halfWidth - radius, 13.0);
    const double midX = r.center().x();

    QPainterPath path;
    path.moveTo(body.left() + radius, body.top());
    path.lineTo(body.right() - radius, body.top());
    path.quadTo(body.right(), body.top(), body.right(), body.top() + radius);
    path.lineTo(body.right(), body.bottom() - radius);
    path.quadTo(body.right(), body.bottom(), body.right() - radius, body.bottom());
    path.lineTo(midX + tailHalfWidth, body.bottom());
    path.lineTo(midX, r.bottom());
    path.lineTo(midX - tailHalfWidth, body.bottom());
    path.lineTo(body.left() + radius, body.bottom());
    path.quadTo(body.left(), body.bottom(), body.left(), body.bottom() - radius);
    path.lineTo(body.left(), body.top() + radius);
    path.quadTo(body.left(), body.top(), body.left() + radius, body.top());
    path.closeSubpath();
    return path;
}

}  // namespace korvel
