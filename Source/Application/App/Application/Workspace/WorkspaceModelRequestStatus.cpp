#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

bool WorkspaceModel::isRequestActive(const UUID& sessionID) const {
    assertOnMain();
    return modelReadinessTasksBySession().contains(sessionID) || requestPreparationIDsBySession().contains(sessionID) ||
           generationRequestIDsBySession().contains(sessionID) || preparationStopSessionIDs().contains(sessionID) ||
           resettingSessionWorkerIDs().contains(sessionID) || stoppingRequestSessionIDs().contains(sessionID) ||
           loadingSessionIDs().contains(sessionID);
}

WorkspaceModel::SessionIDSet WorkspaceModel::activeRequestSessionIDs() const {
    assertOnMain();
    SessionIDSet active;
    for (const auto& [sessionID, submission] : pendingSessionSubmissions()) {
        if (!submission.failureMessage) active.insert(sessionID);
    }
    for (const auto& entry : modelReadinessTasksBySession()) active.insert(entry.first);
    for (const auto& entry : requestPreparationIDsBySession()) active.insert(entry.first);
    for (const auto& entry : generationRequestIDsBySession()) active.insert(entry.first);
    for (const auto& entry : providerRequestsBySession()) active.insert(entry.first);
    for (const auto* set : {&preparationStopSessionIDs(), &resettingSessionWorkerIDs(), &stoppingRequestSessionIDs(),
                            &loadingSessionIDs()}) {
        active.insert(set->begin(), set->end());
    }
    return active;
}

RuntimeStatus WorkspaceModel::runtimeStatusFor(const std::optional<UUID>& sessionID) const {
    assertOnMain();
    if (sessionID && hasSessionWorkers()) {
        const auto& statuses = runtimeStatusesBySession();
        if (auto found = statuses.find(*sessionID); found != statuses.end()) return found->second;
    }
    return runtimeStatus();
}

void WorkspaceModel::refreshRequestRuntimeStatus() {
    assertOnMain();
    const RuntimeStatus current = runtimeStatus();
    if (current == RuntimeStatus::checking || current == RuntimeStatus::loading || current == RuntimeStatus::unavailable) return;
    RuntimeStatus next = RuntimeStatus::available;
    if (!generationRequestIDsBySession().empty()) {
        next = RuntimeStatus::generating;
    } else if (!requestQueueRecordsBySession().empty()) {
        next = RuntimeStatus::waiting;
    } else if (!requestPreparationIDsBySession().empty()) {
        next = RuntimeStatus::preflighting;
    } else if (!loadedModelIDs().empty()) {
        next = RuntimeStatus::ready;
    }
    runtimeStatus.set(next);
}

bool WorkspaceModel::featureEnabled(const FeatureID& feature, const std::set<std::string, std::less<>>& capabilities) const {
    assertOnMain();
    const auto& catalogue = featureCatalogue();
    if (!catalogue || !buildProfile()) return false;
    return catalogue->isEnabled(feature, capabilities);
}

}  // namespace korvel
