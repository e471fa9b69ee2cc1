#pragma once

#include <QRect>

#include "Views/Shell/CentredWindowLayout.h"

class QWidget;

namespace korvel {

// The setup assistant window's size and place on a screen: 12 points inside the visible frame,
// content at least 820 × 560 and at most 1020 × 720 where that fits (less on a small screen),
// centred.
struct KORVELSetupWindowLayout {
    static constexpr int inset = 12;
    static constexpr QSize minimumContentSize{820, 560};
    static constexpr QSize contentSize{1020, 720};

    static CentredWindowPlacement placement(const QRect& visibleScreenFrame, const QMargins& frameMargins);
    static void apply(QWidget& window, const QRect& visibleScreenFrame);
};

}  // namespace korvel
