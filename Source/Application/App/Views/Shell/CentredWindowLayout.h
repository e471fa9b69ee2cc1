#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace korvel {

// Where a window goes when it is sized to a screen: its content's minimum size and size and its
// frame, all in screen coordinates. Pure geometry.
struct CentredWindowPlacement {
    QSize minimumContentSize;
    QSize contentSize;
    QRect frame;

    friend bool operator==(const CentredWindowPlacement&, const CentredWindowPlacement&) = default;
};

// The common rule of the windows that are sized at every opening: the visible frame is inset by
// `inset` on each side; the content (the frame less `frameMargins`) gets at most `minimum` as its
// minimum size and at most `ideal` as its size, each clamped to what fits; the frame is centred on
// the inset frame.
CentredWindowPlacement centredWindowPlacement(const QRect& visibleScreenFrame, const QMargins& frameMargins, int inset,
                                              const QSize& minimum, const QSize& ideal);

// Applies a placement to a top-level widget: minimum size and size of the content, then the frame
// moved to the placement's corner.
void applyCentredWindowPlacement(QWidget& window, const CentredWindowPlacement& placement);

// The margins the window system draws around `window`'s content (zero before it is shown).
QMargins frameMarginsOf(const QWidget& window);

}  // namespace korvel
