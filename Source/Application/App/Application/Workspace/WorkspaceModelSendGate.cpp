/*
 * Answers whether a Session may start a request now. A Session with a provider target is judged on
 * that connection, its model and its version; without one, the local feature, runtime and worker
 * checks decide. Both routes also refuse during a reset, a shutdown, maintenance or an exclusive
 * mutation, and for an archived Session.
 */
#include "Application/Workspace/WorkspaceModel.h"

#include <algorithm>

namespace korvel {

namespace {

bool admitsLocalRequests(RuntimeStatus status) { return status != RuntimeStatus::checking && status != RuntimeStatus::unavailable; }

}  // namespace

bool WorkspaceModel::canSend(const std::optional<UUID>& sessionID) const {
    assertOnMain();
    if (!didLoadSessionStoreSuccessfully()) return false;

    // A missing ID or an unknown Session leaves this null and takes the local route, which refuses
    // both near its end.
    const KORVELSession* session = sessionID ? findSession(*sessionID) : nullptr;
    if (session != nullptr && session->providerTarget) {
        const KORVELProviderTarget& target = *session->providerTarget;
        if (privateModePreferences_->isEnabled()) return false;
        if (!featureEnabled(FeatureID::providerOpenAICompatible, {})) return false;
        const std::optional<ProviderConnection> connection = providers_->connection(target.connectionID);
        if (!connection) return false;
        if (!connection->enabled) return false;
        const bool modelEnabled = std::any_of(connection->models.begin(), connection->models.end(), [&](const ProviderModelChoice& choice) {
            return choice.id == target.modelID && choice.enabled;
        });
        if (!modelEnabled) return false;
        // The version is the one stored when the target was chosen. A target stored at version 3
        // is refused once the connection stands at 4, and so is a target with no version.
        if (!target.configurationVersion || *target.configurationVersion != connection->version) return false;
        if (isSetupModelQuickTestInProgress()) return false;
        // One active request in whichever Session blocks sending from this one too.
        if (!activeRequestSessionIDs().empty()) return false;
        if (isFactoryResetInProgress()) return false;
        if (isPersistenceShutdownRequested()) return false;
        if (isDataMaintenanceInProgress()) return false;
        if (exclusiveSessionMutations().contains(session->id)) return false;
        if (isRequestActive(session->id)) return false;
        return !session->isArchived;
    }

    const std::optional<CuratedModel> model = selectedInstalledModel(sessionID);
    if (!featureEnabled(FeatureID::localInference, {"mlx"})) return false;
    if (!admitsLocalRequests(runtimeStatusFor(sessionID))) return false;
    if (isSetupModelQuickTestInProgress()) return false;
    if (!activeRequestSessionIDs().empty()) return false;
    if (idleWorkerReleaseCount() != 0) return false;
    if (runtimeNeedsRestorationAfterIdleCleanup()) return false;
    if (isFactoryResetInProgress()) return false;
    if (isPersistenceShutdownRequested()) return false;
    if (isDataMaintenanceInProgress()) return false;
    if (!sessionID) return false;
    if (exclusiveSessionMutations().contains(*sessionID)) return false;
    if (isRequestActive(*sessionID)) return false;
    if (resettingSessionWorkerIDs().contains(*sessionID)) return false;
    if (!model) return false;
    if (session == nullptr) return false;
    return !session->isArchived;
}

}  // namespace korvel
