#include <algorithm>
#include <vector>

#include "Application/Workspace/ObservedEdits.h"
#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Cancellation.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

namespace {

constexpr std::string_view sharedFallbackUnconfirmedMessage =
    "KORVEL could not confirm that the protected fallback worker exited. Its memory reservation is retained.";

}  // namespace

Task<bool> WorkspaceModel::releaseSessionWorker(UUID sessionID, bool forConfirmedModelExit) {
    assertOnMain();
    if (!forConfirmedModelExit && confirmedExitDeactivationSessionIDs().contains(sessionID)) co_return false;
    // One release at a time owns the Session's worker: a later call would find no client, answer
    // at once and let a new worker start (or its ledger entries go) while the first one's exit is
    // still unconfirmed. It waits for the running release and answers what that one found.
    if (auto running = sessionWorkerReleases_.find(sessionID); running != sessionWorkerReleases_.end()) {
        const OneShot<bool> outcome = running->second.outcome;
        co_return co_await outcome;
    }
    const OneShot<bool> outcome;
    sessionWorkerReleases_.insert_or_assign(sessionID, SessionWorkerRelease{outcome, nullptr});

    const bool marked = !resettingSessionWorkerIDs().contains(sessionID);
    if (marked) resettingSessionWorkerIDs.modify([&](auto& set) { set.insert(sessionID); });
    // Whatever way this call ends: a mark it set goes again (a mark of another owner stays), a
    // stop that only waited for this reset is over once no request of the Session is current, and
    // the calls waiting for this one hear its answer.
    struct Finish {
        WorkspaceModel& model;
        UUID sessionID;
        bool marked;
        bool forConfirmedModelExit;
        OneShot<bool> outcome;
        bool released = false;
        ~Finish() {
            if (marked) {
                eraseMember(model.resettingSessionWorkerIDs, sessionID);
                if (!forConfirmedModelExit && !model.generationRequestIDsBySession().contains(sessionID) &&
                    !model.providerRequestsBySession().contains(sessionID)) {
                    eraseMember(model.stoppingRequestSessionIDs, sessionID);
                }
            }
            // Only this call removes the entry: every later one waits instead of adding its own.
            model.sessionWorkerReleases_.erase(sessionID);
            outcome.succeed(released);
        }
    } finish{*this, sessionID, marked, forConfirmedModelExit, outcome};

    std::shared_ptr<RuntimeServing> client;
    if (auto found = sessionRuntimeClients().find(sessionID); found != sessionRuntimeClients().end()) {
        client = found->second;
        runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::checking; });
        // Out of the map before the first wait, so no new request reaches a worker being ended;
        // until its exit is confirmed the Session's requests go to this client, which refuses them,
        // rather than to a new one that would start a second worker beside it.
        sessionRuntimeClients.modify([&](auto& map) { map.erase(sessionID); });
        sessionWorkerReleases_.at(sessionID).client = client;
    }
    if (client) {
        const bool confirmed = co_await client->terminateWorkerAndWait();
        sessionWorkerReleases_.at(sessionID).client = nullptr;
        if (!confirmed) {
            sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = client; });
            runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::unavailable; });
            co_return false;
        }
    }

    if (auto loaded = loadedModelIDsBySession().find(sessionID); loaded != loadedModelIDsBySession().end()) {
        const std::set<std::string> models = loaded->second;
        for (const std::string& modelID : models) markModelUnloaded(modelID, sessionID);
    }
    if (loadedModelIDsBySession().contains(sessionID)) loadedModelIDsBySession.modify([&](auto& map) { map.erase(sessionID); });
    if (runtimeStatusesBySession().contains(sessionID)) runtimeStatusesBySession.modify([&](auto& map) { map.erase(sessionID); });
    if (sessionWorkerMemorySupervisor_) co_await sessionWorkerMemorySupervisor_->release(sessionID);
    if (unsettledSetupTestWorkerIDs().contains(sessionID)) unsettledSetupTestWorkerIDs.modify([&](auto& set) { set.erase(sessionID); });
    refreshRequestRuntimeStatus();
    finish.released = true;
    co_return true;
}

std::vector<UUID> WorkspaceModel::idleCachedSessionIDs(const std::optional<UUID>& excluding) const {
    assertOnMain();
    struct Candidate {
        UUID id;
        std::optional<Date> updatedAt;  // absent sorts first
    };
    std::vector<Candidate> candidates;
    for (const auto& [sessionID, models] : loadedModelIDsBySession()) {
        if (excluding && sessionID == *excluding) continue;
        if (models.empty() || isRequestActive(sessionID)) continue;
        if (loadingSessionIDs().contains(sessionID) || resettingSessionWorkerIDs().contains(sessionID)) continue;
        const KORVELSession* session = findSession(sessionID);
        candidates.push_back({sessionID, session ? std::optional<Date>(session->updatedAt) : std::nullopt});
    }
    // Identifiers order by their bytes, which is the order of their canonical text.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.updatedAt != b.updatedAt) return !a.updatedAt || (b.updatedAt && *a.updatedAt < *b.updatedAt);
        return a.id < b.id;
    });
    std::vector<UUID> result;
    for (const auto& candidate : candidates) result.push_back(candidate.id);
    return result;
}

Task<void> WorkspaceModel::releaseInactiveLocalModelsForRequest(std::optional<UUID> sessionID) {
    assertOnMain();
    if (!hasSessionWorkers()) co_return;
    const std::stop_token stop = co_await currentStopToken();
    for (const UUID& idle : idleCachedSessionIDs(sessionID)) {
        checkCancellation(stop);
        if (isRequestActive(idle) || resettingSessionWorkerIDs().contains(idle)) continue;
        if (!co_await releaseSessionWorker(idle, false)) throw SessionWorkerLifecycleError();
    }
    const ProtectedFallbackStatus fallback = protectedFallbackStatus();
    if (fallback.kind == ProtectedFallbackStatus::Case::configuring) throw RuntimeClientError(RuntimeClientError::Case::serviceUnavailable);
    const bool releaseShared = fallback.kind == ProtectedFallbackStatus::Case::protectedModel ||
                               fallback.kind == ProtectedFallbackStatus::Case::unavailable ||
                               (fallback.kind == ProtectedFallbackStatus::Case::notConfigured && sharedRuntimeCleanupPending());
    if (!releaseShared) co_return;
    if (!co_await releaseSharedFallbackWorker()) throw SessionWorkerLifecycleError();
    co_await synchronizeSessionWorkerExternalMemoryHeadroom();
}

Task<bool> WorkspaceModel::releaseSharedFallbackWorker() {
    assertOnMain();
    const bool confirmed = co_await runtimeClient_->terminateWorkerAndWait();
    const std::optional<CuratedModel> fallbackModel = localModels_->protectedFallbackInstalledModel();
    if (!confirmed) {
        sharedRuntimeCleanupPending.set(true);
        runtimeStatus.set(RuntimeStatus::unavailable);
        if (fallbackModel) {
            protectedFallbackStatus.set(ProtectedFallbackStatus::unavailable(fallbackModel->id, std::string(sharedFallbackUnconfirmedMessage)));
        }
        errorMessage.set(std::string(sharedFallbackUnconfirmedMessage));
        co_return false;
    }

    sharedRuntimeCleanupPending.set(false);
    if (sessionWorkerMemorySupervisor_) co_await sessionWorkerMemorySupervisor_->configureProtectedFallback(std::nullopt, std::nullopt);
    if (fallbackModel) {
        const std::string& fallbackID = fallbackModel->id;
        bool heldByAWorker = false;
        for (const auto& [id, models] : loadedModelIDsBySession()) heldByAWorker = heldByAWorker || models.contains(fallbackID);
        if (!heldByAWorker && loadedModelIDs().contains(fallbackID)) loadedModelIDs.modify([&](auto& set) { set.erase(fallbackID); });
        if (loadedModelID() == fallbackID && !loadedModelIDs().contains(fallbackID)) {
            const auto& remaining = loadedModelIDs();
            loadedModelID.set(remaining.empty() ? std::nullopt : std::optional<std::string>(*remaining.begin()));
        }
    }
    protectedFallbackStatus.set(ProtectedFallbackStatus::notConfigured());
    co_return true;
}

}  // namespace korvel
