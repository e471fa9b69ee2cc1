/*
 * Configures the shared session host for a window of its own: it supplies the placeholder for an
 * absent Session, an empty handler in the first place of the handler set, and passes the inspector
 * and export handlers on.
 */
#include "Views/Workspace/DetachedSessionView.h"

#include "Views/Shell/ContentUnavailableView.h"

namespace korvel {

namespace {

// Built without a parent, because it is an argument of the base constructor and the view is not
// yet a constructed widget then.
ContentUnavailableView* unavailable() {
    auto* view = new ContentUnavailableView(QStringLiteral("Session Unavailable"), "rectangle.on.rectangle.slash",
                                            QStringLiteral("This detached view no longer refers to an available Session. Closing "
                                                           "this window does not delete Session data."));
    view->setObjectName(QStringLiteral("detached-session-unavailable"));
    return view;
}

}  // namespace

DetachedSessionView::DetachedSessionView(WorkspaceModel& model, ReaderService& reader, WorkspaceWindowState& windowState,
                                         std::function<void(bool)> inspectorVisibilityWillChange, SessionExportActions exportSession,
                                         QWidget* parent)
    : SessionViewHost(model, reader, windowState, {[](const UUID&) {}, std::move(inspectorVisibilityWillChange), std::move(exportSession)},
                      unavailable(), parent) {
    setObjectName(QStringLiteral("detached-session"));
}

}  // namespace korvel
