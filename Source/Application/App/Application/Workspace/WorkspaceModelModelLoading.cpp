/*
 * Loads a Local model into the worker of one session and, when that fails, releases the worker and
 * records why. prepare checks the workspace, marks the session as loading and queues
 * loadSessionModel, which reserves memory where a supervisor exists, loads, sets retention and
 * commits the reservation. Failures go on to failSessionModelLoad. The session's preparation
 * epoch, read at the start, ties the steps together: after a suspension the load looks at the
 * lifetime handle first and then at the epoch. performModelManagementOperation runs such work
 * detached and keeps a count of it.
 */
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "Application/Workspace/SessionWorkerMemoryAdmissionError.h"
#include "Application/Workspace/SessionWorkerModelLoadError.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

namespace {

constexpr std::string_view localMLXDisabledMessage =
    "Local MLX is unavailable because the active build feature policy is invalid or disabled.";
constexpr std::string_view loadFailedPrefix = "KORVEL could not load the selected Local model: ";

bool refusedForMemory(LocalMemoryReasonCode reason) {
    return reason == LocalMemoryReasonCode::insufficientEffectiveBudget || reason == LocalMemoryReasonCode::insufficientHostMemory;
}

}  // namespace

// Does no loading itself: it turns down calls that cannot or need not start a load, then marks the
// session and queues the work. The refusals are silent except for the disabled feature, which sets
// a banner text. A second call for the same session while the first is loading finds the id in
// loadingSessionIDs and returns.
void WorkspaceModel::prepare(const CuratedModel& model, const UUID& sessionID, bool forRequest) {
    assertOnMain();
    if (isPersistenceShutdownRequested() || isDataMaintenanceInProgress() || isFactoryResetInProgress() ||
        isSetupModelQuickTestInProgress()) {
        return;
    }
    if (!featureEnabled(FeatureID::providerLocalMLX, {"mlx"})) {
        loadedModelIDs.set({});
        loadedModelID.set(std::nullopt);
        runtimeStatus.set(RuntimeStatus::unavailable);
        configurationError.set(std::string(localMLXDisabledMessage));
        return;
    }
    if (runtimeStatusFor(sessionID) == RuntimeStatus::checking) return;
    if (hasActiveRequestInAnotherSessionThan(sessionID)) return;
    if (!model.revision) return;
    if (isModelLoaded(model.id, sessionID)) return;
    if (loadingSessionIDs().contains(sessionID) || resettingSessionWorkerIDs().contains(sessionID)) return;

    loadingSessionIDs.modify([&](auto& set) { set.insert(sessionID); });
    // The epoch is read here and not inside the queued task. If it moves from 4 to 5 before the
    // task's first step runs, the task still carries 4, which lets the change be seen.
    const std::uint64_t epoch = preparationEpoch(sessionID);
    if (modelLoadErrorsBySession().contains(sessionID)) modelLoadErrorsBySession.modify([&](auto& map) { map.erase(sessionID); });
    runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::loading; });
    runtimeStatus.set(RuntimeStatus::loading);
    // The lambda holds a bare this; runWhileTheModelLives calls it only after finding the lifetime
    // handle alive.
    performModelManagementOperation([this, model, sessionID, forRequest, epoch] { return loadSessionModel(model, sessionID, forRequest, epoch); });
}

// The order matters: the reservation comes before the load, so memory is granted before it is
// used, and the commit comes last, once the worker has reported ready and accepted the retention
// setting. A preparation that may no longer continue returns quietly and leaves the session's
// marks as they are.
Task<void> WorkspaceModel::loadSessionModel(CuratedModel model, UUID sessionID, bool forRequest, std::uint64_t epoch) {
    assertOnMain();
    // The frame's own copy of the lifetime handle: after each suspension it is looked at before
    // anything of the workspace, which may be gone.
    const std::weak_ptr<WorkspaceModel*> weak = lifetime_;
    std::exception_ptr failure;
    try {
        auto exclusive = enforceExclusiveSessionWorker(sessionID, model.id, forRequest);
        co_await std::move(exclusive);
        if (weak.expired()) co_return;
        if (!preparationMayContinue(sessionID, epoch)) co_return;
        const std::string revision = model.revision.value_or("");
        if (sessionWorkerMemorySupervisor_) {
            auto reservation = reserveModelLoadEvictingIdleCache(*sessionWorkerMemorySupervisor_, sessionID, model.id, revision);
            const LocalMemoryAdmissionRecord record = co_await std::move(reservation);
            if (weak.expired()) co_return;
            if (!preparationMayContinue(sessionID, epoch)) co_return;
            // A refusal is raised as its own error type so that failSessionModelLoad can tell it
            // from a failed load and report insufficient memory.
            if (record.decision != LocalMemoryAdmissionDecision::admit) throw SessionWorkerMemoryAdmissionError(record);
        }
        auto configuration = applySessionWorkerMemoryConfiguration(persistedLocalMemoryBudgetGiB(*reasoningDefaults_), runtimeClientFor(sessionID));
        co_await std::move(configuration);
        if (weak.expired()) co_return;
        if (!preparationMayContinue(sessionID, epoch)) co_return;
        auto loading = runtimeClientFor(sessionID)->load(model.id, revision);
        const RuntimeEvent reply = co_await std::move(loading);
        if (weak.expired()) co_return;
        if (!preparationMayContinue(sessionID, epoch)) co_return;
        if (reply.kind != RuntimeEventKind::ready) throw SessionWorkerModelLoadError(reply.message);
        auto retention = applyRetentionPreference(model, runtimeClientFor(sessionID));
        co_await std::move(retention);
        if (weak.expired()) co_return;
        if (!preparationMayContinue(sessionID, epoch)) co_return;
        if (sessionWorkerMemorySupervisor_) {
            auto commit = sessionWorkerMemorySupervisor_->commitLoad(sessionID, model.id);
            const bool committed = co_await std::move(commit);
            if (weak.expired()) co_return;
            if (!preparationMayContinue(sessionID, epoch)) co_return;
            // A commit that answers false counts as a failure although the model is loaded, so the
            // worker is released again instead of being shown as ready.
            if (!committed) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
        }
        loadingSessionIDs.modify([&](auto& set) { set.erase(sessionID); });
        if (modelLoadErrorsBySession().contains(sessionID)) modelLoadErrorsBySession.modify([&](auto& map) { map.erase(sessionID); });
        markModelLoaded(model.id, sessionID);
        runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::ready; });
        runtimeStatus.set(RuntimeStatus::ready);
        co_return;
    } catch (...) {
        // The error is kept and handled after the block, because co_await is not allowed inside a
        // catch handler.
        failure = std::current_exception();
    }
    if (weak.expired()) co_return;
    auto failing = failSessionModelLoad(std::move(model), sessionID, epoch, failure);
    co_await std::move(failing);
}

// Takes the loading mark off, releases the worker and waits for the answer before anything is
// reported. With the exit confirmed, the session goes back to available with a stored error;
// without it, retainUnconfirmedPreparationExit blocks the session instead and the original failure
// is not shown.
Task<void> WorkspaceModel::failSessionModelLoad(CuratedModel model, UUID sessionID, std::uint64_t epoch, std::exception_ptr failure) {
    assertOnMain();
    const std::weak_ptr<WorkspaceModel*> weak = lifetime_;
    if (!preparationMayContinue(sessionID, epoch)) co_return;
    loadingSessionIDs.modify([&](auto& set) { set.erase(sessionID); });
    auto release = releaseSessionWorker(sessionID, false);
    const bool confirmed = co_await std::move(release);
    if (weak.expired()) co_return;
    if (!preparationMayContinue(sessionID, epoch)) co_return;
    if (!confirmed) {
        retainUnconfirmedPreparationExit(sessionID);
        co_return;
    }

    const SessionWorkerMemoryAdmissionError* admission = nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const SessionWorkerMemoryAdmissionError& error) {
        admission = &error;
    } catch (...) {
    }
    const std::string description = errorDescription(failure);
    if (admission) {
        const LocalMemoryAdmissionRecord& record = admission->record();
        if (record.hostAdmission) logger_.error("Model-load host admission: " + toJSON(*record.hostAdmission).dump());
        logger_.error("Session model memory admission rejected; session=" + sessionID.uuidString() + " model=" + record.modelID +
                      " reason=" + std::string(rawValue(record.reasonCode)));
    }
    modelLoadErrorsBySession.modify([&](auto& map) {
        map[sessionID] = PendingModelLoadFailure{admission ? RuntimeErrorCode::insufficientMemory : RuntimeErrorCode::modelLoadFailed,
                                                 description, admission != nullptr};
    });
    runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::available; });
    refreshRequestRuntimeStatus();
    // A refused load with a fallback model installed is left to the readiness wait and the fallback.
    if (admission && localModels_->resolvedFallbackInstalledModel(model.id, {})) co_return;
    errorMessage.set(std::string(loadFailedPrefix) + description);
}

// Reserves memory for a load and, when refused for lack of memory, frees idle cached workers one
// by one and asks again. With three idle sessions and a grant after the second release, the third
// keeps its worker. The last record is returned, admitted or not, and the caller judges the
// decision. A workspace that is gone is reported by CancellationError, which loadSessionModel
// catches and then drops at its own lifetime check.
Task<LocalMemoryAdmissionRecord> WorkspaceModel::reserveModelLoadEvictingIdleCache(SessionWorkerMemorySupervisor& supervisor,
                                                                                   UUID sessionID, std::string modelID,
                                                                                   std::string revision) {
    assertOnMain();
    const std::weak_ptr<WorkspaceModel*> weak = lifetime_;
    const std::uint64_t epoch = preparationEpoch(sessionID);
    auto first = supervisor.reserveLoad(sessionID, modelID, revision);
    LocalMemoryAdmissionRecord record = co_await std::move(first);
    if (weak.expired()) throw CancellationError();
    if (!preparationMayContinue(sessionID, epoch) || !localModels_->automaticModelCaching() || !refusedForMemory(record.reasonCode)) {
        co_return record;
    }
    for (const UUID& candidate : idleCachedSessionIDs(sessionID)) {
        if (preparationEpoch(sessionID) != epoch || preparationStopSessionIDs().contains(sessionID)) co_return record;
        // The candidate list was made before the awaits in this loop, so a session in it may have
        // started a request since, and its worker must not be taken away.
        if (isRequestActive(candidate)) continue;
        auto release = releaseSessionWorker(candidate, false);
        if (!co_await std::move(release)) continue;
        if (weak.expired()) throw CancellationError();
        if (!preparationMayContinue(sessionID, epoch)) co_return record;
        auto again = supervisor.reserveLoad(sessionID, modelID, revision);
        record = co_await std::move(again);
        if (weak.expired()) throw CancellationError();
        // Stops at a grant, and also when the reason is no longer a memory one, because further
        // releases would cost cached models for nothing.
        if (record.decision == LocalMemoryAdmissionDecision::admit || !refusedForMemory(record.reasonCode)) co_return record;
    }
    co_return record;
}

// Passes the current caching setting to the worker for this model. A reply of another kind is an
// error, so during a load it leads to failSessionModelLoad and the worker is released. The
// shared_ptr parameter keeps the client alive across the await.
Task<void> WorkspaceModel::applyRetentionPreference(CuratedModel model, std::shared_ptr<RuntimeServing> client) {
    assertOnMain();
    if (!model.revision) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    auto configuring = client->configureModelRetention(model.id, *model.revision, localModels_->automaticModelCaching());
    const RuntimeEvent reply = co_await std::move(configuring);
    if (reply.kind != RuntimeEventKind::modelRetentionConfigured) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
}

// Fences off a session whose worker has not been confirmed as gone. The new epoch outdates a
// preparation still under way, and the id in resettingSessionWorkerIDs makes prepare turn the
// session down. Nothing here takes these marks off again.
void WorkspaceModel::retainUnconfirmedPreparationExit(const UUID& sessionID) {
    assertOnMain();
    const std::uint64_t next = preparationEpoch(sessionID) + 1;  // wraps at the 64-bit limit
    preparationEpochs.modify([&](auto& map) { map[sessionID] = next; });
    preparationStopSessionIDs.modify([&](auto& set) { set.insert(sessionID); });
    confirmedExitDeactivationSessionIDs.modify([&](auto& set) { set.insert(sessionID); });
    resettingSessionWorkerIDs.modify([&](auto& set) { set.insert(sessionID); });
    if (auto task = modelReadinessTasksBySession().find(sessionID); task != modelReadinessTasksBySession().end()) task->second.cancel();
    hardStopAvailableSessionIDs.modify([&](auto& set) { set.insert(sessionID); });
    runtimeStatusesBySession.modify([&](auto& map) { map[sessionID] = RuntimeStatus::unavailable; });
    errorMessage.set(std::string(unconfirmedPreparationExitMessage));
}

namespace {

// The operation starts only while its model lives (the task's first step is posted), and the count
// comes down on every exit, an escaping error or a cancellation included, unless the model is gone.
Task<void> runWhileTheModelLives(std::weak_ptr<WorkspaceModel*> weak, std::function<Task<void>()> operation) {
    struct Lower {
        std::weak_ptr<WorkspaceModel*> weak;
        ~Lower() {
            if (const auto alive = weak.lock()) {
                WorkspaceModel& model = **alive;
                model.activeModelManagementOperations.set(model.activeModelManagementOperations() - 1);
            }
        }
    } lower{weak};
    if (weak.expired()) co_return;
    // Errors end here, for nobody awaits a detached task. An operation has to report its own
    // failures before it returns.
    try {
        auto work = operation();
        co_await std::move(work);
    } catch (...) {
    }
}

}  // namespace

// The count goes up at once, before the task has run, so code that reads it later in the same turn
// already sees the operation. The matching decrement sits in the destructor of Lower.
void WorkspaceModel::performModelManagementOperation(std::function<Task<void>()> operation) {
    assertOnMain();
    activeModelManagementOperations.set(activeModelManagementOperations() + 1);
    detach(mainExecutor_, runModelManagementOperation(std::move(operation)));
}

// Not a coroutine: the task holds the model only through its lifetime handle.
Task<void> WorkspaceModel::runModelManagementOperation(std::function<Task<void>()> operation) {
    return runWhileTheModelLives(lifetime_, std::move(operation));
}

}  // namespace korvel
