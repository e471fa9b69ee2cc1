/*
 * Converts screen rectangles between Qt's downward y axis and the companion's upward one, takes a
 * snapshot of the usable areas, and signals when a new snapshot is due.
 */
#include "Views/Companion/CompanionScreenFrames.h"

#include <QGuiApplication>
#include <QScreen>

namespace korvel {

namespace CompanionScreenFrames {

// With H 1080, a frame at y 30 and 1050 high lands at 0; one at y -900 and 900 high, above the
// primary screen, lands at 1080.
KORVELRect upwards(const QRectF& qtFrame, double primaryHeight) {
    return {qtFrame.x(), primaryHeight - (qtFrame.y() + qtFrame.height()), qtFrame.width(), qtFrame.height()};
}

// The flip is its own inverse, so the same formula leads back.
QRectF downwards(const KORVELRect& frame, double primaryHeight) {
    return {frame.x, primaryHeight - (frame.y + frame.height), frame.width, frame.height};
}

CompanionScreenSpace current() {
    CompanionScreenSpace space;
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty()) return space;
    // The primary screen's whole height, not its available one: a panel at its top must not move
    // the origin.
    space.primaryHeight = screens.front()->geometry().height();
    for (const QScreen* screen : screens) space.frames.push_back(upwards(QRectF(screen->availableGeometry()), space.primaryHeight));
    return space;
}

}  // namespace CompanionScreenFrames

// `onChange` must hold a function, as it is called unchecked.
CompanionScreenWatcher::CompanionScreenWatcher(std::function<void()> onChange, QObject* parent) : QObject(parent), onChange_(std::move(onChange)) {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application == nullptr) return;
    connect(application, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        watch(screen);
        onChange_();
    });
    connect(application, &QGuiApplication::screenRemoved, this, [this] { onChange_(); });
    // Another primary screen changes H, and with it every converted frame.
    connect(application, &QGuiApplication::primaryScreenChanged, this, [this] { onChange_(); });
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
}

void CompanionScreenWatcher::watch(QScreen* screen) {
    // Qt drops this connection when the screen object is destroyed.
    connect(screen, &QScreen::availableGeometryChanged, this, [this] { onChange_(); });
}

}  // namespace korvel
