#pragma once

#include <QRect>

#include "Views/Shell/CentredWindowLayout.h"

class QWidget;

namespace korvel {

// The Settings window's size and place on a screen: 12 points inside the visible frame, content
// at least 820 × 560 and 980 × 700 where that fits (less on a small screen), centred. Without a
// screen the content is 980 × 700 with a minimum of 820 × 560, centred where the window stands.
struct SettingsWindowLayout {
    static constexpr int inset = 12;
    static constexpr QSize minimumContentSize{820, 560};
    static constexpr QSize contentSize{980, 700};

    static CentredWindowPlacement placement(const QRect& visibleScreenFrame, const QMargins& frameMargins);
    static void apply(QWidget& window, const QRect& visibleScreenFrame);
    // The fixed sizes, centred on the window's present frame.
    static void applyWithoutScreen(QWidget& window);
};

}  // namespace korvel
