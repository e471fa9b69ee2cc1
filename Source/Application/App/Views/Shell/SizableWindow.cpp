/*
 * Implements the window geometry interface over a QWidget, converting between frame and content
 * rectangles with the decoration measured from the live window at each call. Fractional sizes
 * become whole pixels only when they are written to the widget.
 */
#include "Views/Shell/SizableWindow.h"

#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace korvel {

namespace {

QMarginsF decoration(const QWidget& window) {
    // QRect's right and bottom are inclusive in both rectangles, so the offset cancels out. A
    // frame at (100, 100) of 800x630 around content at (101, 130) of 798x599 gives margins of 1,
    // 30, 1 and 1.
    const QRect frame = window.frameGeometry();
    const QRect content = window.geometry();
    return QMarginsF(content.left() - frame.left(), content.top() - frame.top(), frame.right() - content.right(),
                     frame.bottom() - content.bottom());
}

}  // namespace

QRectF QtSizableWindow::frame() const { return QRectF(window_.frameGeometry()); }

QRectF QtSizableWindow::contentRectForFrameRect(const QRectF& frame) const { return frame.marginsRemoved(decoration(window_)); }

QRectF QtSizableWindow::frameRectForContentRect(const QRectF& content) const { return content.marginsAdded(decoration(window_)); }

QSizeF QtSizableWindow::contentMinSize() const { return QSizeF(window_.minimumSize()); }

void QtSizableWindow::setContentMinSize(const QSizeF& size) {
    // Rounds down, so 900.7 becomes 900 and the minimum never exceeds the size asked for.
    window_.setMinimumSize(static_cast<int>(std::floor(size.width())), static_cast<int>(std::floor(size.height())));
}

bool QtSizableWindow::isFullScreen() const { return window_.isFullScreen(); }

bool QtSizableWindow::isZoomed() const { return window_.isMaximized(); }

bool QtSizableWindow::isMiniaturized() const { return window_.isMinimized(); }

std::optional<QRectF> QtSizableWindow::visibleScreenFrame() const {
    QScreen* screen = window_.screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    return QRectF(screen->availableGeometry());
}

void QtSizableWindow::setFrame(const QRectF& frame) {
    // With side and bottom margins of 1 and a top of 30, a frame of 800x630 resizes the widget to
    // 798x599.
    const QRectF content = contentRectForFrameRect(frame);
    // A top-level window's position is its frame's; its size is the content's.
    window_.move(static_cast<int>(std::lround(frame.x())), static_cast<int>(std::lround(frame.y())));
    window_.resize(static_cast<int>(std::lround(content.width())), static_cast<int>(std::lround(content.height())));
}

}  // namespace korvel
