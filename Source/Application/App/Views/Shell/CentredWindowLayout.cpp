/*
 * Computes a content size and a centred frame from plain rectangles, then puts them on a window.
 * The margins given to the calculation should be those of the window that receives the result,
 * since the frame is the content grown by them; frameMarginsOf reads them from the window.
 */
#include "Views/Shell/CentredWindowLayout.h"

#include <QWidget>

#include <algorithm>

namespace korvel {

CentredWindowPlacement centredWindowPlacement(const QRect& visibleScreenFrame, const QMargins& frameMargins, int inset,
                                              const QSize& minimum, const QSize& ideal) {
    const QRect available = visibleScreenFrame.adjusted(inset, inset, -inset, -inset);
    const QRect content = available.marginsRemoved(frameMargins);
    // Inset and margins can use up a small screen, so the room left is floored at zero.
    const int width = std::max(0, content.width());
    const int height = std::max(0, content.height());
    CentredWindowPlacement placement;
    placement.minimumContentSize = QSize(std::min(width, minimum.width()), std::min(height, minimum.height()));
    placement.contentSize = QSize(std::min(width, ideal.width()), std::min(height, ideal.height()));
    // With 1000 points of screen width, inset 20, no margins and ideal 900, 960 are available and
    // x is 20 + (960 - 900) / 2 = 50.
    const QSize frameSize = placement.contentSize.grownBy(frameMargins);
    // Centred on the available frame's exact centre; odd leftovers go to the right and bottom.
    const QPoint corner(available.x() + (available.width() - frameSize.width()) / 2,
                        available.y() + (available.height() - frameSize.height()) / 2);
    placement.frame = QRect(corner, frameSize);
    return placement;
}

void applyCentredWindowPlacement(QWidget& window, const CentredWindowPlacement& placement) {
    window.setMinimumSize(placement.minimumContentSize);
    window.resize(placement.contentSize);
    // A top-level widget's position is that of its frame.
    window.move(placement.frame.topLeft());
}

QMargins frameMarginsOf(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect content = window.geometry();
    // QRect's right and bottom lie one short of the true edge; the subtraction cancels that.
    return QMargins(content.left() - frame.left(), content.top() - frame.top(), frame.right() - content.right(),
                    frame.bottom() - content.bottom());
}

}  // namespace korvel
