#include "Application/Workspace/WorkspaceRequestOperations.h"

#include "Application/RuntimeClientError.h"

namespace korvel {

Task<void> UnbuiltWorkspaceRequestOperations::restoreProtectedFallbackConfiguration(WorkspaceModel&) {
    throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
    co_return;
}

void UnbuiltWorkspaceRequestOperations::cancelGeneration(WorkspaceModel&, std::optional<UUID>) {}

bool UnbuiltWorkspaceRequestOperations::selectLocalModel(WorkspaceModel&, const CuratedModel&, UUID) { return false; }

Task<bool> UnbuiltWorkspaceRequestOperations::attemptFallback(WorkspaceModel&, KORVELRequestSnapshot, UUID, RuntimeErrorCode,
                                                              std::string, bool, bool) {
    co_return false;
}

void UnbuiltWorkspaceRequestOperations::prepareFlashConfiguration(WorkspaceModel&, const KORVELRequestSnapshot&, const std::string&,
                                                                  const CuratedModel&, const UUID&) {}

bool UnbuiltWorkspaceRequestOperations::sendProviderPrompt(WorkspaceModel&, const std::string&, const UUID&, KORVELContextStrategy,
                                                           std::int64_t, const std::vector<KORVELAcceptedAttachment>&,
                                                           const std::unordered_set<UUID>&, std::optional<KORVELCompanionCharacter>) {
    return false;
}

}  // namespace korvel
