#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "KORVELPlatform/Async/Executor.h"
#include "Views/Companion/CompanionLayerPainter.h"

class QWindow;

namespace korvel {

class CompanionLayer;

// A widget that shows a tree of layers on a media clock. `layer()` is its root, whose frame is
// the widget's rectangle in y-up coordinates (origin at the widget's bottom-left); add sublayers
// to it. The widget paints no background of its own.
//
// Every change in the tree repaints (coalesced by Qt). After each paint the view arms at most one
// `postAt` of the clock, for the next instant at which anything shown changes (a step of a
// discrete animation, the end of an animation, the next 1/60 s of a linear animation or a fade),
// and repaints then. Nothing is armed while nothing animates, while the widget is hidden, or while
// its window is minimised or not exposed; showing, restoring or exposing it again repaints and
// arms anew.
//
// Main thread; the clock runs its jobs there (`QtMainExecutor`, or a test's `TestExecutor`) and
// must outlive the view.
class CompanionLayerView : public QWidget {
public:
    explicit CompanionLayerView(Executor& clock, QWidget* parent = nullptr);
    ~CompanionLayerView() override;

    const std::shared_ptr<CompanionLayer>& layer() const { return layer_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool canAnimate() const;
    void arm(std::optional<Executor::TimePoint> deadline);
    void disarm();
    void watchWindow();
    void windowChanged();

    Executor& clock_;
    std::shared_ptr<CompanionLayer> layer_;
    CompanionLayerPainter painter_;
    TimerHandle timer_;
    std::optional<Executor::TimePoint> armedFor_;
    QPointer<QWidget> watchedWindow_;
    QPointer<QWindow> watchedHandle_;
};

}  // namespace korvel
