#include "Application/Workspace/WorkspaceRequestOperations.h"

#include "Application/RuntimeClientError.h"

namespace korvel {

Task<void> UnbuiltWorkspaceRequestOperations::restoreProtectedFallbackConfiguration(WorkspaceModel&) {
    throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
    co_return;
}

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

bool UnbuiltWorkspaceRequestOperations::sendProviderPrompt(WorkspaceModel&, const std::string&, const UUID&, KORVELContextStrategy,
                                                           std::int64_t, const std::vector<KORVELAcceptedAttachment>&,
                                                           const std::unordered_set<UUID>&, std::optional<KORVELCompanionCharacter>) {
    return false;
}

}  // namespace korvel
