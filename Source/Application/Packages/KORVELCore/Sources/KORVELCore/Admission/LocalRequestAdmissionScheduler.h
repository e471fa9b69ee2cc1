#pragma once

// Decides, for each generation request to a Local model, whether it gets its memory reservation
// now or waits. Each model has one first-in-first-out queue, and a new request never overtakes a
// waiting one. The memory itself is reserved by the ledger; the scheduler adds the order in which
// requests reach it and remembers which requests hold a reservation: *prepared* once admitted,
// *active* once its generation starts, gone when released.
//
// A model's queue is re-examined on a release, a new memory maximum, a new pressure level, when
// the owner calls `reevaluate` (the protected fallback changed), and when a cancellation or a
// Session's invalidation takes away what held it: the head of its queue, or a prepared request of
// its model. Otherwise nothing frees a queue whose head waited while memory is free. Submitting
// never re-examines.
//
// Serialised by a mutex: each call runs whole, its ledger calls included (the ledger never waits
// on anything of ours), so no call sees a queue that another changed halfway. Every method is
// callable from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Memory/LocalMemoryLedger.h"
#include "KORVELCore/Admission/LocalRequestSchedulerRecords.h"

namespace korvel {

class LocalRequestAdmissionScheduler final {
public:
    static constexpr std::int64_t policyVersion = 1;
    // What the runtime service reserves beyond each request.
    static constexpr std::uint64_t defaultReservedHeadroomBytes = 2147483648ULL;

    LocalRequestAdmissionScheduler(std::shared_ptr<LocalMemoryLedger> memoryManager, std::uint64_t reservedHeadroomBytes);
    LocalRequestAdmissionScheduler(const LocalRequestAdmissionScheduler&) = delete;
    LocalRequestAdmissionScheduler& operator=(const LocalRequestAdmissionScheduler&) = delete;

    // Admits the request (prepared, with its output budget) or queues it behind its model's queue.
    // Refused before anything is queued or reserved, with the error the ledger would give later:
    // requestCancelled when the request was cancelled before it arrived (the mark is consumed),
    // duplicateRequest when it is already queued, prepared or active, invalidProfile for a
    // malformed fingerprint or profile, KORVELOutputBudgetError for invalid budget inputs and
    // contextExhausted for a prompt that leaves no output token whatever the memory. Errors
    // of the reservation itself (arithmeticOverflow when the ledger's totals cannot be formed)
    // pass through unchanged; a refused submission leaves no trace.
    LocalRequestSchedulingOutcome submit(const LocalRequestAdmissionRequest& request, Date now);

    // Removes a queued request; not cancelled when it is not queued. Removing the head of a queue
    // re-examines that queue.
    LocalRequestCancellation cancelQueued(const UUID& requestID);
    // Removes every queued request of the Session, and re-examines each queue whose head went.
    // Prepared and active requests stay.
    LocalRequestSessionRemoval removeQueuedRequests(const UUID& sessionID);

    // The queued requests of one model, or of every model in ascending identifier order. Only the
    // head of a queue shows its own reason; everyone behind it waits for an earlier request.
    std::vector<LocalRequestQueueRecord> queueSnapshot(const std::optional<std::string>& modelID);
    LocalRequestSchedulerSnapshot schedulerSnapshot(Date capturedAt);
    // `admitted` for a prepared request, `waiting` for a queued one, nothing otherwise (an active
    // request included).
    std::optional<LocalRequestSchedulingOutcome> outcome(const UUID& requestID);

    // Starts a prepared request's generation. False, with nothing changed, unless the request was
    // admitted for exactly this Session and the ledger activates its reservation (model, revision
    // and fingerprint match, 0 < maximumOutputTokens ≤ its budget, not yet active).
    bool activateRequest(const UUID& requestID, const UUID& sessionID, const std::string& modelID,
                         const std::string& revision, const std::string& transmittedTextSHA256,
                         std::int64_t maximumOutputTokens);
    // Removes a queued request, or cancels a prepared one's reservation; either way the model's
    // queue is re-examined when its head went or its model came free. Not cancelled for an active
    // request; cancelled for an unknown one, which the ledger then refuses if it arrives later.
    //
    // The re-examinations of these three calls may throw as `reevaluate` does; what was removed
    // or cancelled stays so.
    LocalRequestCancellation cancel(const UUID& requestID);

    // Ends a request's reservation (in any state) and re-examines the model's queue. The form
    // without a model uses the model recorded at admission and re-examines nothing when there is
    // none.
    LocalRequestReevaluation releaseRequestAndReevaluate(const UUID& requestID, const std::string& modelID);
    LocalRequestReevaluation releaseRequestAndReevaluate(const UUID& requestID);
    LocalRequestReevaluation setConfiguredMaxBytesAndReevaluate(std::uint64_t bytes);
    LocalRequestReevaluation setPressureAndReevaluate(LocalMemoryPressure pressure);

    // Offers the head of each queue (one model's, or all in ascending identifier order) to the
    // ledger for as long as it admits. A head refused for lack of memory or under pressure stays
    // with that reason, as does one whose reservation cannot be computed from the ledger's totals
    // (it waits for memory). A head refused for a fault of its own is dropped and reported. Any
    // other error ends the re-examination with the head still queued; admissions made before it
    // stay made and can be read with `outcome`.
    LocalRequestReevaluation reevaluate(const std::optional<std::string>& modelID);

private:
    struct QueuedRequest {
        LocalRequestAdmissionRequest request;
        Date enqueuedAt;
        LocalRequestQueueReason reason;
    };

    LocalRequestOutputBudgetAdmission reserve(const LocalRequestAdmissionRequest& request);
    LocalRequestQueueRecord enqueue(const LocalRequestAdmissionRequest& request, LocalRequestQueueReason reason, Date now);
    static LocalRequestQueueRecord recordAt(const std::vector<QueuedRequest>& queue, std::size_t index);
    void recordAdmission(const LocalRequestAdmissionRequest& request, const LocalRequestOutputBudgetAdmission& admission);
    void forget(const UUID& requestID);
    // Whether the request was queued, and the model whose queue then needs a re-examination.
    struct QueuedRemoval {
        bool removed = false;
        std::optional<std::string> reexamine;
    };
    QueuedRemoval cancelQueuedLocked(const UUID& requestID);
    bool modelIsBusy(const std::string& modelID) const;
    std::optional<LocalRequestQueueRecord> queuedRecord(const UUID& requestID) const;
    std::vector<LocalRequestQueueRecord> queuePicture(const std::optional<std::string>& modelID) const;
    LocalRequestReevaluation reevaluateLocked(const std::optional<std::string>& modelID);
    void reevaluateModel(const std::string& modelID, LocalRequestReevaluation& into);

    std::mutex mutex_;
    std::shared_ptr<LocalMemoryLedger> memoryManager_;
    std::uint64_t reservedHeadroomBytes_;
    // Ordered by model identifier, which is the order every traversal needs. A model with no
    // waiting request has no entry.
    std::map<std::string, std::vector<QueuedRequest>> queuesByModel_;
    std::set<UUID> queuedRequestIDs_;  // exactly the identifiers in queuesByModel_
    std::unordered_map<UUID, LocalRequestOutputBudgetAdmission> admittedByRequestID_;  // prepared requests
    std::unordered_map<UUID, UUID> sessionByRequestID_;         // prepared and active requests
    std::unordered_map<UUID, std::string> modelByRequestID_;    // prepared and active requests
};

}  // namespace korvel
