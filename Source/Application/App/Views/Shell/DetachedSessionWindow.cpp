/*
 * Announces its first close to the owner and otherwise only hides.
 */
#include "Views/Shell/DetachedSessionWindow.h"

#include <QCloseEvent>

#include "Application/Workspace/WorkspaceWindowState.h"

namespace korvel {

DetachedSessionWindow::DetachedSessionWindow(UUID sessionID, std::shared_ptr<WorkspaceWindowState> state, QWidget* parent)
    : QMainWindow(parent), sessionID_(sessionID), state_(std::move(state)) {
    setObjectName(QString::fromStdString(identifier(sessionID_)));
    // Closing does not delete the window; its owner does.
    setAttribute(Qt::WA_DeleteOnClose, false);
}

DetachedSessionWindow::~DetachedSessionWindow() {
    // The views read the window state; they go before it does.
    delete takeCentralWidget();
}

void DetachedSessionWindow::closeEvent(QCloseEvent* event) {
    if (!announced_) {
        // Set before the call, so a nested close is not announced twice. The callback must not
        // delete the window, which is used below.
        announced_ = true;
        if (closeRequested) closeRequested(*this);
    }
    QMainWindow::closeEvent(event);
}

}  // namespace korvel
