#include "Application/Workspace/WorkspaceRequestOperations.h"

namespace korvel {

void UnbuiltWorkspaceRequestOperations::cancelGeneration(WorkspaceModel&, std::optional<UUID>) {}

void UnbuiltWorkspaceRequestOperations::beginGeneration(WorkspaceModel&, const KORVELRequestSnapshot&, UUID, std::size_t,
                                                        const KORVELReasoningPresentationSnapshot&) {}

void UnbuiltWorkspaceRequestOperations::settleSessionWorkerAfterTerminalWork(WorkspaceModel&, UUID) {}

bool UnbuiltWorkspaceRequestOperations::sendProviderPrompt(WorkspaceModel&, const std::string&, const UUID&, KORVELContextStrategy,
                                                           std::int64_t, const std::vector<KORVELAcceptedAttachment>&,
                                                           const std::unordered_set<UUID>&, std::optional<KORVELCompanionCharacter>) {
    return false;
}

}  // namespace korvel
