/*
 * Keeps a layer tree on screen by letting each paint decide when the next one is due. Changes in
 * the tree and window events request a paint through update(), while a timer on the clock forces
 * one with repaint(). The paint drops finished animations, draws the tree, then arms the timer or
 * disarms it. timer_ and armedFor_ are set and cleared together, so armedFor_ names the deadline
 * the pending job was posted for.
 */
#include "Views/Companion/CompanionLayerView.h"

#include <QEvent>
#include <QPainter>
#include <QWindow>

#include "Views/Companion/CompanionLayer.h"

namespace korvel {

CompanionLayerView::CompanionLayerView(Executor& clock, QWidget* parent)
    : QWidget(parent), clock_(clock), layer_(CompanionLayer::make(clock, "root")) {
    layer_->setFrame(QRectF(0, 0, width(), height()));
    layer_->setChangeHandler([this] { update(); });
}

CompanionLayerView::~CompanionLayerView() {
    disarm();
    // layer() hands out shared ownership, so the tree can outlive the widget; its handler must not
    // keep calling update() on a destroyed view.
    layer_->setChangeHandler(nullptr);
}

bool CompanionLayerView::canAnimate() const {
    if (!isVisible()) return false;
    const QWidget* top = window();
    const QWindow* handle = top->windowHandle();
    return handle != nullptr && handle->isExposed() && !top->isMinimized();
}

void CompanionLayerView::paintEvent(QPaintEvent*) {
    // One reading of the clock serves the removal, the drawing and the next deadline, so no
    // animation ends between these steps.
    const Executor::TimePoint now = clock_.now();
    layer_->removeFinishedAnimations(now);
    QPainter painter(this);
    // The root's superlayer space: y up from the widget's bottom-left.
    painter_.paint(painter, *layer_, QTransform(1, 0, 0, -1, 0, height()), now);
    painter.end();
    if (canAnimate()) {
        arm(layer_->nextPresentationChange(now));
    } else {
        disarm();
    }
}

void CompanionLayerView::arm(std::optional<Executor::TimePoint> deadline) {
    if (!deadline) return disarm();
    // A repaint for another reason can yield the same deadline; the pending job then stays instead
    // of being cancelled and posted again.
    if (armedFor_ == deadline && timer_.isPending()) return;
    timer_.cancel();
    armedFor_ = deadline;
    timer_ = clock_.postAt(*deadline, [view = QPointer<CompanionLayerView>(this)] {
        if (view == nullptr) return;
        // Cleared before repaint(), whose paint event arms the next deadline; clearing afterwards
        // would wipe that one out.
        view->armedFor_.reset();
        view->timer_ = {};
        // Painted now, so the picture is the one of the deadline; the paint arms the next one.
        if (view->canAnimate()) view->repaint();
    });
}

void CompanionLayerView::disarm() {
    timer_.cancel();
    timer_ = {};
    armedFor_.reset();
}

void CompanionLayerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layer_->setFrame(QRectF(0, 0, width(), height()));
}

void CompanionLayerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchWindow();
    update();
}

void CompanionLayerView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    disarm();
}

void CompanionLayerView::watchWindow() {
    QWidget* top = window();
    if (top != watchedWindow_) {
        if (watchedWindow_ != nullptr) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        top->installEventFilter(this);
    }
    QWindow* handle = top->windowHandle();
    // Checked apart from the widget, because the native handle can appear or change while the
    // top-level widget stays the same.
    if (handle != watchedHandle_) {
        if (watchedHandle_ != nullptr) watchedHandle_->removeEventFilter(this);
        watchedHandle_ = handle;
        if (handle != nullptr) handle->installEventFilter(this);
    }
}

bool CompanionLayerView::eventFilter(QObject* watched, QEvent* event) {
    const bool stateChanged = watched == watchedWindow_ && event->type() == QEvent::WindowStateChange;
    const bool exposureChanged = watched == watchedHandle_ && event->type() == QEvent::Expose;
    if (stateChanged || exposureChanged) windowChanged();
    return QWidget::eventFilter(watched, event);
}

void CompanionLayerView::windowChanged() {
    if (canAnimate()) {
        update();
    } else {
        disarm();
    }
}

}  // namespace korvel
