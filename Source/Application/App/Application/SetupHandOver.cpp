/*
 * Looks for a listed Session first and creates one only when the filtered list is empty; without a
 * window state the Session is still created, just not selected.
 */
#include "Application/SetupHandOver.h"

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"

namespace korvel {

std::optional<UUID> prepareSetupHandOver(WorkspaceModel& model, WorkspaceWindowState* primaryWindowState) {
    if (!model.filteredSessions(false, model.sessionSearchText()).empty()) return std::nullopt;
    const auto created = model.createSession(true);
    if (created && primaryWindowState != nullptr) primaryWindowState->selectedSessionID.set(created);
    return created;
}

}  // namespace korvel
