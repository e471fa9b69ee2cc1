/*
 * Builds progress reports without counts and ties a context's stop token to the platform's
 * cancellation check.
 */
#include "Backup/KORVELMaintenanceProgress.h"

#include "KORVELPlatform/Cancellation.h"

namespace korvel {

KORVELMaintenanceProgress phaseReport(KORVELMaintenanceOperation operation, std::string phase, std::optional<std::string> detail) {
    KORVELMaintenanceProgress progress;
    progress.operation = operation;
    progress.phase = std::move(phase);
    progress.detail = std::move(detail);
    return progress;
}

// Unqualified, the name would find this member and hide the free function.
void KORVELMaintenanceContext::checkCancellation() const { korvel::checkCancellation(stopToken); }

}  // namespace korvel
