/*
 * Takes a local request from draft to the start of generation. prepareGeneration records the
 * request as its session's current preparation and starts runRequestPreparation, which releases
 * inactive models, runs a preflight, polls while the request is queued, reserves memory and
 * finally calls beginGeneration. Other work can run at each co_await, so epoch, ownership and stop
 * are tested again after waits. Memory and context refusals end in refusePreparedRequest, which
 * may try a fallback first, while thrown errors go through failRequestPreparation.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "Application/Workspace/LocalMemoryAdmissionPresentation.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Runtime/SessionWorkerRuntimeClient.h"

namespace korvel {

namespace {

constexpr std::string_view personaMismatchMessage =
    "The saved companion identity does not match the selected Local model. Review the model and send again.";
constexpr std::string_view memoryFallbackReason = "The Local memory budget cannot safely reserve this request.";
constexpr std::string_view memoryBudgetMessage =
    "The Local memory budget cannot safely reserve this request. Reduce transmitted context, finish another Local request, or "
    "increase the Local memory budget.";
constexpr std::string_view memoryBudgetSubmissionMessage = "The request exceeds the available Local memory budget.";
constexpr std::string_view contextExhaustedMessage =
    "The selected model context is exhausted by this request. Reduce the transmitted context or choose a larger compatible "
    "context window.";
constexpr std::string_view contextExhaustedSubmissionMessage = "The request exceeds the selected model's available context.";
constexpr std::string_view reservationUnreadableMessage = "KORVEL could not read the authoritative request-memory reservation.";
constexpr std::string_view selectionChangedMessage =
    "The selected Session or Local model changed during request preflight. Review the request and send it again.";
constexpr std::string_view selectionChangedSubmissionMessage = "The Session or selected model changed before generation could start.";
constexpr std::string_view preparationFailedPrefix = "KORVEL could not prepare this Local request: ";

// With a 30 second limit, a pause of 250 ms allows at most about 120 polls for one request.
constexpr auto queuePollInterval = std::chrono::milliseconds(250);
constexpr double queueWaitSeconds = 30;

// Divides by 2^30, so 1610612736 bytes gives "1.50 GiB". Even the largest 64-bit value needs fewer
// than 20 characters, well within the buffer.
std::string gibibytes(std::uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
    return text;
}

std::string reservationDetail(const SessionWorkerRequestAdmission& admission) {
    return "Budget: " + gibibytes(admission.effectiveBudgetBytes) + "; loaded Session model envelopes: " +
           gibibytes(admission.committedModelBytes) + "; request reservation: " + gibibytes(admission.requestBytes) +
           "; transient allowance: " + gibibytes(admission.transientAllowanceBytes) +
           "; available before request: " + gibibytes(admission.availableBytesBeforeRequest) + ".";
}

}  // namespace

// Starts the preparation and returns at once; the outcome shows up later through the model's
// state.
void WorkspaceModel::prepareGeneration(const KORVELRequestSnapshot& draftSnapshot, const UUID& sessionID) {
    assertOnMain();
    // Checked before anything is recorded, so this refusal has no preparation entry to remove.
    if (!personaSnapshotIsValid(draftSnapshot, sessionID)) {
        errorMessage.set(std::string(personaMismatchMessage));
        failPendingSubmission(sessionID, draftSnapshot.requestID, std::string(personaMismatchMessage));
        return;
    }
    latestRequestedLocalModelID.set(draftSnapshot.modelID);
    // Read before the task starts, so a change of epoch at any later point can be noticed by the
    // task.
    const std::uint64_t epoch = preparationEpoch(sessionID);
    // Captured once and used for both the preflight and the generation, so a setting changed while
    // the request waits can't make the two disagree.
    KORVELReasoningPresentationSnapshot presentation =
        reasoningPresentationSnapshot(draftSnapshot.modelID, draftSnapshot.modelRevision, draftSnapshot.brightArc);
    // Must be recorded before the task starts, because the task gives up when the recorded ID
    // isn't its own.
    requestPreparationIDsBySession.modify([&](auto& map) { map[sessionID] = draftSnapshot.requestID; });
    refreshRequestRuntimeStatus();
    // A newer preparation replaces the entry; the older task notices at its next ownership test.
    WorkspaceTask task = WorkspaceTask::start(mainExecutor_, runRequestPreparation(draftSnapshot, sessionID, epoch, std::move(presentation)));
    requestPreparationTasksBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, task); });
}

// False both when the session has no preparation and when another request has replaced this one.
// If B overwrites A's entry, A's task gets false at its next test and withdraws.
bool WorkspaceModel::ownsRequestPreparation(const UUID& sessionID, const UUID& requestID) const {
    const auto& preparations = requestPreparationIDsBySession();
    auto found = preparations.find(sessionID);
    return found != preparations.end() && found->second == requestID;
}

Task<void> WorkspaceModel::cancelRuntimeRequest(UUID sessionID, UUID requestID) {
    // Best effort: neither the answer nor an error changes what follows.
    try {
        auto cancelling = runtimeClientFor(sessionID)->cancel(requestID);
        (void)co_await std::move(cancelling);
    } catch (...) {
    }
}

// Callers clear the preparation entry first, so the request no longer counts as being prepared
// when a fallback is tried. Without a fallback reason the error is shown straight away.
Task<void> WorkspaceModel::refusePreparedRequest(KORVELRequestSnapshot draft, UUID sessionID, RuntimeErrorCode fallbackCode,
                                                 std::optional<std::string> fallbackReason, std::string message,
                                                 std::string submissionMessage) {
    if (fallbackReason) {
        auto fallback = attemptFallback(draft, sessionID, fallbackCode, *fallbackReason, false, false);
        // A true result means the fallback has taken the request over, so neither an error nor a
        // failed submission is reported.
        if (co_await std::move(fallback)) co_return;
    }
    errorMessage.set(std::move(message));
    failPendingSubmission(sessionID, draft.requestID, submissionMessage);
}

Task<void> WorkspaceModel::runRequestPreparation(KORVELRequestSnapshot draft, UUID sessionID, std::uint64_t epoch,
                                                 KORVELReasoningPresentationSnapshot presentation) {
    assertOnMain();
    const UUID requestID = draft.requestID;
    const std::stop_token stop = co_await currentStopToken();
    // Failures are carried out of the catch blocks in this variable, because C++ doesn't allow
    // co_await inside a handler and the cleanup has to wait.
    std::exception_ptr failure;
    std::optional<RuntimePreflightOutcome> outcome;

    try {
        auto release = releaseInactiveLocalModelsForRequest(sessionID);
        co_await std::move(release);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Leaves without changing any state, since the session's entries may already belong to a
        // newer request.
        if (!preparationMayContinue(sessionID, epoch) || !ownsRequestPreparation(sessionID, requestID) || stop.stop_requested()) co_return;
        try {
            auto preflight = runtimeClientFor(sessionID)->preflight(
                draft.modelID, draft.modelRevision, draft.transmittedText, draft.mediaReferences.value_or(std::vector<RuntimeMediaReference>{}),
                draft.parameters.requestedMaxOutputTokens, requestID, sessionID, presentation.runtimeRequest(), draft.brightArc,
                draft.persona ? std::optional<std::string>(draft.persona->instructions) : std::nullopt);
            outcome = co_await std::move(preflight);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        if (!preparationMayContinue(sessionID, epoch)) co_return;
        // The waiting time counts from the end of the preflight, not from the moment the user sent
        // the request.
        const Date deadline = now().addingSeconds(queueWaitSeconds);
        // Each pass publishes the queue record, sleeps, checks that the request is still wanted
        // and asks for its status again. The loop ends on admission, on an error or at the
        // deadline; the code below tells these apart.
        while (failure == nullptr && outcome->waitingRecord() != nullptr && now() < deadline) {
            // Copied because outcome is overwritten later in the same pass.
            const LocalRequestQueueRecord record = *outcome->waitingRecord();
            requestQueueRecordsBySession.modify([&](auto& map) { map[sessionID] = record; });
            refreshRequestRuntimeStatus();
            try {
                co_await sleep(queuePollInterval);
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            const KORVELSession* session = findSession(sessionID);
            // The request is still queued in the runtime, so it is cancelled there before the task
            // leaves. The preparation entry isn't touched, as it may be another request's by now.
            if (stop.stop_requested() || !ownsRequestPreparation(sessionID, requestID) || session == nullptr || session->isArchived) {
                auto cancelling = cancelRuntimeRequest(sessionID, requestID);
                co_await std::move(cancelling);
                co_return;
            }
            try {
                auto status = runtimeClientFor(sessionID)->queueStatus(requestID);
                outcome = co_await std::move(status);
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            if (!preparationMayContinue(sessionID, epoch)) co_return;
        }
    }
    if (failure) {
        // An exception from the cleanup itself is swallowed, so the task still ends normally.
        try {
            auto failing = failRequestPreparation(std::move(draft), sessionID, epoch, failure);
            co_await std::move(failing);
        } catch (...) {
        }
        co_return;
    }

    // Still waiting here means the deadline passed. The queued request is cancelled before the
    // refusal, so it can't be admitted later with nobody waiting for it.
    if (outcome->waitingRecord() != nullptr) {
        auto cancelling = cancelRuntimeRequest(sessionID, requestID);
        co_await std::move(cancelling);
        clearRequestPreparation(sessionID, requestID, false);
        auto refusing = refusePreparedRequest(draft, sessionID, RuntimeErrorCode::insufficientMemory, std::string(memoryFallbackReason),
                                              std::string(memoryBudgetMessage), std::string(memoryBudgetSubmissionMessage));
        co_await std::move(refusing);
        co_return;
    }

    // Errors and waiting outcomes have returned above, which is why the budget is read without a
    // test.
    const KORVELOutputBudgetResolution resolution = *outcome->admittedBudget();
    if (requestQueueRecordsBySession().contains(sessionID)) requestQueueRecordsBySession.modify([&](auto& map) { map.erase(sessionID); });
    refreshRequestRuntimeStatus();
    // Admission may have arrived together with a stop or a newer request, so the admitted request
    // is cancelled rather than left to hold its place.
    if (stop.stop_requested() || !ownsRequestPreparation(sessionID, requestID)) {
        auto cancelling = cancelRuntimeRequest(sessionID, requestID);
        co_await std::move(cancelling);
        co_return;
    }

    // A budget below one token leaves no room for an answer. Both cases use the same error code,
    // but only memory exhaustion passes a fallback reason: with 0 tokens and memoryExhausted a
    // fallback is tried, while an exhausted context goes directly to the error.
    if (resolution.effectiveOutputTokens < 1) {
        clearRequestPreparation(sessionID, requestID, false);
        const auto& codes = resolution.reasonCodes;
        const bool memoryExhausted = std::find(codes.begin(), codes.end(), KORVELOutputBudgetReasonCode::memoryExhausted) != codes.end();
        auto refusing = memoryExhausted
                            ? refusePreparedRequest(draft, sessionID, RuntimeErrorCode::insufficientMemory, std::string(memoryFallbackReason),
                                                    std::string(memoryBudgetMessage), std::string(memoryBudgetSubmissionMessage))
                            : refusePreparedRequest(draft, sessionID, RuntimeErrorCode::insufficientMemory, std::nullopt,
                                                    std::string(contextExhaustedMessage), std::string(contextExhaustedSubmissionMessage));
        co_await std::move(refusing);
        co_return;
    }

    // Without a supervisor the whole reservation step is skipped.
    SessionWorkerMemorySupervisor* supervisor = sessionWorkerMemorySupervisor_.get();
    if (supervisor) {
        // A missing or zero figure can't be reserved, and going on would start a request whose
        // memory isn't accounted for.
        if (!resolution.memoryCalculation || resolution.memoryCalculation->reservedBytes == 0) {
            auto cancelling = cancelRuntimeRequest(sessionID, requestID);
            co_await std::move(cancelling);
            clearRequestPreparation(sessionID, requestID, false);
            // The submission fails as well: left "on its way", nothing could ever end it.
            errorMessage.set(std::string(reservationUnreadableMessage));
            failPendingSubmission(sessionID, requestID, std::string(reservationUnreadableMessage));
            co_return;
        }
        auto reserving = reserveRequestEvictingIdleCache(*supervisor, requestID, sessionID, resolution.memoryCalculation->reservedBytes);
        const SessionWorkerRequestAdmission admission = co_await std::move(reserving);
        if (!preparationMayContinue(sessionID, epoch)) co_return;
        if (!admission.isAdmitted) {
            auto refusing = refuseRequestReservation(std::move(draft), sessionID, admission);
            co_await std::move(refusing);
            co_return;
        }
    }

    const auto& list = sessions();
    // Looked up afresh because sessions may have been moved, removed or edited during the waits.
    // On the successful path nothing suspends between this search and beginGeneration, so the
    // index stays usable.
    const auto position = std::find_if(list.begin(), list.end(), [&](const KORVELSession& s) { return s.id == sessionID; });
    if (!isModelLoaded(draft.modelID, sessionID) || position == list.end() || !sessionSelectionMatches(*position, draft)) {
        // Undoes the earlier steps: the runtime request is cancelled, the reservation released if
        // there is a supervisor, and the entry cleared before the submission is failed.
        auto cancelling = cancelRuntimeRequest(sessionID, requestID);
        co_await std::move(cancelling);
        if (supervisor) {
            auto releasing = supervisor->releaseRequest(requestID, sessionID);
            co_await std::move(releasing);
        }
        clearRequestPreparation(sessionID, requestID, false);
        errorMessage.set(std::string(selectionChangedMessage));
        failPendingSubmission(sessionID, requestID, std::string(selectionChangedSubmissionMessage));
        co_return;
    }
    const std::size_t sessionIndex = static_cast<std::size_t>(position - list.begin());
    const KORVELRequestSnapshot prepared = draft.applying(resolution);
    clearRequestPreparation(sessionID, requestID, false);
    beginGeneration(prepared, sessionID, sessionIndex, std::move(presentation));
}

// Ends a request that passed the preflight but got no memory reservation. Figures go to the log,
// while the user gets the message chosen for the reason.
Task<void> WorkspaceModel::refuseRequestReservation(KORVELRequestSnapshot draft, UUID sessionID, SessionWorkerRequestAdmission admission) {
    const UUID requestID = draft.requestID;
    auto cancelling = cancelRuntimeRequest(sessionID, requestID);
    co_await std::move(cancelling);
    clearRequestPreparation(sessionID, requestID, false);
    // Stays empty when the refusal carries no host verdict; the log then says
    // reservationUnavailable.
    std::optional<LocalMemoryReasonCode> reason;
    if (admission.hostAdmission) {
        reason = admission.hostAdmission->rejectionReason;
        try {
            logger_.error("Request host admission: " + toJSON(*admission.hostAdmission).dump());
        } catch (...) {
            // A verdict that cannot be encoded only loses this line.
        }
    }
    logger_.error("Session request memory admission rejected; request=" + requestID.uuidString() +
                  " reason=" + (reason ? std::string(rawValue(*reason)) : std::string("reservationUnavailable")) + " " +
                  reservationDetail(admission));
    std::string message = LocalMemoryAdmissionPresentation::message(reason);
    // One text serves as fallback reason, error and submission message, so the user reads the same
    // explanation in each place.
    auto refusing = refusePreparedRequest(std::move(draft), sessionID, RuntimeErrorCode::insufficientMemory, message, message, message);
    co_await std::move(refusing);
}

// Cleans up after an exception in an order that matters: confirm the worker's exit if needed,
// release the memory, then cancel and report. The epoch is tested after the waits for exit,
// release and cancellation, because the session may have moved on.
Task<void> WorkspaceModel::failRequestPreparation(KORVELRequestSnapshot draft, UUID sessionID, std::uint64_t epoch,
                                                  std::exception_ptr failure) {
    const UUID requestID = draft.requestID;
    if (!preparationMayContinue(sessionID, epoch)) co_return;
    const bool exitRequired = SessionWorkerRuntimeClient::requiresConfirmedExit(failure);
    if (exitRequired) {
        auto release = releaseSessionWorker(sessionID, false);
        const bool confirmed = co_await std::move(release);
        if (!preparationMayContinue(sessionID, epoch)) co_return;
        // Without confirmation the worker may still be using its memory, so the reservation isn't
        // released here and the preparation is left in place.
        if (!confirmed) {
            retainUnconfirmedPreparationExit(sessionID);
            co_return;
        }
    }
    // Comes before the ownership test on purpose: this request's reservation is given back even if
    // a newer request now owns the session.
    if (sessionWorkerMemorySupervisor_) {
        auto releasing = sessionWorkerMemorySupervisor_->releaseRequest(requestID, sessionID);
        co_await std::move(releasing);
    }
    if (!preparationMayContinue(sessionID, epoch) || !ownsRequestPreparation(sessionID, requestID)) co_return;
    // After a confirmed exit there is no worker left to cancel anything in.
    if (!exitRequired) {
        auto cancelling = cancelRuntimeRequest(sessionID, requestID);
        co_await std::move(cancelling);
        if (!preparationMayContinue(sessionID, epoch)) co_return;
    }
    clearRequestPreparation(sessionID, requestID, false);
    settleSessionWorkerAfterTerminalWork(sessionID);
    std::string reason = std::string(preparationFailedPrefix) + errorDescription(failure);
    auto refusing = refusePreparedRequest(std::move(draft), sessionID, RuntimeErrorCode::outputBudgetFailed, reason, reason, reason);
    co_await std::move(refusing);
}

}  // namespace korvel
