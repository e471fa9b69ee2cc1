/*
 * Stops the preparation of a Session's request by ending the process behind it, either the
 * Session's own worker or the shared runtime. A synchronous part marks the Session as stopping and
 * resetting, cancels its tasks and starts a coroutine. The coroutine waits until the exit is
 * confirmed and only then lifts the marks and fails the waiting submission. Without that
 * confirmation the marks stay and Hard Stop is offered.
 */
#include <chrono>
#include <set>
#include <string>

#include "Application/Workspace/ObservedEdits.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELPlatform/Async/Sleep.h"

namespace korvel {

namespace {

// How often a stop looks whether another reset of the Session's worker has ended.
constexpr auto resetPollInterval = std::chrono::milliseconds(10);

}  // namespace

// A Session with a generation request counts as past preparation, even if a loading mark or
// readiness task is still there. Otherwise one of the four marks is enough, among them a stop
// already under way.
bool WorkspaceModel::shouldStopPreparation(const UUID& sessionID) const {
    assertOnMain();
    if (generationRequestIDsBySession().contains(sessionID)) return false;
    return preparationStopSessionIDs().contains(sessionID) || loadingSessionIDs().contains(sessionID) ||
           modelReadinessTasksBySession().contains(sessionID) || requestPreparationIDsBySession().contains(sessionID);
}

void WorkspaceModel::stopPreparation(const UUID& sessionID) {
    assertOnMain();
    // An entry means that a stop of this Session is still running. A second one would share that
    // entry and release the same worker again.
    if (preparationStopTasks().contains(sessionID)) return;
    // Must be read before the marks are set below, which would hide the difference. A reset mark
    // without a stop mark belongs to another reset, which has to end first. With both present, the
    // reset mark is left from an unconfirmed stop, so a retry does not wait for itself.
    const bool awaitsOtherReset = resettingSessionWorkerIDs().contains(sessionID) && !preparationStopSessionIDs().contains(sessionID);

    // Ending the shared runtime's process would take every other model it holds with it.
    if (!hasSessionWorkers()) {
        const KORVELSession* session = findSession(sessionID);
        bool allowed = session != nullptr && session->selectedModelID.has_value();
        if (allowed) {
            // The shared process may hold only this Session's selected model. With A selected, {A}
            // or an empty set passes, while {A, B} refuses the stop.
            for (const std::string& modelID : loadedModelIDs()) allowed = allowed && modelID == *session->selectedModelID;
            for (const auto& [otherID, models] : loadedModelIDsBySession()) allowed = allowed && (otherID == sessionID || models.empty());
            allowed = allowed && protectedFallbackStatus().kind == ProtectedFallbackStatus::Case::notConfigured;
        }
        if (!allowed) {
            errorMessage.set(std::string(preparationStopRefusedMessage));
            return;
        }
    }

    eraseMember(hardStopAvailableSessionIDs, sessionID);
    const std::uint64_t next = preparationEpoch(sessionID) + 1;  // wraps at the 64-bit limit
    preparationEpochs.modify([&](auto& map) { map[sessionID] = next; });
    insertMember(preparationStopSessionIDs, sessionID);
    insertMember(confirmedExitDeactivationSessionIDs, sessionID);
    insertMember(resettingSessionWorkerIDs, sessionID);
    assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::checking);

    // Noted now so that the coroutine fails the submission that was waiting when the stop began. A
    // request in preparation takes precedence over one that is still pending.
    std::optional<UUID> requestID;
    if (auto preparing = requestPreparationIDsBySession().find(sessionID); preparing != requestPreparationIDsBySession().end()) {
        requestID = preparing->second;
    } else if (auto pending = pendingSessionSubmissions().find(sessionID); pending != pendingSessionSubmissions().end()) {
        requestID = pending->second.requestID;
    }

    // Cancelling only asks the tasks to end. Their entries are not erased here but by the
    // coroutine, once the exit is confirmed.
    if (auto task = modelReadinessTasksBySession().find(sessionID); task != modelReadinessTasksBySession().end()) task->second.cancel();
    if (auto task = requestPreparationTasksBySession().find(sessionID); task != requestPreparationTasksBySession().end()) {
        task->second.cancel();
    }
    errorMessage.set(std::string(preparationStoppingMessage));
    // Finish lowers the count again when the coroutine ends.
    activeModelManagementOperations.set(activeModelManagementOperations() + 1);
    WorkspaceTask stop = WorkspaceTask::start(mainExecutor_, runPreparationStop(sessionID, awaitsOtherReset, requestID));
    preparationStopTasks.modify([&](auto& map) { map.insert_or_assign(sessionID, std::move(stop)); });
}

Task<void> WorkspaceModel::runPreparationStop(UUID sessionID, bool awaitsOtherReset, std::optional<UUID> requestID) {
    assertOnMain();
    // The task's entry and the operation count go on every exit.
    struct Finish {
        WorkspaceModel& model;
        UUID sessionID;
        ~Finish() {
            eraseMember(model.preparationStopTasks, sessionID);
            model.activeModelManagementOperations.set(model.activeModelManagementOperations() - 1);
        }
    } finish{*this, sessionID};

    if (awaitsOtherReset) {
        while (resettingSessionWorkerIDs().contains(sessionID)) {
            try {
                co_await sleep(resetPollInterval);
            } catch (const CancellationError&) {
                // The wait goes on until the other reset has ended.
            }
            assertOnMain();
        }
        // The other reset took the shared mark with it when it ended, including the one set by
        // stopPreparation, so this stop puts its own back.
        insertMember(resettingSessionWorkerIDs, sessionID);
    }

    bool confirmed = false;
    if (hasSessionWorkers()) {
        auto release = releaseSessionWorker(sessionID, true);
        confirmed = co_await std::move(release);
    } else {
        auto termination = runtimeClient_->terminateWorkerAndWait();
        confirmed = co_await std::move(termination);
        assertOnMain();
        if (confirmed) {
            if (auto loaded = loadedModelIDsBySession().find(sessionID); loaded != loadedModelIDsBySession().end()) {
                // A copy, so that the loop does not depend on the map entry staying unchanged
                // while markModelUnloaded runs.
                const std::set<std::string> models = loaded->second;
                for (const std::string& modelID : models) markModelUnloaded(modelID, sessionID);
            }
            if (sessionWorkerMemorySupervisor_) {
                auto release = sessionWorkerMemorySupervisor_->release(sessionID);
                co_await std::move(release);
            }
        }
    }
    assertOnMain();

    // The stop mark is kept on purpose: together with the reset mark it lets the next
    // stopPreparation start without waiting. Finish removes the task entry, so that next call is
    // not turned away either.
    if (!confirmed) {
        // The release may have been another caller's, which lifted its own reset mark.
        insertMember(resettingSessionWorkerIDs, sessionID);
        assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::unavailable);
        insertMember(hardStopAvailableSessionIDs, sessionID);
        errorMessage.set(std::string(unconfirmedPreparationExitMessage));
        co_return;
    }

    eraseMember(loadingSessionIDs, sessionID);
    eraseMember(modelLoadErrorsBySession, sessionID);
    if (auto task = modelReadinessTasksBySession().find(sessionID); task != modelReadinessTasksBySession().end()) {
        // The handle is kept and the entry erased before cancelling, so whatever the cancellation
        // sets off no longer finds the task in the map.
        const WorkspaceTask readiness = task->second;
        modelReadinessTasksBySession.modify([&](auto& map) { map.erase(sessionID); });
        readiness.cancel();
    }
    clearRequestPreparation(sessionID, std::nullopt, true);
    if (requestID) failPendingSubmission(sessionID, *requestID, std::string(preparationStoppedSubmissionMessage));
    eraseMember(preparationStopSessionIDs, sessionID);
    eraseMember(confirmedExitDeactivationSessionIDs, sessionID);
    eraseMember(resettingSessionWorkerIDs, sessionID);
    assignEntry(runtimeStatusesBySession, sessionID, RuntimeStatus::available);
    refreshRequestRuntimeStatus();
    errorMessage.set(std::nullopt);
}

}  // namespace korvel
