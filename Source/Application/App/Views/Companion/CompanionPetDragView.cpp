/*
 * Turns mouse events on the handle into clicks, double clicks, window drags and gaze sectors. A
 * press stores a gesture, moves feed `follow`, and the release chooses between a drag report, an
 * immediate double click and a click delayed on the executor. Interruptions go through
 * `cancelOperation`, which drops both the gesture and the waiting click but leaves the gaze alone.
 * A filter on the top-level window watches for such interruptions and uses
 * `isMovingWindowForGesture_` and `ownOrigin_` to tell the view's own moves from foreign ones.
 */
#include "Views/Companion/CompanionPetDragView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWindow>

#include <cmath>

#include "Companion/CompanionLookDirection.h"

namespace korvel {

namespace {

// The handle to accessibility: a button named by the character whose press is the click.
class PetDragAccessible final : public QAccessibleWidget {
public:
    explicit PetDragAccessible(CompanionPetDragView* view) : QAccessibleWidget(view, QAccessible::Button) {}

    // Only the help text is answered here; for other kinds the base class reads what
    // `setCompanionName` stored on the widget.
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Help) return view()->help();
        return QAccessibleWidget::text(kind);
    }

    QStringList actionNames() const override { return {QAccessibleActionInterface::pressAction()}; }

    // Runs the click callback directly, without the double-click wait that a mouse click goes
    // through.
    void doAction(const QString& action) override {
        if (action == QAccessibleActionInterface::pressAction()) view()->accessibilityPerformPress();
    }

private:
    CompanionPetDragView* view() const { return static_cast<CompanionPetDragView*>(widget()); }
};

// Qt offers each new accessible object to the installed factories; returning null passes it on to
// the next one.
QAccessibleInterface* petDragFactory(const QString& className, QObject* object) {
    if (className != QLatin1String(CompanionPetDragView::staticMetaObject.className())) return nullptr;
    auto* view = qobject_cast<CompanionPetDragView*>(object);
    return view != nullptr ? new PetDragAccessible(view) : nullptr;
}

KORVELRect boundsOf(const QWidget& widget) { return {0, 0, static_cast<double>(widget.width()), static_cast<double>(widget.height())}; }

bool isShown(const QWidget& window) { return window.isVisible() && !window.isMinimized(); }

}  // namespace

CompanionPetDragView::CompanionPetDragView(Executor& executor, QWidget* parent)
    : QWidget(parent), executor_(executor), placesWindows_(QGuiApplication::platformName() == QLatin1String("xcb")) {
    // Initialising a function-local static runs the lambda once per process, when the first view
    // is built.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(petDragFactory);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName(QStringLiteral("companion-pet-drag-handle"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // Without tracking, Qt sends moves only while a button is held, and the hover gaze would never
    // update.
    setMouseTracking(true);
    setCursor(Qt::OpenHandCursor);
    setCompanionName(QStringLiteral("NYLA"));
    watchWindow();
}

CompanionPetDragView::~CompanionPetDragView() { pendingClick_.cancel(); }

// The name and sector count go through their setters, so those two fields of `callbacks_` stay
// unused. A gesture or click under way survives, and a waiting click calls the `onClick` in place
// when its timer fires.
void CompanionPetDragView::apply(const CompanionPetDragHandle& handle) {
    setCompanionName(handle.name);
    setLookSectorCount(handle.lookSectorCount);
    callbacks_.onClick = handle.onClick;
    callbacks_.onDoubleClick = handle.onDoubleClick;
    callbacks_.onDragCompleted = handle.onDragCompleted;
    callbacks_.onLookDirectionChanged = handle.onLookDirectionChanged;
}

void CompanionPetDragView::setCompanionName(const QString& name) {
    name_ = name;
    help_ = QStringLiteral("Click to show or hide ") + name + QStringLiteral("\u2019s message and response panels. Drag to move ") + name +
            QStringLiteral(".");
    setAccessibleName(name_);
    setAccessibleDescription(help_);
}

void CompanionPetDragView::setLookSectorCount(int count) {
    if (lookSectorCount_ == count) return;
    lookSectorCount_ = count;
    // Sector 5 of 16 and sector 5 of 64 are different directions, so a kept index could hide a
    // real change as a repeat.
    lastLookDirection_.reset();
}

void CompanionPetDragView::cancelOperation() {
    pointerGesture_.reset();
    pendingClick_.cancel();
    pendingClick_ = TimerHandle();
}

bool CompanionPetDragView::accessibilityPerformPress() {
    if (!callbacks_.onClick) return false;
    callbacks_.onClick();
    return true;
}

// ---- Window ----

void CompanionPetDragView::watchWindow() {
    QWidget* window = this->window();
    if (window == window_) return;
    // `window_` is a QPointer, so a destroyed window reads as null here. A view without a parent
    // is its own window and installs no filter on itself.
    if (window_ != nullptr && window_ != this) window_->removeEventFilter(this);
    window_ = window;
    if (window_ != this) window_->installEventFilter(this);
}

bool CompanionPetDragView::event(QEvent* event) {
    // Reparenting inside the same window changes nothing; under another window the filter has to
    // follow, and a gesture begun in the old one is void.
    if (event->type() == QEvent::ParentChange && window() != window_) {
        cancelOperation();
        watchWindow();
    }
    return QWidget::event(event);
}

bool CompanionPetDragView::eventFilter(QObject* watched, QEvent* event) {
    // The flag skips events that Qt delivers synchronously while `follow` is inside `move`.
    if (watched == window_ && !isMovingWindowForGesture_) {
        switch (event->type()) {
            case QEvent::Move:
                // A move reported after that call returns is recognised by its place: if the view
                // put the window at (110, 40) and it is there, the gesture goes on; at (300, 40)
                // something else moved it. With no own origin, any move cancels.
                if (!ownOrigin_ || window_->pos() != *ownOrigin_) cancelOperation();
                break;
            case QEvent::Resize:
            case QEvent::Close:
            case QEvent::Hide: cancelOperation(); break;
            case QEvent::WindowStateChange:
                if (window_->isMinimized()) cancelOperation();
                break;
            default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CompanionPetDragView::hideEvent(QHideEvent* event) {
    cancelOperation();
    QWidget::hideEvent(event);
}

// ---- Gesture ----

void CompanionPetDragView::begin(const QMouseEvent& event, int clickCount) {
    // The second press of a double click also comes through here, which stops the click waiting
    // from the first release, so the pair is reported only as a double click.
    cancelOperation();
    // A position left from an earlier drag must not excuse a foreign move during this gesture.
    ownOrigin_.reset();
    PointerGesture gesture;
    gesture.initialPointer = event.globalPosition();
    gesture.window = window();
    if (gesture.window != nullptr) gesture.initialOrigin = gesture.window->pos();
    gesture.clickCount = clickCount;
    pointerGesture_ = gesture;
}

void CompanionPetDragView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    begin(*event, 1);
}

void CompanionPetDragView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    begin(*event, 2);
}

void CompanionPetDragView::follow(const QMouseEvent& event) {
    if (!pointerGesture_ || pointerGesture_->window != window()) return;
    PointerGesture& gesture = *pointerGesture_;
    const QPointF offset = event.globalPosition() - gesture.initialPointer;
    if (std::hypot(offset.x(), offset.y()) >= dragThreshold) gesture.didDrag = true;
    if (!gesture.didDrag || !gesture.initialOrigin || gesture.window == nullptr) return;
    if (!placesWindows_) {
        // The window system moves the window from here on, and tells nothing of it.
        QWindow* handle = gesture.window->windowHandle();
        // This destroys the gesture that `gesture` refers to, so the window handle is read before
        // it. The later release then finds no gesture and reports nothing.
        cancelOperation();
        if (handle != nullptr) handle->startSystemMove();
        return;
    }
    // Measured from the starting origin rather than added step by step, so rounding does not build
    // up: origin (100, 40) with offset (10.4, -3) gives (110, 37).
    const QPoint target = *gesture.initialOrigin + offset.toPoint();
    // Set before the move, so that the filter can recognise its event however late it comes.
    ownOrigin_ = target;
    isMovingWindowForGesture_ = true;
    gesture.window->move(target);
    isMovingWindowForGesture_ = false;
}

void CompanionPetDragView::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) {
        follow(*event);
        return;
    }
    // The gaze follows only a pointer with no button down; dragging with another button changes
    // neither gaze nor window.
    if (event->buttons() == Qt::NoButton) setLookDirection(lookIndex(event->position()), event->timestamp(), false);
}

void CompanionPetDragView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    // The release may be at a point no move event reported, so it is applied first; this can still
    // turn the press into a drag or hand it to the window system.
    follow(*event);
    if (!pointerGesture_ || pointerGesture_->window != window()) return;
    // Copied and cleared before any callback, so a callback finds no gesture in progress.
    const PointerGesture gesture = *pointerGesture_;
    pointerGesture_.reset();
    if (gesture.didDrag) {
        setLookDirection(std::nullopt, event->timestamp(), true);
        if (!gesture.initialOrigin || gesture.window == nullptr) return;
        // Taken from where the window really is, not from the pointer, as the window may not have
        // followed it all the way. From x 100 to 88 reports -12; from 100 to 102 reports nothing.
        const double dx = gesture.window->pos().x() - gesture.initialOrigin->x();
        if (std::abs(dx) >= dragThreshold && callbacks_.onDragCompleted) callbacks_.onDragCompleted(dx);
        return;
    }
    if (!isVisible() || !rect().contains(event->position().toPoint())) return;
    if (gesture.clickCount < 2) {
        scheduleClick();
    } else if (callbacks_.onDoubleClick) {
        callbacks_.onDoubleClick();
    }
}

void CompanionPetDragView::scheduleClick() {
    pendingClick_.cancel();
    // An interval set by the owner wins over the system's, and a negative one counts as 0.
    const std::chrono::milliseconds interval =
        std::max(std::chrono::milliseconds(0),
                 doubleClickInterval_.value_or(std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval())));
    QPointer<CompanionPetDragView> self(this);
    pendingClick_ = executor_.postAfter(interval, [self] {
        if (self == nullptr) return;
        // Cleared before `onClick` runs, so that the callback sees no click waiting.
        self->pendingClick_ = TimerHandle();
        const QWidget* window = self->window();
        if (window != nullptr && !isShown(*window)) return;
        if (self->callbacks_.onClick) self->callbacks_.onClick();
    });
}

// ---- Gaze ----

std::optional<int> CompanionPetDragView::lookIndex(const QPointF& position) const {
    return CompanionLookDirection::index(position.x(), position.y(), boundsOf(*this), lookSectorCount_);
}

// Reports a changed direction. Clearing is never held back; a new 16-sector direction is, unless
// forced. With sector 3 reported at 1000, sector 4 at 1050 is dropped and at 1080 passes. A
// dropped one is not queued: the old sector stays stored, so the next move tries again.
void CompanionPetDragView::setLookDirection(std::optional<int> direction, std::uint64_t time, bool force) {
    if (!direction) {
        if (!lastLookDirection_) return;
    } else {
        if (direction == lastLookDirection_) return;
        const auto elapsed = static_cast<std::int64_t>(time - lastDirectionChangeTime_);
        if (lookSectorCount_ == 16 && !force && elapsed < static_cast<std::int64_t>(coarseGazeInterval)) return;
    }
    lastLookDirection_ = direction;
    lastDirectionChangeTime_ = time;
    if (callbacks_.onLookDirectionChanged) callbacks_.onLookDirectionChanged(direction);
}

void CompanionPetDragView::enterEvent(QEnterEvent* event) {
    setLookDirection(lookIndex(event->position()), event->timestamp(), true);
    QWidget::enterEvent(event);
}

void CompanionPetDragView::leaveEvent(QEvent* event) {
    if (lastLookDirection_) {
        // A plain leave event carries no timestamp, so this bypasses `setLookDirection`. The
        // change time stays old, which does not delay the next entry because that is forced.
        lastLookDirection_.reset();
        if (callbacks_.onLookDirectionChanged) callbacks_.onLookDirectionChanged(std::nullopt);
    }
    QWidget::leaveEvent(event);
}

}  // namespace korvel
