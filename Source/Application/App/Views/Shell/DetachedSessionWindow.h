#pragma once

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "Views/Shell/SizableWindow.h"

namespace korvel {

class WorkspaceWindowState;

// A window that shows one Session on its own, with a window state of its own. Its identifier
// (object name) is "tech.quillmark.korvel.tessary.session." + the Session's upper-case UUID and
// its frame autosave name "KORVELSession-" + the same. Every close — `close()`, a close from the
// window manager — first calls `closeRequested`, so the application forgets the window before it
// goes. Main thread only.
class DetachedSessionWindow final : public QMainWindow {
    Q_OBJECT

public:
    static constexpr const char* identifierPrefix = "tech.quillmark.korvel.tessary.session.";
    static constexpr const char* autosavePrefix = "KORVELSession-";
    static constexpr QSize contentSize{900, 700};
    static constexpr QSize minimumContentSize{700, 520};

    static std::string identifier(const UUID& sessionID) { return identifierPrefix + sessionID.uuidString(); }
    static std::string autosaveName(const UUID& sessionID) { return autosavePrefix + sessionID.uuidString(); }

    DetachedSessionWindow(UUID sessionID, std::shared_ptr<WorkspaceWindowState> state, QWidget* parent = nullptr);
    ~DetachedSessionWindow() override;

    const UUID& sessionID() const { return sessionID_; }
    const std::shared_ptr<WorkspaceWindowState>& workspaceWindowState() const { return state_; }
    SizableWindow& sizableWindow() { return sizable_; }

    std::function<void(DetachedSessionWindow&)> closeRequested;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    UUID sessionID_;
    std::shared_ptr<WorkspaceWindowState> state_;
    QtSizableWindow sizable_{*this};
    bool announced_ = false;
};

}  // namespace korvel
