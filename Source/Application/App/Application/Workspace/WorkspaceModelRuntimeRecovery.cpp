#include <chrono>
#include <exception>
#include <string>

#include "Application/RuntimeClientError.h"
#include "Application/Workspace/ObservedEdits.h"
#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "Application/Workspace/SessionWorkerMemoryAdmissionError.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel {

namespace {

constexpr int recoveryAttempts = 3;
constexpr auto recoveryPause = std::chrono::milliseconds(150);

}  // namespace

Task<void> WorkspaceModel::recoverRuntimeAfterInterruption(UUID sessionID) {
    assertOnMain();
    std::optional<WorkspaceTask> run;
    if (auto running = runtimeRecoveryTasksBySession().find(sessionID); running != runtimeRecoveryTasksBySession().end()) {
        run = running->second;
    } else {
        // The run takes its own entry away when it ends, so the entry outlives a caller that stops
        // waiting early and a later interruption never finds a finished run to join.
        run = WorkspaceTask::start(mainExecutor_, [](WorkspaceModel& model, UUID sessionID) -> Task<void> {
            try {
                auto recovery = model.performRuntimeRecoveryAfterInterruption(sessionID);
                co_await std::move(recovery);
            } catch (...) {
                // The run reports its own failure.
            }
            eraseMember(model.runtimeRecoveryTasksBySession, sessionID);
        }(*this, sessionID));
        runtimeRecoveryTasksBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, *run); });
    }
    try {
        co_await *run;
    } catch (const CancellationError&) {
        // The caller was cancelled; the recovery goes on without it.
    }
}

Task<void> WorkspaceModel::performRuntimeRecoveryAfterInterruption(UUID sessionID) {
    assertOnMain();
    assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::checking);
    runtimeStatus.set(RuntimeStatus::checking);
    if (const auto selected = selectedInstalledModel(sessionID)) markModelUnloaded(selected->id, sessionID);

    std::exception_ptr lastError;
    for (int attempt = 1;; ++attempt) {
        try {
            auto recovery = attemptRuntimeRecovery(sessionID);
            co_await std::move(recovery);
            co_return;
        } catch (...) {
            lastError = std::current_exception();
        }
        assertOnMain();
        if (hasSessionWorkers()) {
            auto release = releaseSessionWorker(sessionID, false);
            (void)co_await std::move(release);
        }
        if (const auto selected = selectedInstalledModel(sessionID)) markModelUnloaded(selected->id, sessionID);
        if (attempt == recoveryAttempts) break;
        try {
            co_await sleep(recoveryPause);
        } catch (const CancellationError&) {
            // A cancelled pause only shortens the wait.
        }
        assertOnMain();
    }

    assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::unavailable);
    if (hasSessionWorkers()) {
        // The run held the shared status at `checking` or `loading`; other Sessions read it until
        // they have a worker status of their own, so it must not stay there.
        const RuntimeStatus held = runtimeStatus();
        if (held == RuntimeStatus::checking || held == RuntimeStatus::loading) runtimeStatus.set(RuntimeStatus::available);
        refreshRequestRuntimeStatus();
    } else {
        runtimeStatus.set(RuntimeStatus::unavailable);
    }
    errorMessage.set(std::string(runtimeRecoveryFailedMessage));
    logger_.error("Runtime recovery failed after three attempts: " + (lastError ? errorDescription(lastError) : std::string("unknown error")));
}

Task<void> WorkspaceModel::attemptRuntimeRecovery(UUID sessionID) {
    assertOnMain();
    if (hasSessionWorkers()) {
        auto release = releaseSessionWorker(sessionID, false);
        const bool released = co_await std::move(release);
        assertOnMain();
        if (!released) throw SessionWorkerLifecycleError(SessionWorkerLifecycleError::Case::terminationUnconfirmed);
    }
    const std::shared_ptr<RuntimeServing> client = runtimeClientFor(sessionID);
    auto reconnecting = client->reconnect();
    const RuntimeEvent negotiation = co_await std::move(reconnecting);
    assertOnMain();
    if (negotiation.kind != RuntimeEventKind::negotiated) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    if (!hasSessionWorkers()) {
        // The reconnect replaced the shared runtime's process, and with it every model it held.
        auto forget = forgetModelsOfExitedSharedRuntime(sessionID);
        co_await std::move(forget);
    }

    auto budget = applyRuntimeMemoryBudget(persistedLocalMemoryBudgetGiB(*reasoningDefaults_), client);
    co_await std::move(budget);
    assertOnMain();
    assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::available);
    runtimeStatus.set(RuntimeStatus::available);

    const std::optional<CuratedModel> model = selectedInstalledModel(sessionID);
    if (!model || !model->revision) co_return;
    const std::string revision = *model->revision;
    assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::loading);
    runtimeStatus.set(RuntimeStatus::loading);
    if (sessionWorkerMemorySupervisor_) {
        auto reservation = reserveModelLoadEvictingIdleCache(*sessionWorkerMemorySupervisor_, sessionID, model->id, revision);
        const LocalMemoryAdmissionRecord record = co_await std::move(reservation);
        assertOnMain();
        if (record.decision != LocalMemoryAdmissionDecision::admit) throw SessionWorkerMemoryAdmissionError(record);
    }
    auto loading = client->load(model->id, revision);
    const RuntimeEvent loaded = co_await std::move(loading);
    assertOnMain();
    if (loaded.kind != RuntimeEventKind::ready) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    if (sessionWorkerMemorySupervisor_) {
        auto commit = sessionWorkerMemorySupervisor_->commitLoad(sessionID, model->id);
        const bool committed = co_await std::move(commit);
        assertOnMain();
        if (!committed) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    }
    auto retention = applyRetentionPreference(*model, client);
    co_await std::move(retention);
    assertOnMain();

    markModelLoaded(model->id, sessionID);
    assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::ready);
    runtimeStatus.set(loadedModelIDs().empty() ? RuntimeStatus::available : RuntimeStatus::ready);
}

}  // namespace korvel
