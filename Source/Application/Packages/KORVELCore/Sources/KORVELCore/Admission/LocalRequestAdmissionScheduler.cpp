/*
 * Runs one waiting queue per model in front of a shared memory ledger. A submission is checked,
 * then either reserved at once or appended to its model's queue. Cancelling, releasing and
 * changing a limit all end in `reevaluateModel`, which offers queue heads to the ledger until one
 * has to wait. Public methods take `mutex_` and the private helpers expect it held, since a second
 * lock on the same thread would not be allowed. Three maps keyed by request identifier remember
 * what was admitted, and they must change together with the ledger's reservations.
 */
#include "KORVELCore/Admission/LocalRequestAdmissionScheduler.h"

#include <algorithm>

#include "KORVELCore/Admission/LocalRequestOutputBudgetAdmissionPolicy.h"

namespace korvel {

namespace {

using Failure = LocalRequestMemoryError::Code;
using Reason = LocalRequestQueueReason;

// `submit` passes the result to `checkInputs` and `reserve` builds the ledger's arguments with it
// too, so what is checked is exactly what is later reserved.
LocalRequestOutputBudgetArguments argumentsOf(const LocalRequestAdmissionRequest& request, std::uint64_t headroom) {
    LocalRequestOutputBudgetArguments arguments;
    arguments.requestID = request.requestID;
    arguments.modelID = request.modelID;
    arguments.revision = request.revision;
    arguments.requestedMaxOutputTokens = request.requestedMaxOutputTokens;
    arguments.exactPromptTokens = request.exactPromptTokens;
    arguments.transmittedTextSHA256 = request.transmittedTextSHA256;
    arguments.validatedModelContextTokens = request.validatedModelContextTokens;
    arguments.runtimeOutputCapTokens = request.runtimeOutputCapTokens;
    // The request's own headroom wins over the scheduler's, even when it is 0; `headroom` counts
    // only when the request gives none.
    arguments.reservedHeadroomBytes = request.reservedHeadroomBytes.value_or(headroom);
    arguments.profile = request.profile;
    arguments.incremental = request.incremental;
    return arguments;
}

// The reason a refused reservation leaves its request waiting with.
Reason waitingReason(const LocalRequestOutputBudgetAdmission& admission) {
    // Every refusal other than the pressure one is reported as a wait for memory.
    return admission.reasonCode == LocalRequestMemoryReasonCode::pressureBlocksNewWork ? Reason::waitingForPressureRecovery
                                                                                      : Reason::waitingForMemory;
}

// Must be called while the request is still whole: the identifiers are copied out of it before
// `reevaluateModel` moves it from the queue.
LocalRequestDroppedRequest droppedRequest(const LocalRequestAdmissionRequest& request,
                                          std::variant<LocalRequestMemoryError, KORVELOutputBudgetError> error) {
    return {request.requestID, request.sessionID, request.modelID, request.revision, std::move(error)};
}

}  // namespace

// The ledger is called without a null test, so `memoryManager` must point to one. The headroom
// given here serves as the default for requests that carry none.
LocalRequestAdmissionScheduler::LocalRequestAdmissionScheduler(std::shared_ptr<LocalMemoryLedger> memoryManager,
                                                               std::uint64_t reservedHeadroomBytes)
    : memoryManager_(std::move(memoryManager)), reservedHeadroomBytes_(reservedHeadroomBytes) {}

// A refusal comes back as a `decision` other than `admit`, while a fault comes as an exception.
// `submit` lets the exception through and `reevaluateModel` sorts it.
LocalRequestOutputBudgetAdmission LocalRequestAdmissionScheduler::reserve(const LocalRequestAdmissionRequest& request) {
    return memoryManager_->reserveRequestOutputBudget(argumentsOf(request, reservedHeadroomBytes_));
}

// Does not look for duplicates; `submit` has done so before.
LocalRequestQueueRecord LocalRequestAdmissionScheduler::enqueue(const LocalRequestAdmissionRequest& request,
                                                                LocalRequestQueueReason reason, Date now) {
    // `operator[]` creates the model's queue when it is missing. The push follows directly because
    // other methods call `front()` on any queue they find, so no empty one may stay in the map.
    auto& queue = queuesByModel_[request.modelID];
    queue.push_back(QueuedRequest{request, now, reason});
    queuedRequestIDs_.insert(request.requestID);
    return recordAt(queue, queue.size() - 1);
}

// Only the head shows its stored reason; everyone behind it waits for an earlier request.
LocalRequestQueueRecord LocalRequestAdmissionScheduler::recordAt(const std::vector<QueuedRequest>& queue, std::size_t index) {
    const QueuedRequest& entry = queue[index];
    // Positions count from 1 and are computed on each call, so they shift by themselves when an
    // earlier entry leaves. In a queue of three, index 2 gives position 3 with
    // `waitingForEarlierRequest`, whatever reason is stored in that entry.
    return {entry.request.requestID, entry.request.sessionID, entry.request.modelID, entry.request.revision,
            static_cast<std::int64_t>(index + 1), index == 0 ? entry.reason : Reason::waitingForEarlierRequest,
            entry.enqueuedAt};
}

// Copies the admission, so the caller may move its own afterwards.
void LocalRequestAdmissionScheduler::recordAdmission(const LocalRequestAdmissionRequest& request,
                                                     const LocalRequestOutputBudgetAdmission& admission) {
    admittedByRequestID_.insert_or_assign(request.requestID, admission);
    sessionByRequestID_.insert_or_assign(request.requestID, request.sessionID);
    modelByRequestID_.insert_or_assign(request.requestID, request.modelID);
}

// Erasing an absent identifier does nothing, so this can be called for an active request, whose
// admission is already gone, or for one never admitted.
void LocalRequestAdmissionScheduler::forget(const UUID& requestID) {
    admittedByRequestID_.erase(requestID);
    sessionByRequestID_.erase(requestID);
    modelByRequestID_.erase(requestID);
}

// Scans the prepared and active requests together, because activation leaves the entry in
// `modelByRequestID_` until the request is forgotten.
bool LocalRequestAdmissionScheduler::modelIsBusy(const std::string& modelID) const {
    return std::any_of(modelByRequestID_.begin(), modelByRequestID_.end(),
                       [&](const auto& entry) { return entry.second == modelID; });
}

LocalRequestSchedulingOutcome LocalRequestAdmissionScheduler::submit(const LocalRequestAdmissionRequest& request, Date now) {
    std::lock_guard lock(mutex_);
    // Everything that would make the ledger refuse this request whatever the memory is checked
    // here, so a request that can never be admitted is never queued where it would block its
    // model's queue.
    if (memoryManager_->consumeCancellationMark(request.requestID)) throw LocalRequestMemoryError(Failure::requestCancelled);
    // The first set covers waiting requests and the map covers prepared and active ones. Once
    // released, an identifier is in neither and can be submitted again.
    if (queuedRequestIDs_.contains(request.requestID) || sessionByRequestID_.contains(request.requestID)) {
        throw LocalRequestMemoryError(Failure::duplicateRequest);
    }
    LocalRequestOutputBudgetAdmissionPolicy::checkInputs(argumentsOf(request, reservedHeadroomBytes_));

    // The ledger is not asked here. If A waits for a large reservation and a small B arrives for
    // the same model, B becomes number 2 even if it would fit now.
    if (queuesByModel_.contains(request.modelID)) {
        return LocalRequestSchedulingOutcome::waiting(enqueue(request, Reason::waitingForEarlierRequest, now));
    }
    auto admission = reserve(request);
    if (admission.decision != LocalMemoryAdmissionDecision::admit) {
        return LocalRequestSchedulingOutcome::waiting(enqueue(request, waitingReason(admission), now));
    }
    // Reached only when no queue exists for the model, yet a prepared or active request still
    // holds it.
    if (modelIsBusy(request.modelID)) {
        // The reservation just made is given back before queueing, so a waiting request holds no
        // memory; it is reserved anew when the queue is re-examined.
        memoryManager_->cancelPreparedRequest(request.requestID);
        return LocalRequestSchedulingOutcome::waiting(enqueue(request, Reason::waitingForEarlierRequest, now));
    }
    // Recorded before the move in the next statement, which empties `admission`.
    recordAdmission(request, admission);
    return LocalRequestSchedulingOutcome::admitted(std::move(admission));
}

LocalRequestCancellation LocalRequestAdmissionScheduler::cancelQueued(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    // `removal` owns a copy of the model name, so the name stays valid when the re-examination
    // erases that model's map entry.
    const QueuedRemoval removal = cancelQueuedLocked(requestID);
    LocalRequestCancellation result;
    result.cancelled = removal.removed;
    if (removal.reexamine) reevaluateModel(*removal.reexamine, result.reevaluation);
    return result;
}

// Only removes and reports; the caller does the re-examination. For a queue A, B, C, removing B
// returns no model, as A still holds the queue, while removing A returns the model because B is
// the new head.
LocalRequestAdmissionScheduler::QueuedRemoval LocalRequestAdmissionScheduler::cancelQueuedLocked(const UUID& requestID) {
    if (!queuedRequestIDs_.contains(requestID)) return {};
    for (auto model = queuesByModel_.begin(); model != queuesByModel_.end(); ++model) {
        auto& queue = model->second;
        const auto found = std::find_if(queue.begin(), queue.end(),
                                        [&](const QueuedRequest& entry) { return entry.request.requestID == requestID; });
        if (found == queue.end()) continue;
        // Taken before the erase, which invalidates `found`.
        const bool wasHead = found == queue.begin();
        queue.erase(found);
        queuedRequestIDs_.erase(requestID);
        if (queue.empty()) {
            // No one is left to offer to the ledger, so the entry goes and no model is returned.
            queuesByModel_.erase(model);
            return {true, std::nullopt};
        }
        return {true, wasHead ? std::optional<std::string>(model->first) : std::nullopt};
    }
    return {};
}

LocalRequestSessionRemoval LocalRequestAdmissionScheduler::removeQueuedRequests(const UUID& sessionID) {
    std::lock_guard lock(mutex_);
    LocalRequestSessionRemoval result;
    std::vector<std::string> headless;
    for (auto model = queuesByModel_.begin(); model != queuesByModel_.end();) {
        auto& queue = model->second;
        // Must be read before the partition reorders the entries.
        const bool headGoes = queue.front().request.sessionID == sessionID;
        // The stable form keeps arrival order on both sides. With A1, B1, A2, B2 and session A
        // leaving, the queue becomes B1, B2, and A1, A2 are reported as removed in that order.
        const auto kept = std::stable_partition(queue.begin(), queue.end(), [&](const QueuedRequest& entry) {
            return entry.request.sessionID != sessionID;
        });
        for (auto entry = kept; entry != queue.end(); ++entry) {
            result.removed.push_back(entry->request.requestID);
            queuedRequestIDs_.erase(entry->request.requestID);
        }
        queue.erase(kept, queue.end());
        if (headGoes && !queue.empty()) headless.push_back(model->first);
        // `erase` returns the next entry, which keeps the loop valid after a queue disappears.
        model = queue.empty() ? queuesByModel_.erase(model) : std::next(model);
    }
    // Left until the traversal is over, because `reevaluateModel` can erase entries of the map
    // being walked.
    for (const auto& model : headless) reevaluateModel(model, result.reevaluation);
    return result;
}

// Takes no lock itself, which lets `schedulerSnapshot` and `queuedRecord` use it while the mutex
// is held. An unknown model gives an empty list.
std::vector<LocalRequestQueueRecord> LocalRequestAdmissionScheduler::queuePicture(
    const std::optional<std::string>& modelID) const {
    std::vector<LocalRequestQueueRecord> records;
    const auto describe = [&](const std::vector<QueuedRequest>& queue) {
        for (std::size_t index = 0; index < queue.size(); ++index) records.push_back(recordAt(queue, index));
    };
    if (modelID) {
        if (const auto found = queuesByModel_.find(*modelID); found != queuesByModel_.end()) describe(found->second);
    } else {
        for (const auto& [model, queue] : queuesByModel_) describe(queue);
    }
    return records;
}

std::optional<LocalRequestQueueRecord> LocalRequestAdmissionScheduler::queuedRecord(const UUID& requestID) const {
    // Spares building the records of all queues for a request that is not waiting.
    if (!queuedRequestIDs_.contains(requestID)) return std::nullopt;
    for (const auto& record : queuePicture(std::nullopt)) {
        if (record.requestID == requestID) return record;
    }
    return std::nullopt;
}

std::vector<LocalRequestQueueRecord> LocalRequestAdmissionScheduler::queueSnapshot(const std::optional<std::string>& modelID) {
    std::lock_guard lock(mutex_);
    return queuePicture(modelID);
}

LocalRequestSchedulerSnapshot LocalRequestAdmissionScheduler::schedulerSnapshot(Date capturedAt) {
    std::lock_guard lock(mutex_);
    const auto picture = queuePicture(std::nullopt);
    LocalRequestSchedulerSnapshot snapshot;
    snapshot.policyVersion = policyVersion;
    snapshot.capturedAt = capturedAt;
    snapshot.queuedRequestCount = static_cast<std::int64_t>(picture.size());
    // Counts prepared requests only, since activation removes the entry from this map.
    snapshot.preparedRequestCount = static_cast<std::int64_t>(admittedByRequestID_.size());
    for (const auto& [model, queue] : queuesByModel_) {
        snapshot.queuedByModel[model] = static_cast<std::int64_t>(queue.size());
    }
    // Counts the reasons as shown, not as stored: three requests behind one another, the head
    // waiting for memory, give one `waitingForMemory` and two `waitingForEarlierRequest`.
    for (const auto& record : picture) {
        ++snapshot.queuedByReason[std::string(rawValue(record.reason))];
        if (!snapshot.oldestQueuedAt || record.enqueuedAt < *snapshot.oldestQueuedAt) {
            snapshot.oldestQueuedAt = record.enqueuedAt;
        }
    }
    return snapshot;
}

std::optional<LocalRequestSchedulingOutcome> LocalRequestAdmissionScheduler::outcome(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    if (const auto admitted = admittedByRequestID_.find(requestID); admitted != admittedByRequestID_.end()) {
        return LocalRequestSchedulingOutcome::admitted(admitted->second);
    }
    if (auto record = queuedRecord(requestID)) return LocalRequestSchedulingOutcome::waiting(std::move(*record));
    return std::nullopt;
}

bool LocalRequestAdmissionScheduler::activateRequest(const UUID& requestID, const UUID& sessionID,
                                                     const std::string& modelID, const std::string& revision,
                                                     const std::string& transmittedTextSHA256,
                                                     std::int64_t maximumOutputTokens) {
    std::lock_guard lock(mutex_);
    const auto session = sessionByRequestID_.find(requestID);
    // The Session is compared here because it is not among the arguments passed to the ledger, and
    // before that call so a mismatch changes nothing there.
    if (session == sessionByRequestID_.end() || session->second != sessionID) return false;
    if (!memoryManager_->activateRequest(requestID, modelID, revision, transmittedTextSHA256, maximumOutputTokens)) {
        return false;
    }
    // Only the admission goes. The session and model entries stay, so the identifier still counts
    // as a duplicate and the model as busy until release.
    admittedByRequestID_.erase(requestID);
    return true;
}

LocalRequestCancellation LocalRequestAdmissionScheduler::cancel(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    LocalRequestCancellation result;
    // A queued request holds no reservation, so this path ends without cancelling anything in the
    // ledger.
    if (const QueuedRemoval removal = cancelQueuedLocked(requestID); removal.removed) {
        result.cancelled = true;
        if (removal.reexamine) reevaluateModel(*removal.reexamine, result.reevaluation);
        return result;
    }
    // Copied now because `forget` erases the entry it comes from.
    std::optional<std::string> modelID;
    if (const auto found = modelByRequestID_.find(requestID); found != modelByRequestID_.end()) modelID = found->second;
    if (!memoryManager_->cancelPreparedRequest(requestID)) return result;
    result.cancelled = true;
    forget(requestID);
    // A prepared request gave back its memory and its model: the queue behind it may move.
    if (modelID) reevaluateModel(*modelID, result.reevaluation);
    return result;
}

LocalRequestReevaluation LocalRequestAdmissionScheduler::releaseRequestAndReevaluate(const UUID& requestID,
                                                                                     const std::string& modelID) {
    std::lock_guard lock(mutex_);
    memoryManager_->releaseRequest(requestID);
    forget(requestID);
    return reevaluateLocked(modelID);
}

LocalRequestReevaluation LocalRequestAdmissionScheduler::releaseRequestAndReevaluate(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> modelID;
    if (const auto found = modelByRequestID_.find(requestID); found != modelByRequestID_.end()) modelID = found->second;
    memoryManager_->releaseRequest(requestID);
    forget(requestID);
    // An empty model passed to `reevaluateLocked` would mean all models, so this case has to
    // return first.
    if (!modelID) return {};
    return reevaluateLocked(modelID);
}

LocalRequestReevaluation LocalRequestAdmissionScheduler::setConfiguredMaxBytesAndReevaluate(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // The new maximum is set first so the heads are judged by it. It affects all models, hence the
    // pass over every queue.
    memoryManager_->setConfiguredMaxBytes(bytes);
    return reevaluateLocked(std::nullopt);
}

LocalRequestReevaluation LocalRequestAdmissionScheduler::setPressureAndReevaluate(LocalMemoryPressure pressure) {
    std::lock_guard lock(mutex_);
    memoryManager_->setPressure(pressure);
    return reevaluateLocked(std::nullopt);
}

LocalRequestReevaluation LocalRequestAdmissionScheduler::reevaluate(const std::optional<std::string>& modelID) {
    std::lock_guard lock(mutex_);
    return reevaluateLocked(modelID);
}

LocalRequestReevaluation LocalRequestAdmissionScheduler::reevaluateLocked(const std::optional<std::string>& modelID) {
    // The names are copied before any work because `reevaluateModel` may erase map entries. Their
    // order matters too: when free memory suffices for one head only, the model that sorts first
    // gets it.
    std::vector<std::string> models;
    if (modelID) {
        models.push_back(*modelID);
    } else {
        for (const auto& [model, queue] : queuesByModel_) models.push_back(model);
    }

    LocalRequestReevaluation result;
    for (const auto& model : models) reevaluateModel(model, result);
    return result;
}

// Each turn either removes the head or stops, so the loop ends. With A faulty, B fitting and C too
// large, A is dropped, B admitted, and C stays as the new head with a fresh reason. Results are
// appended to `into`, which may already hold those of other models.
void LocalRequestAdmissionScheduler::reevaluateModel(const std::string& modelID, LocalRequestReevaluation& into) {
    auto found = queuesByModel_.find(modelID);
    while (found != queuesByModel_.end()) {
        auto& queue = found->second;
        QueuedRequest& head = queue.front();
        // Past the `try`, exactly one of these two is set: a returned admission or a dropped
        // request.
        std::optional<LocalRequestOutputBudgetAdmission> admission;
        std::optional<LocalRequestDroppedRequest> dropped;
        try {
            admission = reserve(head.request);
        } catch (const LocalRequestMemoryError& error) {
            // Absent totals (a maximum lowered below what is loaded) are a lack of memory
            // that a release or a new setting can end; the head waits for it.
            if (error.code == Failure::arithmeticOverflow) {
                head.reason = Reason::waitingForMemory;
                break;
            }
            dropped = droppedRequest(head.request, error);
        } catch (const KORVELOutputBudgetError& error) {
            dropped = droppedRequest(head.request, error);
        }
        if (admission && admission->decision != LocalMemoryAdmissionDecision::admit) {
            head.reason = waitingReason(*admission);
            break;
        }
        // `head` refers into the vector, so the request is moved out before `erase` shifts or
        // destroys that element; its identifier is still needed below.
        const LocalRequestAdmissionRequest request = std::move(head.request);
        queue.erase(queue.begin());
        queuedRequestIDs_.erase(request.requestID);
        if (queue.empty()) {
            queuesByModel_.erase(found);
            // `queue` and `found` no longer refer to anything once the map entry is erased; the
            // end iterator finishes the loop.
            found = queuesByModel_.end();
        }
        if (dropped) {
            into.dropped.push_back(std::move(*dropped));
        } else {
            // Copies the admission before the next statement moves it into the result.
            recordAdmission(request, *admission);
            into.admissions.push_back(std::move(*admission));
        }
    }
}

}  // namespace korvel
