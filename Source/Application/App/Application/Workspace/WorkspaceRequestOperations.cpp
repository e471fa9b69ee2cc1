#include "Application/Workspace/WorkspaceRequestOperations.h"

#include "Application/RuntimeClientError.h"

namespace korvel {

Task<void> UnbuiltWorkspaceRequestOperations::restoreProtectedFallbackConfiguration(WorkspaceModel&) {
    throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
    co_return;
}

void UnbuiltWorkspaceRequestOperations::cancelGeneration(WorkspaceModel&, std::optional<UUID>) {}

std::shared_ptr<RuntimeServing> UnbuiltWorkspaceRequestOperations::runtimeClientForModelMaintenance(WorkspaceModel&, UUID,
                                                                                                    std::optional<std::string>) {
    return nullptr;
}

Task<void> UnbuiltWorkspaceRequestOperations::recoverInterruptedDataRestores(WorkspaceModel&) { co_return; }

bool UnbuiltWorkspaceRequestOperations::selectLocalModel(WorkspaceModel&, const CuratedModel&, UUID) { return false; }

}  // namespace korvel
