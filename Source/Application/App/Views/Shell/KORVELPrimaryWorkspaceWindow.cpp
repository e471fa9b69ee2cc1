/*
 * Closing reaches the hook through Qt's close event, while orderOut() calls it directly because
 * hiding raises no such event. Full-screen changes are found by comparing each window state change
 * with the last known state.
 */
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"

#include <QCloseEvent>
#include <QEvent>

#include "Views/Shell/InspectorWindowSizingCoordinator.h"

namespace korvel {

KORVELPrimaryWorkspaceWindow::KORVELPrimaryWorkspaceWindow(QWidget* parent) : QMainWindow(parent) {}

bool KORVELPrimaryWorkspaceWindow::close() { return QMainWindow::close(); }

void KORVELPrimaryWorkspaceWindow::performClose() { close(); }

void KORVELPrimaryWorkspaceWindow::orderOut() {
    announceClose();
    hide();
}

void KORVELPrimaryWorkspaceWindow::closeEvent(QCloseEvent* event) {
    announceClose();
    QMainWindow::closeEvent(event);
}

void KORVELPrimaryWorkspaceWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        const bool fullScreen = isFullScreen();
        // Minimising and maximising raise the same event. Normal to maximised leaves the flag
        // false and reports nothing; maximised to full screen reports once.
        if (fullScreen != wasFullScreen_) {
            wasFullScreen_ = fullScreen;
            // Qt tells only after the change, so the transition begins and ends here.
            if (sizing_ != nullptr) {
                sizing_->beginSystemLayoutTransition(sizable_);
                sizing_->endSystemLayoutTransition(sizable_);
            }
        }
    }
    QMainWindow::changeEvent(event);
}

void KORVELPrimaryWorkspaceWindow::announceClose() {
    // The hook is optional, and runs while the window is still intact.
    if (closeRequested) closeRequested(*this);
}

}  // namespace korvel
