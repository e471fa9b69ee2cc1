/*
 * Writes a window's frame to the user defaults as the window moves, resizes, closes or hides, and
 * puts it back on request. The object filters the window's events and turns those into save, while
 * restore reads through storedFrame. Both sides share key_ and the order of the four numbers, so
 * they must change together.
 */
#include "Views/Shell/WindowFrameAutosave.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <sstream>

#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

WindowFrameAutosave::WindowFrameAutosave(QWidget& window, std::shared_ptr<UserDefaults> defaults, std::string autosaveName)
    : QObject(&window), window_(window), defaults_(std::move(defaults)), key_(key(autosaveName)) {
    window_.installEventFilter(this);
}

std::optional<QRect> WindowFrameAutosave::storedFrame() const {
    const std::optional<std::string> text = defaults_->text(key_);
    if (!text) return std::nullopt;
    std::istringstream stream(*text);
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // "10 20 800 600" is taken; "10 20 800" and "10 20 0 600" are not.
    if (!(stream >> x >> y >> width >> height) || width <= 0 || height <= 0) return std::nullopt;
    std::string rest;
    if (stream >> rest) return std::nullopt;
    return QRect(x, y, width, height);
}

bool WindowFrameAutosave::restore() {
    const std::optional<QRect> frame = storedFrame();
    if (!frame) return false;
    window_.resize(frame->size());
    if (QGuiApplication::platformName() != QLatin1String("wayland")) window_.move(frame->topLeft());
    return true;
}

void WindowFrameAutosave::save() {
    // Returning here leaves the last normal frame stored.
    if (window_.isMaximized() || window_.isFullScreen() || window_.isMinimized()) return;
    const QRect frame(window_.pos(), window_.size());
    std::ostringstream text;
    text << frame.x() << ' ' << frame.y() << ' ' << frame.width() << ' ' << frame.height();
    // Moves and resizes come in bursts, so equal text is not written again.
    if (defaults_->text(key_) != text.str()) defaults_->setText(key_, text.str());
}

bool WindowFrameAutosave::eventFilter(QObject* watched, QEvent* event) {
    // Changes made while the window is hidden, as by a restore before the first show, are not
    // saved.
    if (watched == &window_ && window_.isVisible()) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Close:
            case QEvent::Hide: save(); break;
            default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace korvel
