#include "Application/Workspace/WorkspaceRequestOperations.h"

namespace korvel {

void UnbuiltWorkspaceRequestOperations::beginGeneration(WorkspaceModel&, const KORVELRequestSnapshot&, UUID, std::size_t,
                                                        const KORVELReasoningPresentationSnapshot&) {}

void UnbuiltWorkspaceRequestOperations::settleSessionWorkerAfterTerminalWork(WorkspaceModel&, UUID) {}

void UnbuiltWorkspaceRequestOperations::beginProviderGeneration(WorkspaceModel&, const KORVELRequestSnapshot&, const ProviderConnection&,
                                                                const std::optional<std::string>&, const UUID&, std::size_t) {}

}  // namespace korvel
