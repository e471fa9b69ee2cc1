/*
 * Builds the default sidebar and detail column that WorkspaceView uses when it is given no
 * factory, passing each one only the callbacks it needs.
 */
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarView.h"
#include "Views/Workspace/WorkspaceDetailView.h"
#include "Views/Workspace/WorkspaceView.h"

namespace korvel {

QWidget* WorkspaceView::makeSessionsSidebar(const Context& context) {
    // The callbacks are copied out, because the context lives no longer than the constructor that
    // made it.
    WorkspaceSidebarView::Actions actions;
    actions.openInfoSettings = context.callbacks.openInfoSettings;
    actions.openDefaultCompanion = context.callbacks.openDefaultCompanion;
    return new WorkspaceSidebarView(context.model, context.windowState, context.companionPreferences, nullptr, std::move(actions));
}

QWidget* WorkspaceView::makeDetailView(const Context& context) {
    // Made without a parent; WorkspaceView's splitter adopts it when the column is added.
    return new WorkspaceDetailView(context.model, context.reader, context.windowState, context.callbacks.openDetachedSession,
                                   context.callbacks.openSetupAssistant, context.callbacks.inspectorVisibilityWillChange,
                                   context.callbacks.exportSession);
}

}  // namespace korvel
