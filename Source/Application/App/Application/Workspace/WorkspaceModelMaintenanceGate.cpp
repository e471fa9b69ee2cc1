/*
 * Allows backup maintenance only once the Session store has loaded successfully and none of the
 * activities checked here is under way. It changes nothing, so the answer holds just for the
 * moment of the call.
 */
#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

bool WorkspaceModel::canPerformBackupMaintenance() const {
    assertOnMain();
    if (!isSessionStoreLoaded() || !didLoadSessionStoreSuccessfully()) return false;
    if (isFactoryResetInProgress() || isSetupModelQuickTestInProgress()) return false;
    if (!activeRequestSessionIDs().empty()) return false;
    if (activeModelManagementOperations() != 0) return false;
    if (!loadingSessionIDs().empty() || !resettingSessionWorkerIDs().empty()) return false;
    if (protectedFallbackStatus().kind == ProtectedFallbackStatus::Case::configuring) return false;
    return !isDataMaintenanceInProgress() && !isPersistenceShutdownRequested();
}

}  // namespace korvel
