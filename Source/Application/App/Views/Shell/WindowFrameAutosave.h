#pragma once

#include <QObject>
#include <QRect>

#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace korvel {

class UserDefaults;

// Keeps a window's normal geometry (content position and size, not maximised or full screen) in
// the user defaults under "KORVELWindowFrame " + the autosave name, as "x y width height", and
// puts it back before the window is first shown. The size always comes back; the position only
// where the platform lets a program place its windows (not on Wayland). Main thread only; the
// window and the defaults must outlive it.
class WindowFrameAutosave final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* keyPrefix = "KORVELWindowFrame ";

    WindowFrameAutosave(QWidget& window, std::shared_ptr<UserDefaults> defaults, std::string autosaveName);

    static std::string key(const std::string& autosaveName) { return keyPrefix + autosaveName; }
    // The stored frame; none when absent or unreadable.
    std::optional<QRect> storedFrame() const;
    // Applies the stored frame; false when there is none.
    bool restore();
    void save();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& window_;
    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
};

}  // namespace korvel
