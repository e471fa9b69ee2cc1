/*
 * Answers questions about the requests of a Session by combining the model's observed maps and
 * sets, so there is no separate "busy" flag to keep in step. The queries only read that state.
 * refreshRequestRuntimeStatus is the writer here: it folds the same maps into the shared
 * runtimeStatus, which runtimeStatusFor falls back on. When a Session appears in several maps at
 * once, the order of the tests decides the answer. The methods must run on the main thread.
 */
#include "Application/Workspace/WorkspaceModel.h"

#include <algorithm>

namespace korvel {

bool WorkspaceModel::isRequestActive(const UUID& sessionID) const {
    assertOnMain();
    // Stops, resets and loads count as well as running work, so a Session stays active until its
    // winding down is over.
    return modelReadinessTasksBySession().contains(sessionID) || requestPreparationIDsBySession().contains(sessionID) ||
           generationRequestIDsBySession().contains(sessionID) || preparationStopSessionIDs().contains(sessionID) ||
           resettingSessionWorkerIDs().contains(sessionID) || stoppingRequestSessionIDs().contains(sessionID) ||
           loadingSessionIDs().contains(sessionID);
}

WorkspaceModel::SessionIDSet WorkspaceModel::activeRequestSessionIDs() const {
    assertOnMain();
    // Also takes in unfailed pending submissions and provider requests, which isRequestActive does
    // not look at. A Session found in several sources is counted once, because the result is a
    // set.
    SessionIDSet active;
    for (const auto& [sessionID, submission] : pendingSessionSubmissions()) {
        // A failed submission stays in the map with its message but no longer makes the Session
        // active.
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
    // The Session's own status wins when workers are in use. Without an id, without workers, or
    // before the Session has an entry, the shared status is returned.
    if (sessionID && hasSessionWorkers()) {
        const auto& statuses = runtimeStatusesBySession();
        if (auto found = statuses.find(*sessionID); found != statuses.end()) return found->second;
    }
    return runtimeStatus();
}

void WorkspaceModel::refreshRequestRuntimeStatus() {
    assertOnMain();
    const RuntimeStatus current = runtimeStatus();
    // These three states are left alone, whatever the request maps hold. The code that set one of
    // them must first set another status before a refresh has any effect.
    if (current == RuntimeStatus::checking || current == RuntimeStatus::loading || current == RuntimeStatus::unavailable) return;
    RuntimeStatus next = RuntimeStatus::available;
    // The most advanced work in any Session wins. With one Session generating and another queued
    // the result is generating; with no requests it is ready if a model is loaded, otherwise
    // available.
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
    // Until both the catalogue and the build profile are there, each feature reads as disabled.
    if (!catalogue || !buildProfile()) return false;
    return catalogue->isEnabled(feature, capabilities);
}

bool WorkspaceModel::hasActiveRequestInAnotherSessionThan(const UUID& sessionID) const {
    const SessionIDSet active = activeRequestSessionIDs();
    // With only A active, asking for A gives false and asking for B gives true; with nothing
    // active the answer is false.
    return std::any_of(active.begin(), active.end(), [&](const UUID& other) { return other != sessionID; });
}

SessionRequestPhase WorkspaceModel::requestPhase(const UUID& sessionID) const {
    assertOnMain();
    using Phase = SessionRequestPhase::Case;
    // The first match decides the phase, so a worker reset hides a generation that is still
    // registered, and a queue record hides the preparation behind it. The waiting phase alone
    // carries a record.
    if (resettingSessionWorkerIDs().contains(sessionID)) return {Phase::releasingModel, std::nullopt};
    if (generationRequestIDsBySession().contains(sessionID)) return {Phase::generating, std::nullopt};
    const auto& queue = requestQueueRecordsBySession();
    if (auto record = queue.find(sessionID); record != queue.end()) return {Phase::waiting, record->second};
    if (requestPreparationIDsBySession().contains(sessionID)) return {Phase::preflighting, std::nullopt};
    if (modelReadinessTasksBySession().contains(sessionID)) return {Phase::preparingModel, std::nullopt};
    return {Phase::idle, std::nullopt};
}

std::optional<RuntimeRequestProgress> WorkspaceModel::requestProgress(const UUID& sessionID) const {
    assertOnMain();
    const auto& progress = requestProgressBySession();
    auto found = progress.find(sessionID);
    return found == progress.end() ? std::nullopt : std::optional<RuntimeRequestProgress>(found->second);
}

std::optional<UUID> WorkspaceModel::companionActiveRequestID(const UUID& sessionID) const {
    assertOnMain();
    if (!isRequestActive(sessionID)) return std::nullopt;
    // The first source holding the Session supplies the id: provider, generation, preparation,
    // then pending submission. A Session still waiting for its model thus yields its submission's
    // id, while one that is merely loading yields nullopt.
    if (auto found = providerRequestsBySession().find(sessionID); found != providerRequestsBySession().end()) return found->second.id;
    if (auto found = generationRequestIDsBySession().find(sessionID); found != generationRequestIDsBySession().end()) {
        return found->second;
    }
    if (auto found = requestPreparationIDsBySession().find(sessionID); found != requestPreparationIDsBySession().end()) {
        return found->second;
    }
    if (auto found = pendingSessionSubmissions().find(sessionID); found != pendingSessionSubmissions().end()) {
        return found->second.requestID;
    }
    return std::nullopt;
}

bool WorkspaceModel::isStoppingRequest(const UUID& sessionID) const {
    assertOnMain();
    return stoppingRequestSessionIDs().contains(sessionID) || resettingSessionWorkerIDs().contains(sessionID) ||
           preparationStopSessionIDs().contains(sessionID);
}

bool WorkspaceModel::canHardStopRequest(const UUID& sessionID) const {
    assertOnMain();
    // The offer is withdrawn once a forced stop, a preparation stop or a provider disconnect is
    // registered, so a second stop is not started over the first.
    return hardStopAvailableSessionIDs().contains(sessionID) && !forcedGenerationStopTasksBySession().contains(sessionID) &&
           !preparationStopTasks().contains(sessionID) && !disconnectingProviderSessions().contains(sessionID);
}

bool WorkspaceModel::isModelLoaded(const std::string& modelID, const UUID& sessionID) const {
    assertOnMain();
    const auto& loaded = loadedModelIDsBySession();
    auto found = loaded.find(sessionID);
    // A Session without an entry and one whose set has been emptied both read as not loaded.
    return found != loaded.end() && found->second.contains(modelID);
}

}  // namespace korvel
