/*
 * Turns pointer events of a whole window into a compass sector around one widget. The tracker
 * filters two objects: the reference widget, whose events tell it when to look for the window
 * again, and the window, whose moves, entries and exits become reports through pointerMoved() and
 * pointerLeft().
 */
#include "Views/Workspace/Sidebar/SidebarCursorTracker.h"

#include <QEnterEvent>
#include <QEvent>
#include <QMouseEvent>

#include <cmath>

#include "Companion/CompanionLookDirection.h"

namespace korvel {

SidebarCursorTracker::SidebarCursorTracker(QWidget& reference, OnDirection onDirection, QObject* parent)
    : QObject(parent), reference_(&reference), onDirection_(std::move(onDirection)) {
    reference.installEventFilter(this);
    attach();
}

SidebarCursorTracker::~SidebarCursorTracker() { detach(); }

std::optional<int> SidebarCursorTracker::direction(QPointF offset) {
    const double dx = offset.x();
    const double dy = -offset.y();  // the bearing counts upward
    if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
    // The edge of the dead zone counts as outside: an offset of (6, 8) is exactly 10 away and gets
    // a sector, (6, 7) is about 9.2 away and gets none.
    if (std::hypot(dx, dy) < deadZone) return std::nullopt;
    return CompanionLookDirection::bearing(dx, dy, sectorCount);
}

void SidebarCursorTracker::attach() {
    // The handle is null until the native window exists, so an early call may find nothing to
    // filter.
    QWindow* handle = reference_ ? reference_->window()->windowHandle() : nullptr;
    // With the same window the filter and the last direction stay as they are.
    if (handle == window_) return;
    detach();
    window_ = handle;
    if (window_) window_->installEventFilter(this);
}

void SidebarCursorTracker::detach() {
    if (window_) window_->removeEventFilter(this);
    window_ = nullptr;
    lastDirection_ = std::nullopt;
}

void SidebarCursorTracker::pointerMoved(QPointF windowPosition) {
    if (!reference_ || !window_ || !window_->isExposed() || !reference_->isVisible()) return;
    // The mapping is done on whole points, so the fraction lost to rounding is added back: 10.6 is
    // mapped as 11, then corrected by -0.4.
    const QPointF local = QPointF(reference_->mapFrom(reference_->window(), windowPosition.toPoint())) +
                          (windowPosition - QPointF(windowPosition.toPoint()));
    const QPointF centre = QRectF(reference_->rect()).center();
    const std::optional<int> value = direction(local - centre);
    if (value == lastDirection_) return;
    // Stored before the callback runs, so lastDirection() already agrees with the value being
    // reported.
    lastDirection_ = value;
    if (onDirection_) onDirection_(value);
}

void SidebarCursorTracker::pointerLeft() {
    lastDirection_ = std::nullopt;
    if (onDirection_) onDirection_(std::nullopt);
}

bool SidebarCursorTracker::eventFilter(QObject* watched, QEvent* event) {
    if (watched == reference_) {
        // The window may be made, or the reference moved to another one, after construction.
        if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange || event->type() == QEvent::WinIdChange) attach();
        return false;
    }
    if (watched != window_) return false;
    switch (event->type()) {
        case QEvent::MouseMove: pointerMoved(static_cast<QMouseEvent*>(event)->position()); break;
        case QEvent::Enter: pointerMoved(static_cast<QEnterEvent*>(event)->position()); break;
        case QEvent::Leave: pointerLeft(); break;
        default: break;
    }
    return false;
}

}  // namespace korvel
