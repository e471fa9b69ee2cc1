/*
 * Refuses every recovery export by throwing repositoryUnavailable, so it neither reads its
 * arguments nor creates anything on disk; the parameters stay unnamed because none is used, and no
 * path is ever returned.
 */
#include "Backup/KORVELSessionRecoveryExport.h"

#include "Application/Workspace/KORVELMaintenanceError.h"

namespace korvel {

std::filesystem::path UnavailableSessionRecoveryExport::exportRecovery(const std::filesystem::path&, const KORVELDataStoreSnapshot&,
                                                                       const std::optional<KORVELDataStoreSnapshot>&,
                                                                       const std::string&, const std::filesystem::path&,
                                                                       const std::stop_token&) {
    throw KORVELMaintenanceError(KORVELMaintenanceError::Case::repositoryUnavailable);
}

}  // namespace korvel
