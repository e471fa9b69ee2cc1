/*
 * Gives the placeholder whose generation call returns at once, leaving the model untouched and
 * setting no error message.
 */
#include "Application/Workspace/WorkspaceRequestOperations.h"

namespace korvel {

void UnbuiltWorkspaceRequestOperations::beginProviderGeneration(WorkspaceModel&, const KORVELRequestSnapshot&, const ProviderConnection&,
                                                                const std::optional<std::string>&, const UUID&, std::size_t) {}

}  // namespace korvel
