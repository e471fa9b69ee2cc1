#include "Application/Workspace/WorkspaceRequestOperations.h"

namespace korvel {

void UnbuiltWorkspaceRequestOperations::cancelGeneration(WorkspaceModel&, std::optional<UUID>) {}

bool UnbuiltWorkspaceRequestOperations::sendProviderPrompt(WorkspaceModel&, const std::string&, const UUID&, KORVELContextStrategy,
                                                           std::int64_t, const std::vector<KORVELAcceptedAttachment>&,
                                                           const std::unordered_set<UUID>&, std::optional<KORVELCompanionCharacter>) {
    return false;
}

}  // namespace korvel
