#include "Application/Workspace/WorkspaceRequestOperations.h"

namespace korvel {

void UnbuiltWorkspaceRequestOperations::cancelGeneration(WorkspaceModel&, std::optional<UUID>) {}

void UnbuiltWorkspaceRequestOperations::beginGeneration(WorkspaceModel&, const KORVELRequestSnapshot&, UUID, std::size_t,
                                                        const KORVELReasoningPresentationSnapshot&) {}

void UnbuiltWorkspaceRequestOperations::settleSessionWorkerAfterTerminalWork(WorkspaceModel&, UUID) {}

}  // namespace korvel
