#include <chrono>
#include <exception>
#include <string>

#include "Application/Workspace/ObservedEdits.h"
#include "Application/Workspace/SessionWorkerLifecycleError.h"
#include "Application/Workspace/SessionWorkerMemoryAdmissionError.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

namespace {

constexpr int recoveryAttempts = 3;
constexpr auto recoveryPause = std::chrono::milliseconds(150);

// Thrown inside a run whose Session was deleted, archived or had its worker released by someone
// else meanwhile: the run stops and gives back what it started.
struct RecoveryWithdrawn {};

}  // namespace

bool WorkspaceModel::runtimeRecoveryMayContinue(const UUID& sessionID) const {
    assertOnMain();
    // The shared runtime serves every Session: its recovery always goes on.
    if (!hasSessionWorkers()) return true;
    const KORVELSession* session = findSession(sessionID);
    return session != nullptr && !session->isArchived && !isSessionWorkerReleaseRunning(sessionID);
}

Task<void> WorkspaceModel::recoverRuntimeAfterInterruption(UUID sessionID) {
    assertOnMain();
    std::optional<WorkspaceTask> run;
    if (auto running = runtimeRecoveryTasksBySession().find(sessionID); running != runtimeRecoveryTasksBySession().end()) {
        run = running->second;
    } else if (!runtimeRecoveryMayContinue(sessionID)) {
        // No recovery for a Session that is gone, archived or whose worker is being released:
        // the broken worker only goes (or the running release is waited for).
        if (hasSessionWorkers()) {
            auto release = releaseSessionWorker(sessionID, false);
            (void)co_await std::move(release);
        }
        co_return;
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

    // The run holds the shared status at `checking` or `loading`; other Sessions read it until they
    // have a worker status of their own, so it must not stay there when the run ends without a load.
    const auto releaseSharedStatus = [this] {
        const RuntimeStatus held = runtimeStatus();
        if (held == RuntimeStatus::checking || held == RuntimeStatus::loading) runtimeStatus.set(RuntimeStatus::available);
        refreshRequestRuntimeStatus();
    };

    std::exception_ptr lastError;
    bool withdrawn = false;
    // Whether the last failed attempt's worker was released with a confirmed exit.
    bool workerReleased = false;
    for (int attempt = 1;; ++attempt) {
        try {
            auto recovery = attemptRuntimeRecovery(sessionID);
            co_await std::move(recovery);
            co_return;
        } catch (const RecoveryWithdrawn&) {
            withdrawn = true;
        } catch (...) {
            lastError = std::current_exception();
            logger_.notice("Runtime recovery attempt " + std::to_string(attempt) + " failed: " + errorDescription(lastError));
        }
        assertOnMain();
        if (hasSessionWorkers()) {
            auto release = releaseSessionWorker(sessionID, false);
            workerReleased = co_await std::move(release);
            assertOnMain();
        }
        if (withdrawn || !runtimeRecoveryMayContinue(sessionID)) {
            withdrawn = true;
            break;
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

    if (withdrawn) {
        // What the run started is released; the Session, if it is still there, is left to whoever
        // deleted, archived or released it.
        releaseSharedStatus();
        logger_.notice("Runtime recovery withdrawn: the Session was deleted, archived or its worker released");
        co_return;
    }

    if (hasSessionWorkers()) {
        // A released worker blocks nothing: the next send starts a fresh one through the normal
        // preparation. Only a worker whose exit is unconfirmed keeps the Session unavailable.
        assignEntry(runtimeStatusesBySession, sessionID, workerReleased ? RuntimeStatus::available : RuntimeStatus::unavailable);
        releaseSharedStatus();
    } else {
        assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::unavailable);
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
    // After every wait: the Session may have been deleted, archived or had its worker released.
    const auto checkpoint = [this, sessionID] {
        assertOnMain();
        if (!runtimeRecoveryMayContinue(sessionID)) throw RecoveryWithdrawn{};
    };
    checkpoint();
    const std::shared_ptr<RuntimeServing> client = runtimeClientFor(sessionID);
    auto reconnecting = client->reconnect();
    const RuntimeEvent negotiation = co_await std::move(reconnecting);
    checkpoint();
    if (negotiation.kind != RuntimeEventKind::negotiated) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    if (!hasSessionWorkers()) {
        // The reconnect replaced the shared runtime's process, and with it every model it held.
        auto forget = forgetModelsOfExitedSharedRuntime(sessionID);
        co_await std::move(forget);
        checkpoint();
    }

    auto budget = applyRuntimeMemoryBudget(persistedLocalMemoryBudgetGiB(*reasoningDefaults_), client);
    co_await std::move(budget);
    checkpoint();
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
        checkpoint();
        if (record.decision != LocalMemoryAdmissionDecision::admit) throw SessionWorkerMemoryAdmissionError(record);
    }
    auto loading = client->load(model->id, revision);
    const RuntimeEvent loaded = co_await std::move(loading);
    checkpoint();
    if (loaded.kind != RuntimeEventKind::ready) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    if (sessionWorkerMemorySupervisor_) {
        auto commit = sessionWorkerMemorySupervisor_->commitLoad(sessionID, model->id);
        const bool committed = co_await std::move(commit);
        checkpoint();
        if (!committed) throw RuntimeClientError(RuntimeClientError::Case::invalidEvent);
    }
    auto retention = applyRetentionPreference(*model, client);
    co_await std::move(retention);
    checkpoint();

    markModelLoaded(model->id, sessionID);
    assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::ready);
    runtimeStatus.set(loadedModelIDs().empty() ? RuntimeStatus::available : RuntimeStatus::ready);
}

}  // namespace korvel
