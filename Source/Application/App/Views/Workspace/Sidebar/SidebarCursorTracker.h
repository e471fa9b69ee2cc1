#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <optional>

namespace korvel {

// Reports where the mouse pointer is, seen from the centre of a reference widget (the sidebar
// companion), as one of 64 compass sectors (0 straight up, growing clockwise) or none within 10
// points of the centre. It filters the events of the reference's whole window, never takes any
// itself, and reports only when the value changes; leaving the window always reports none.
// Movements are ignored while the window is not exposed or the reference is hidden.
// Main thread only.
class SidebarCursorTracker final : public QObject {
    Q_OBJECT

public:
    using OnDirection = std::function<void(std::optional<int>)>;

    static constexpr int sectorCount = 64;
    static constexpr double deadZone = 10;

    SidebarCursorTracker(QWidget& reference, OnDirection onDirection, QObject* parent = nullptr);
    ~SidebarCursorTracker() override;

    void setOnDirection(OnDirection onDirection) { onDirection_ = std::move(onDirection); }
    std::optional<int> lastDirection() const { return lastDirection_; }

    // The sector for an offset from the centre in Qt's coordinates (y downward); none within the
    // dead zone or for offsets that are not finite.
    static std::optional<int> direction(QPointF offset);

    // A pointer movement or entry at `windowPosition` (the window's coordinates).
    void pointerMoved(QPointF windowPosition);
    // The pointer left the window.
    void pointerLeft();

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void attach();
    void detach();

    QPointer<QWidget> reference_;
    OnDirection onDirection_;
    QPointer<QWindow> window_;
    std::optional<int> lastDirection_;
};

}  // namespace korvel
