#include "Application/Workspace/WorkspaceRequestOperations.h"

#include "Application/RuntimeClientError.h"

namespace korvel {

Task<void> UnbuiltWorkspaceRequestOperations::restoreProtectedFallbackConfiguration(WorkspaceModel&) {
    throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
    co_return;
}

void UnbuiltWorkspaceRequestOperations::cancelGeneration(WorkspaceModel&, std::optional<UUID>) {}

Task<void> UnbuiltWorkspaceRequestOperations::recoverInterruptedDataRestores(WorkspaceModel&) { co_return; }

bool UnbuiltWorkspaceRequestOperations::selectLocalModel(WorkspaceModel&, const CuratedModel&, UUID) { return false; }

}  // namespace korvel
