#include "Application/Workspace/WorkspaceRequestOperations.h"

#include "Application/RuntimeClientError.h"

namespace korvel {

Task<void> UnbuiltWorkspaceRequestOperations::restoreProtectedFallbackConfiguration(WorkspaceModel&) {
    throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
    co_return;
}

void UnbuiltWorkspaceRequestOperations::cancelGeneration(WorkspaceModel&, std::optional<UUID>) {}

bool UnbuiltWorkspaceRequestOperations::selectLocalModel(WorkspaceModel&, const CuratedModel&, UUID) { return false; }

void UnbuiltWorkspaceRequestOperations::beginGeneration(WorkspaceModel&, const KORVELRequestSnapshot&, UUID, std::size_t,
                                                        const KORVELReasoningPresentationSnapshot&) {}

Task<bool> UnbuiltWorkspaceRequestOperations::attemptFallback(WorkspaceModel&, KORVELRequestSnapshot, UUID, RuntimeErrorCode,
                                                              std::string, bool, bool) {
    co_return false;
}

void UnbuiltWorkspaceRequestOperations::settleSessionWorkerAfterTerminalWork(WorkspaceModel&, UUID) {}

void UnbuiltWorkspaceRequestOperations::prepareFlashConfiguration(WorkspaceModel&, const KORVELRequestSnapshot&, const std::string&,
                                                                  const CuratedModel&, const UUID&) {}

void UnbuiltWorkspaceRequestOperations::beginProviderGeneration(WorkspaceModel&, const KORVELRequestSnapshot&, const ProviderConnection&,
                                                                const std::optional<std::string>&, const UUID&, std::size_t) {}

}  // namespace korvel
