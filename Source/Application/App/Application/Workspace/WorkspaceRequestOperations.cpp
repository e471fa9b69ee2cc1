#include "Application/Workspace/WorkspaceRequestOperations.h"

namespace korvel {

void UnbuiltWorkspaceRequestOperations::cancelGeneration(WorkspaceModel&, std::optional<UUID>) {}

}  // namespace korvel
