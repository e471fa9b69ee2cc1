/*
 * Decides which runtime client serves a Session and when its worker must give way. Clients are
 * created on demand, kept in one map per Session, and wired so that a worker's request for more
 * memory is answered on the main executor. Before a request uses a model,
 * enforceExclusiveSessionWorker compares what the worker holds with what is wanted and releases it
 * on a mismatch. The epoch methods let a long preparation find out, after a suspension, that it
 * has been superseded or stopped.
 */
#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "KORVELPlatform/Async/Start.h"

namespace korvel {

namespace {

// Runs on the model's main executor: answers false once the model is gone.
Task<bool> growOnMain(std::weak_ptr<WorkspaceModel*> weak, RuntimeMemoryLeaseRequest request, UUID sessionID) {
    const auto alive = weak.lock();
    if (!alive) co_return false;
    auto growth = (*alive)->growSessionRequest(request, sessionID);
    co_return co_await std::move(growth);
}

// The worker client calls this from its own thread; the decision is made on the main executor.
Task<bool> answerLease(Executor* mainExecutor, std::weak_ptr<WorkspaceModel*> weak, RuntimeMemoryLeaseRequest request,
                       UUID sessionID) {
    // This early test only spares a hop to the main executor. growOnMain tests again, because the
    // model can go away between the two.
    if (weak.expired()) co_return false;
    auto decision = start(*mainExecutor, growOnMain(std::move(weak), request, sessionID));
    co_return co_await decision;
}

}  // namespace

std::shared_ptr<RuntimeServing> WorkspaceModel::runtimeClientFor(const UUID& sessionID) {
    assertOnMain();
    if (!sessionRuntimeClientFactory_) return runtimeClient_;
    if (auto found = sessionRuntimeClients().find(sessionID); found != sessionRuntimeClients().end()) return found->second;
    // No worker starts for the Session while an earlier one's exit is unconfirmed: the client being
    // ended serves it meanwhile and refuses every request until then.
    if (auto releasing = sessionWorkerReleases_.find(sessionID); releasing != sessionWorkerReleases_.end() && releasing->second.client) {
        return releasing->second.client;
    }

    std::shared_ptr<RuntimeServing> client = sessionRuntimeClientFactory_(sessionID);
    // The handler is installed before the client enters the map, so no caller can obtain a client
    // from here whose growth requests have nobody to answer them.
    client->setMemoryLeaseHandler([executor = &mainExecutor_, weak = std::weak_ptr<WorkspaceModel*>(lifetime_),
                                   sessionID](RuntimeMemoryLeaseRequest request) -> Task<bool> {
        return answerLease(executor, weak, request, sessionID);
    });
    sessionRuntimeClients.modify([&](auto& map) { map[sessionID] = client; });
    return client;
}

std::shared_ptr<RuntimeServing> WorkspaceModel::runtimeClientForModelMaintenance(const UUID& sessionID,
                                                                                 const std::optional<std::string>& modelID) {
    assertOnMain();
    static const std::string pinnedNemotronID = NemotronPinnedModel{}.modelID;
    // An absent modelID compares unequal to the pinned one and takes the ordinary path, which may
    // create a client. For the pinned model, null means there is no client to do maintenance on.
    if (modelID != pinnedNemotronID) return runtimeClientFor(sessionID);
    // The pinned model's worker is never started for maintenance alone.
    if (confirmedExitDeactivationSessionIDs().contains(sessionID)) return nullptr;
    if (!sessionRuntimeClientFactory_) return runtimeClient_;
    if (auto found = sessionRuntimeClients().find(sessionID); found != sessionRuntimeClients().end()) return found->second;
    return nullptr;
}

Task<void> WorkspaceModel::enforceExclusiveSessionWorker(UUID sessionID, std::string modelID, bool reclaimOtherModels) {
    assertOnMain();
    std::set<std::string> loaded;
    if (auto found = loadedModelIDsBySession().find(sessionID); found != loadedModelIDsBySession().end()) loaded = found->second;
    const bool hasWorker = sessionRuntimeClients().contains(sessionID);
    auto status = runtimeStatusesBySession().find(sessionID);
    const bool unavailable = status != runtimeStatusesBySession().end() && status->second == RuntimeStatus::unavailable;
    const bool holdsOnlyModel = loaded == std::set<std::string>{modelID};

    // A worker is kept only if it is available and holds exactly the wanted model. Asked for A, a
    // worker holding {A} stays, while one holding {A, B}, {B} or nothing is released.
    const bool releaseOwn = (hasWorker && (loaded.empty() || unavailable)) || (!loaded.empty() && !holdsOnlyModel);
    // An unconfirmed release throws here, before other Sessions' idle models are reclaimed for a
    // request that cannot go ahead.
    if (releaseOwn && !co_await releaseSessionWorker(sessionID, false)) throw SessionWorkerLifecycleError();
    if (reclaimOtherModels) co_await releaseInactiveLocalModelsForRequest(sessionID);
}

std::uint64_t WorkspaceModel::preparationEpoch(const UUID& sessionID) const {
    assertOnMain();
    const auto& epochs = preparationEpochs();
    auto found = epochs.find(sessionID);
    // A Session without an entry counts as epoch 0, so reading never inserts one.
    return found == epochs.end() ? 0 : found->second;
}

bool WorkspaceModel::preparationMayContinue(const UUID& sessionID, std::uint64_t epoch) const {
    // The caller passes the epoch it read at its start. If it read 3 and the map now says 4, the
    // preparation is stale and must end, even when no stop was requested.
    return preparationEpoch(sessionID) == epoch && !preparationStopSessionIDs().contains(sessionID);
}

}  // namespace korvel
