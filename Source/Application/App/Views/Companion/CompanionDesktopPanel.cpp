/*
 * Wraps one content widget in a frameless top-level window and keeps it in front. The first Show
 * event puts an event filter on the native window, and that window's exposure then triggers the
 * request to the window manager. A close is refused and handed to the callback unless shutdown was
 * announced first. Whether the window is see-through is settled once in the constructor, and both
 * the mask and the painting follow that answer.
 */
#include "Views/Companion/CompanionDesktopPanel.h"

#include <QCloseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWindow>

#include "KORVELPlatform/Logger.h"
#include "Views/Companion/CompanionPanelX11.h"

namespace korvel {

namespace {

const Logger& logger() {
    static const Logger log("Companion");
    return log;
}

QPainterPath outline(const QRectF& area) {
    QPainterPath path;
    path.addRoundedRect(area, CompanionDesktopPanel::opaqueCornerRadius, CompanionDesktopPanel::opaqueCornerRadius);
    return path;
}

}  // namespace

CompanionDesktopPanel::CompanionDesktopPanel(QWidget* content, QColor backdrop, std::function<void()> closeRequested)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      content_(content),
      backdrop_(backdrop),
      closeRequested_(std::move(closeRequested)),
      // Without X11 there is no selection to ask; the platforms Qt runs on there composite.
      translucent_(!CompanionPanelX11::isActive() || CompanionPanelX11::compositorRunning()) {
    setObjectName(QString::fromLatin1(identifier));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_AlwaysShowToolTips);
    // Qt needs this attribute before the native window is created, so the answer is fixed at
    // construction and a compositor that starts later changes nothing.
    if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content_ != nullptr) layout->addWidget(content_);
    resize(contentWidth, compactHeight);
}

void CompanionDesktopPanel::orderFront() {
    if (!CompanionPanelX11::isActive()) {
        static bool logged = false;
        if (!logged) {
            logged = true;
            logger().info("This platform places and stacks the companion's window itself; it may not stay above other windows.");
        }
    }
    show();
    raise();
}

void CompanionDesktopPanel::makeKeyAndOrderFront() {
    orderFront();
    activateWindow();
}

void CompanionDesktopPanel::closeForShutdown() {
    // Set before close(), which delivers closeEvent at once; otherwise that event would be refused
    // and passed to closeRequested_.
    closingForShutdown_ = true;
    close();
}

bool CompanionDesktopPanel::event(QEvent* event) {
    // A fresh widget has no native window yet, so the filter waits for the first Show that finds
    // one.
    if (event->type() == QEvent::Show && windowHandle() != nullptr && !watchingWindow_) {
        watchingWindow_ = true;
        windowHandle()->installEventFilter(this);
    }
    if (event->type() == QEvent::Hide) askedWindowManager_ = false;  // a window shown again is mapped anew
    // The title exactly as set, each time Qt writes its own (on creation and on every change).
    if (event->type() == QEvent::Show || event->type() == QEvent::WindowTitleChange) CompanionPanelX11::nameWindow(*this, windowTitle());
    return QWidget::event(event);
}

bool CompanionDesktopPanel::eventFilter(QObject* watched, QEvent* event) {
    // The window manager takes these requests only for a mapped window: its first exposure.
    if (watched == windowHandle() && event->type() == QEvent::Expose && !askedWindowManager_ && windowHandle()->isExposed()) askWindowManager();
    return QWidget::eventFilter(watched, event);
}

void CompanionDesktopPanel::askWindowManager() {
    askedWindowManager_ = true;
    CompanionPanelX11::keepAboveOnEveryWorkspace(*this);
}

void CompanionDesktopPanel::closeEvent(QCloseEvent* event) {
    if (closingForShutdown_) {
        event->accept();
        return;
    }
    // Ignoring the event keeps the window open; what happens next is up to the callback, which may
    // be empty.
    event->ignore();
    if (closeRequested_) closeRequested_();
}

void CompanionDesktopPanel::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    emit frameChanged();
}

void CompanionDesktopPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The mask is in widget coordinates and does not stretch with the window, so every new size
    // needs a new one. It has whole-pixel edges, while paintEvent smooths the same outline.
    if (!translucent_) setMask(QRegion(outline(QRectF(rect())).toFillPolygon().toPolygon()));
    emit frameChanged();
}

void CompanionDesktopPanel::paintEvent(QPaintEvent*) {
    if (translucent_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(outline(QRectF(rect())), backdrop_);
}

}  // namespace korvel
