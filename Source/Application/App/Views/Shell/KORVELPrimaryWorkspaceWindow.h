#pragma once

#include <QMainWindow>

#include <functional>

#include "Views/Shell/SizableWindow.h"

namespace korvel {

class InspectorWindowSizingCoordinator;

// The primary workspace window. Every way of closing or hiding it — `close()`, `performClose()`,
// a close from the window manager, `orderOut()` — first calls `closeRequested` with the window,
// so the application forgets the window before it goes; minimising does not. With a sizing
// coordinator set, a change into or out of full screen is reported to it as one system layout
// transition. Main thread only.
class KORVELPrimaryWorkspaceWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit KORVELPrimaryWorkspaceWindow(QWidget* parent = nullptr);

    std::function<void(KORVELPrimaryWorkspaceWindow&)> closeRequested;

    // QWidget::close through this type; the hook runs in the close event.
    bool close();
    // The title bar's close button, pressed by the program.
    void performClose();
    // Hides the window without closing it.
    void orderOut();

    void setInspectorSizing(InspectorWindowSizingCoordinator* coordinator) { sizing_ = coordinator; }
    // The window's geometry for the layout and the inspector sizing; lives as long as the window.
    SizableWindow& sizableWindow() { return sizable_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void announceClose();

    QtSizableWindow sizable_{*this};
    InspectorWindowSizingCoordinator* sizing_ = nullptr;
    bool wasFullScreen_ = false;
};

}  // namespace korvel
