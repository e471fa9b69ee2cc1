/*
 * Supplies the fixed inset and sizes to the shared centred-window helpers, and works out a frame
 * itself when no screen is known.
 */
#include "Views/Settings/SettingsWindowLayout.h"

#include <QWidget>

namespace korvel {

CentredWindowPlacement SettingsWindowLayout::placement(const QRect& visibleScreenFrame, const QMargins& frameMargins) {
    return centredWindowPlacement(visibleScreenFrame, frameMargins, inset, minimumContentSize, contentSize);
}

void SettingsWindowLayout::apply(QWidget& window, const QRect& visibleScreenFrame) {
    applyCentredWindowPlacement(window, placement(visibleScreenFrame, frameMarginsOf(window)));
}

void SettingsWindowLayout::applyWithoutScreen(QWidget& window) {
    const QMargins margins = frameMarginsOf(window);
    const QPoint centre = window.frameGeometry().center();
    CentredWindowPlacement placement;
    placement.minimumContentSize = minimumContentSize;
    placement.contentSize = contentSize;
    // The frame is the content plus its margins: with 30 on top and none elsewhere, 980 × 700
    // becomes 980 × 730.
    const QSize frameSize = contentSize.grownBy(margins);
    placement.frame = QRect(QPoint(0, 0), frameSize);
    placement.frame.moveCenter(centre);
    applyCentredWindowPlacement(window, placement);
}

}  // namespace korvel
