#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "KORVELPlatform/Async/Executor.h"

class QMouseEvent;

namespace korvel {

// What the companion's owner gives its pointer handle: the character's name (for accessibility),
// the gaze sectors (16 or 64) and what to do on a click, a double click, the end of a drag that
// moved the window sideways (its signed horizontal displacement, positive to the right) and a
// change of gaze (none: straight ahead).
struct CompanionPetDragHandle {
    QString name;
    int lookSectorCount = 16;
    std::function<void()> onClick;
    std::function<void()> onDoubleClick;
    std::function<void(double)> onDragCompleted;
    std::function<void(std::optional<int>)> onLookDirectionChanged;
};

// The transparent pointer handle over the companion's sprite. A press and release less than
// 3 points apart is a click, reported after the double-click interval unless a second press
// comes first; a double click is reported at once and alone. A press that moves 3 points or more
// drags the whole window (positions are global), and a drag that moved it at least 3 points
// sideways is reported on release; where the platform does not let windows place themselves, the
// drag is handed to the window system and reports nothing. A release outside the handle or while
// it is hidden does nothing. Anything else moving, resizing, minimising, closing or hiding the
// window, the handle hiding or changing window, and a new press cancel the gesture and any click
// still waiting. While the pointer hovers, the gaze sector (`CompanionLookDirection::index`) is
// reported when it changes, a 16-sector gaze at most every 75 ms of event time except on entry.
//
// It never takes keyboard focus; to accessibility it is a button named by the character whose
// press is the click. Main thread only; the executor (the click's clock) must outlive it.
class CompanionPetDragView final : public QWidget {
    Q_OBJECT

public:
    static constexpr double dragThreshold = 3;
    static constexpr std::uint64_t coarseGazeInterval = 75;  // milliseconds of event time

    explicit CompanionPetDragView(Executor& executor, QWidget* parent = nullptr);
    ~CompanionPetDragView() override;

    // Takes the handle's name, sector count and callbacks.
    void apply(const CompanionPetDragHandle& handle);
    // Forgets the gesture and the waiting click.
    void dismantle() { cancelOperation(); }

    // Accessible name `name`; help "Click to show or hide <name>’s message and response panels.
    // Drag to move <name>."
    void setCompanionName(const QString& name);
    QString companionName() const { return name_; }
    QString help() const { return help_; }

    int lookSectorCount() const { return lookSectorCount_; }
    // A new count forgets the last gaze without reporting it.
    void setLookSectorCount(int count);
    std::optional<int> lastLookDirection() const { return lastLookDirection_; }

    // By default the system's double-click interval.
    void setDoubleClickInterval(std::chrono::milliseconds interval) { doubleClickInterval_ = interval; }
    // Whether the view moves the window itself; by default only on X11.
    void setPlacesWindows(bool places) { placesWindows_ = places; }

    void cancelOperation();
    // Calls `onClick`; false when there is none.
    bool accessibilityPerformPress();

    bool hasGesture() const { return pointerGesture_.has_value(); }
    bool hasPendingClick() const { return pendingClick_.isPending(); }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct PointerGesture {
        QPointF initialPointer;
        std::optional<QPoint> initialOrigin;
        QPointer<QWidget> window;
        int clickCount = 1;
        bool didDrag = false;
    };

    void begin(const QMouseEvent& event, int clickCount);
    void follow(const QMouseEvent& event);
    void scheduleClick();
    void setLookDirection(std::optional<int> direction, std::uint64_t time, bool force);
    std::optional<int> lookIndex(const QPointF& position) const;
    void watchWindow();

    Executor& executor_;
    CompanionPetDragHandle callbacks_;
    QString name_;
    QString help_;
    int lookSectorCount_ = 16;
    TimerHandle pendingClick_;
    std::optional<int> lastLookDirection_;
    std::uint64_t lastDirectionChangeTime_ = 0;
    std::optional<PointerGesture> pointerGesture_;
    bool isMovingWindowForGesture_ = false;
    // Where the view last put the window: the window system may report that move late.
    std::optional<QPoint> ownOrigin_;
    QPointer<QWidget> window_;
    std::optional<std::chrono::milliseconds> doubleClickInterval_;
    bool placesWindows_;
};

}  // namespace korvel
