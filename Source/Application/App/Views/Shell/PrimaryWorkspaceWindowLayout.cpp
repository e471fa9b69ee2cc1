/*
 * Fits a workspace window to its screen: apply first derives the minimum content size, then clamps
 * the content size, and last places the resulting frame. Sizes are compared as content and
 * positions as frames, so the window converts between the two.
 */
#include "Views/Shell/PrimaryWorkspaceWindowLayout.h"

#include <algorithm>

#include "Views/Shell/SizableWindow.h"

namespace korvel::PrimaryWorkspaceWindowLayout {

QRectF marginArea(const QRectF& visibleScreenFrame) {
    return visibleScreenFrame.adjusted(screenMargin, screenMargin, -screenMargin, -screenMargin);
}

QPointF clampedOrigin(QPointF origin, const QSizeF& frameSize, const QRectF& area) {
    // For an area starting at 12 and 1416 wide, a 900-wide frame at x 1000 is moved to 12 + 1416 −
    // 900 = 528.
    const double x = std::min(std::max(origin.x(), area.left()), area.left() + area.width() - frameSize.width());
    const double y = std::min(std::max(origin.y(), area.top()), area.top() + area.height() - frameSize.height());
    return {x, y};
}

void apply(SizableWindow& window, const QRectF& visibleScreenFrame, Placement placement) {
    const QRectF area = marginArea(visibleScreenFrame);
    const QSizeF available = window.contentRectForFrameRect(area).size();
    // Where the area leaves only 500 points of content height, the minimum height becomes 500; it
    // never exceeds the available size, which keeps the clamp below consistent.
    const QSizeF minimum(std::min(available.width(), minimumContentSize.width()),
                         std::min(available.height(), minimumContentSize.height()));
    window.setContentMinSize(minimum);

    const QRectF current = window.frame();
    const QSizeF content = window.contentRectForFrameRect(current).size();
    const QSizeF size(std::min(std::max(content.width(), minimum.width()), available.width()),
                      std::min(std::max(content.height(), minimum.height()), available.height()));
    QRectF frame = window.frameRectForContentRect(QRectF(QPointF(0, 0), size));
    const QPointF origin = placement == Placement::centre ? area.center() - QPointF(frame.width() / 2, frame.height() / 2) : current.topLeft();
    frame.moveTopLeft(clampedOrigin(origin, frame.size(), area));
    window.setFrame(frame);
}

}  // namespace korvel::PrimaryWorkspaceWindowLayout
