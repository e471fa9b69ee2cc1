#include <chrono>
#include <string>

#include "Application/Workspace/ObservedEdits.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel {

namespace {

// How long a cooperative Stop may take before Hard Stop is offered.
constexpr auto stopEscalationDelay = std::chrono::seconds(3);

// Asks the Session's runtime to cancel the request; a failure only leaves a log line, the Stop
// stays in force either way.
Task<void> requestCooperativeCancellation(std::weak_ptr<WorkspaceModel*> weak, UUID sessionID, UUID requestID) {
    const auto alive = weak.lock();
    if (!alive) co_return;
    WorkspaceModel& model = **alive;
    const Logger& logger = model.logger();
    try {
        auto cancelling = model.runtimeClientFor(sessionID)->cancel(requestID);
        (void)co_await std::move(cancelling);
    } catch (...) {
        logger.error("Cooperative cancellation request failed: " + errorDescription(std::current_exception()));
    }
}

// Offers Hard Stop when the same request is still being stopped after the delay and no worker
// reset has taken the Session over.
Task<void> escalateStop(std::weak_ptr<WorkspaceModel*> weak, UUID sessionID, UUID requestID) {
    try {
        co_await sleep(stopEscalationDelay);
    } catch (const CancellationError&) {
        co_return;
    }
    const auto alive = weak.lock();
    if (!alive) co_return;
    WorkspaceModel& model = **alive;
    const auto& generations = model.generationRequestIDsBySession();
    const auto generation = generations.find(sessionID);
    if (generation == generations.end() || generation->second != requestID) co_return;
    if (!model.stoppingRequestSessionIDs().contains(sessionID) || model.resettingSessionWorkerIDs().contains(sessionID)) co_return;
    insertMember(model.hardStopAvailableSessionIDs, sessionID);
    eraseMember(model.cancellationEscalationTasksBySession, sessionID);
}

// Removes the Session's task from `tasks` and cancels it.
void withdrawTask(Observed<WorkspaceModel::TaskMap>& tasks, const UUID& sessionID) {
    const auto found = tasks().find(sessionID);
    if (found == tasks().end()) return;
    const WorkspaceTask task = found->second;
    tasks.modify([&](auto& map) { map.erase(sessionID); });
    task.cancel();
}

}  // namespace

void WorkspaceModel::cancelGeneration(std::optional<UUID> sessionID) {
    assertOnMain();
    if (!sessionID) return;
    const UUID id = *sessionID;
    if (providerRequestsBySession().contains(id)) {
        stopProviderGeneration(id, false);
        return;
    }
    if (stoppingRequestSessionIDs().contains(id)) {
        // A Hard Stop runs or its exit was not confirmed: Stop retries it, never a second cancel.
        if (resettingSessionWorkerIDs().contains(id)) hardStopGeneration(id);
        return;
    }
    if (shouldStopPreparation(id)) {
        stopPreparation(id);
        return;
    }
    const auto generation = generationRequestIDsBySession().find(id);
    if (generation == generationRequestIDsBySession().end()) return;
    const UUID requestID = generation->second;

    insertMember(stoppingRequestSessionIDs, id);
    if (auto pending = cancellationEscalationTasksBySession().find(id); pending != cancellationEscalationTasksBySession().end()) {
        pending->second.cancel();
    }
    detach(mainExecutor_, requestCooperativeCancellation(lifetime_, id, requestID));
    WorkspaceTask escalation = WorkspaceTask::start(mainExecutor_, escalateStop(lifetime_, id, requestID));
    cancellationEscalationTasksBySession.modify([&](auto& map) { map.insert_or_assign(id, std::move(escalation)); });
}

void WorkspaceModel::hardStopGeneration(std::optional<UUID> sessionID) {
    assertOnMain();
    if (!sessionID || !isRequestActive(*sessionID)) return;
    const UUID id = *sessionID;
    if (providerRequestsBySession().contains(id)) {
        stopProviderGeneration(id, true);
        return;
    }
    if (forcedGenerationStopTasksBySession().contains(id)) return;
    if (shouldStopPreparation(id)) {
        stopPreparation(id);
        return;
    }
    // The worker is being replaced for another reason.
    if (resettingSessionWorkerIDs().contains(id) && !stoppingRequestSessionIDs().contains(id)) return;

    eraseMember(hardStopAvailableSessionIDs, id);
    insertMember(resettingSessionWorkerIDs, id);
    insertMember(stoppingRequestSessionIDs, id);
    withdrawTask(cancellationEscalationTasksBySession, id);
    withdrawTask(modelReadinessTasksBySession, id);
    withdrawTask(requestPreparationTasksBySession, id);

    std::optional<WorkspaceTask> generationTask;
    if (auto found = generationTasksBySession().find(id); found != generationTasksBySession().end()) generationTask = found->second;

    if (auto generation = generationRequestIDsBySession().find(id); generation != generationRequestIDsBySession().end()) {
        RuntimeEvent notice;
        notice.protocolVersion = RuntimeContract::protocolVersion;
        notice.requestID = generation->second;
        notice.sequence = 0;
        notice.kind = RuntimeEventKind::failed;
        notice.errorCode = RuntimeErrorCode::hardStopped;
        notice.message = std::string(hardStopNoticeMessage);
        // Flushes the buffered text, fails the turn keeping its partial answer, queues its save
        // and clears the request; the reset mark keeps the request's memory committed.
        apply(notice, id);
        if (generationTask) generationTask->cancel();
    } else {
        if (auto pending = pendingSessionSubmissions().find(id); pending != pendingSessionSubmissions().end()) {
            failPendingSubmission(id, pending->second.requestID, std::string(forceStoppedPreparationMessage));
        }
        refreshRequestRuntimeStatus();
    }
    joinStoppedGenerationWorker(id);
}

void WorkspaceModel::joinStoppedGenerationWorker(const UUID& sessionID) {
    assertOnMain();
    if (forcedGenerationStopTasksBySession().contains(sessionID)) return;
    // The worker arrangement ends the Session's own worker; the shared one ends the shared runtime.
    std::shared_ptr<RuntimeServing> sharedClient = hasSessionWorkers() ? nullptr : runtimeClientFor(sessionID);
    assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::checking);
    refreshRequestRuntimeStatus();
    WorkspaceTask join = WorkspaceTask::start(mainExecutor_, awaitStoppedGenerationWorker(sessionID, std::move(sharedClient)));
    forcedGenerationStopTasksBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, std::move(join)); });
}

Task<void> WorkspaceModel::awaitStoppedGenerationWorker(UUID sessionID, std::shared_ptr<RuntimeServing> sharedClient) {
    assertOnMain();
    struct Finish {
        WorkspaceModel& model;
        UUID sessionID;
        ~Finish() { eraseMember(model.forcedGenerationStopTasksBySession, sessionID); }
    } finish{*this, sessionID};

    bool confirmed = false;
    if (!sharedClient) {
        auto release = releaseSessionWorker(sessionID, true);
        confirmed = co_await std::move(release);
    } else {
        auto termination = sharedClient->terminateWorkerAndWait();
        confirmed = co_await std::move(termination);
        assertOnMain();
        if (confirmed) {
            // The ended process held every Session's models, not only this Session's.
            auto forget = forgetModelsOfExitedSharedRuntime(sessionID);
            co_await std::move(forget);
        }
    }
    assertOnMain();
    logger_.notice(std::string("Session hard stop completed; worker termination result: ") + (confirmed ? "true" : "false"));

    if (confirmed) {
        eraseMember(resettingSessionWorkerIDs, sessionID);
        eraseMember(stoppingRequestSessionIDs, sessionID);
        assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::available);
        if (errorMessage() == unconfirmedHardStopExitMessage) errorMessage.set(std::nullopt);
        refreshRequestRuntimeStatus();
    } else {
        // The release this stop waited for may have been another caller's, which lifted its own
        // marks; the worker stays this stop's until a confirmed exit.
        insertMember(resettingSessionWorkerIDs, sessionID);
        insertMember(stoppingRequestSessionIDs, sessionID);
        insertMember(hardStopAvailableSessionIDs, sessionID);
        assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::unavailable);
        errorMessage.set(std::string(unconfirmedHardStopExitMessage));
    }
}

}  // namespace korvel
