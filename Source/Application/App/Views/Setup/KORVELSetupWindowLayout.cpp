/*
 * Places the setup window by passing its fixed sizes and inset, with the window's own frame
 * margins, to the placement code for centred windows.
 */
#include "Views/Setup/KORVELSetupWindowLayout.h"

#include <QWidget>

namespace korvel {

CentredWindowPlacement KORVELSetupWindowLayout::placement(const QRect& visibleScreenFrame, const QMargins& frameMargins) {
    return centredWindowPlacement(visibleScreenFrame, frameMargins, inset, minimumContentSize, contentSize);
}

void KORVELSetupWindowLayout::apply(QWidget& window, const QRect& visibleScreenFrame) {
    applyCentredWindowPlacement(window, placement(visibleScreenFrame, frameMarginsOf(window)));
}

}  // namespace korvel
