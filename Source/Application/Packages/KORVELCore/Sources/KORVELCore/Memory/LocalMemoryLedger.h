#pragma once

// The memory ledger: the single authority over the bytes Local models and their requests may
// occupy. It admits or refuses each model load against its budget and a live host reading, keeps
// the protected fallback's memory held back once, and reports its totals.
//
// Calls are serialised: one runs at a time and none waits on anything inside the ledger, so a
// check and the reservation it allows can never interleave with another caller. Every method is
// callable from any thread. It is an interface so tests of its callers can substitute a ledger
// that holds a call open.

#include <cstdint>
#include <optional>
#include <string>

#include "KORVELCore/Context/KORVELOutputBudgetError.h"
#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"
#include "KORVELCore/Memory/LocalMemoryCodes.h"
#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "KORVELCore/Admission/LocalRequestMemoryError.h"
#include "KORVELCore/Admission/LocalRequestMemoryProfile.h"
#include "KORVELCore/Admission/LocalRequestOutputBudgetAdmissionPolicy.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The ledger's totals: what is committed, held back for the fallback, pending, and left.
struct LocalMemoryLedgerSnapshot {
    std::uint64_t effectiveBudgetBytes = 0;
    std::uint64_t committedBytes = 0;
    std::uint64_t fallbackReservationBytes = 0;
    std::uint64_t pendingReservationBytes = 0;
    std::uint64_t availableBytes = 0;
    LocalMemoryPressure pressure = LocalMemoryPressure::normal;

    friend bool operator==(const LocalMemoryLedgerSnapshot&, const LocalMemoryLedgerSnapshot&) = default;
};

// The memory one generation request in this process holds: prepared when admitted, active once
// it streams.
struct LocalRequestReservation {
    UUID requestID;
    std::string modelID;
    std::string revision;
    std::string transmittedTextSHA256;  // lower-case hexadecimal
    std::int64_t exactPromptTokens = 0;
    std::uint64_t requiredBytes = 0;
    std::optional<LocalRequestMemoryProfile> growthProfile;  // present for incremental reservations
    std::int64_t maximumOutputTokens = 0;
    bool isActive = false;

    friend bool operator==(const LocalRequestReservation&, const LocalRequestReservation&) = default;
};

class LocalMemoryLedger {
public:
    virtual ~LocalMemoryLedger() = default;

    // Neither re-examines existing reservations.
    virtual void setPressure(LocalMemoryPressure pressure) = 0;
    virtual void setConfiguredMaxBytes(std::uint64_t bytes) = 0;

    // Sets (or, with nothing, clears) the envelope whose memory is held back for the protected
    // fallback model. False, with nothing changed, when the envelope is not a fallback envelope,
    // has no size, does not fit, or the host or the pressure refuses.
    virtual bool configureProtectedFallback(const std::optional<LocalMemoryEnvelope>& envelope) = 0;
    // Records that the protected fallback is loaded (the first time counts).
    virtual bool commitProtectedFallbackLoad(const std::string& modelID, const std::string& revision) = 0;
    virtual std::optional<LocalMemoryEnvelope> protectedFallbackEnvelope() = 0;

    // Admits or refuses one model load. An admitted record carries a reservation identifier that
    // the caller must pass to commit or releaseReservation. Refusals change nothing.
    virtual LocalMemoryAdmissionRecord reserveLoad(const std::string& modelID, const std::string& revision,
                                                   const std::optional<LocalMemoryEnvelope>& envelope) = 0;
    // Moves an admitted load to the commitments; false for an unknown identifier.
    virtual bool commit(const UUID& reservationID) = 0;
    // Drops a load reservation; unknown identifiers are ignored.
    virtual void releaseReservation(const UUID& reservationID) = 0;
    // Drops a model's commitment with every request reservation of that model.
    virtual void releaseCommitment(const std::string& modelID) = 0;

    // Nothing when the totals cannot be formed (an overflow, or commitments beyond the budget).
    virtual std::optional<LocalMemoryLedgerSnapshot> snapshot() = 0;
    virtual std::optional<LocalMemorySafetySnapshot> detailedSnapshot() = 0;

    // ---- Requests that generate in this process ----
    //
    // A reservation is prepared when admitted, becomes active when its stream starts, may grow
    // while active, and ends with releaseRequest, with cancelPreparedRequest while still prepared,
    // or with its model's releaseCommitment.

    // Consumes a cancellation mark first (throwing requestCancelled if there was one), then
    // decides as LocalRequestOutputBudgetAdmissionPolicy does against this ledger's available
    // bytes and pressure; an admission stores a prepared reservation under the request identifier
    // at once. Throws LocalRequestMemoryError (requestCancelled, invalidProfile for a malformed
    // fingerprint or profile, duplicateRequest, arithmeticOverflow) or KORVELOutputBudgetError;
    // neither a refusal nor an error stores anything.
    virtual LocalRequestOutputBudgetAdmission reserveRequestOutputBudget(const LocalRequestOutputBudgetArguments& arguments) = 0;
    // True once for a prepared reservation matching model, revision and fingerprint (either
    // case), with 0 < maximumOutputTokens ≤ the admitted budget.
    virtual bool activateRequest(const UUID& requestID, const std::string& modelID, const std::string& revision,
                                 const std::string& transmittedTextSHA256, std::int64_t maximumOutputTokens) = 0;
    // Whether an active reservation's prompt matches and its budget covers the generated tokens.
    virtual bool validateActiveRequestCompletion(const UUID& requestID, std::int64_t exactPromptTokens,
                                                 std::int64_t generatedTokens) = 0;
    // False for an active reservation. Removes a prepared one; for an identifier with none, leaves
    // a mark that the next reservation attempt consumes. True in both cases.
    virtual bool cancelPreparedRequest(const UUID& requestID) = 0;
    // Removes the cancellation mark of the identifier and answers whether there was one; lets a
    // caller refuse a cancelled request before it waits for memory.
    virtual bool consumeCancellationMark(const UUID& requestID) = 0;
    // Removes the reservation in any state and the identifier's cancellation mark.
    virtual void releaseRequest(const UUID& requestID) = 0;
    // The lease an active incremental reservation needs once `generatedTokens` are generated;
    // nothing beyond its budget, for a one-shot or inactive one, or on overflow.
    virtual std::optional<std::uint64_t> requestGrowthBytes(const UUID& requestID, std::int64_t generatedTokens) = 0;
    // Grows an active reservation to `requiredBytes` when the ledger has the increase and the
    // pressure is below high; no host check. Never shrinks.
    virtual bool growRequest(const UUID& requestID, std::uint64_t requiredBytes) = 0;
    virtual std::optional<std::uint64_t> requestReservationBytes(const UUID& requestID) = 0;

    // ---- Requests that generate in a worker process: plain bytes, grown with its leases ----

    // Not admitted for 0 bytes, at pressure high or above, for an identifier already holding any
    // request reservation, or beyond the available bytes; then the host decides.
    virtual LocalExternalRequestMemoryAdmission reserveExternalRequest(const UUID& requestID,
                                                                       std::uint64_t requiredBytes) = 0;
    // Grows (never shrinks) an external reservation. Once past the ledger's own checks the
    // worker's reported allocation is recorded whatever the host decides, so later host checks
    // do not count it twice.
    virtual LocalExternalRequestMemoryAdmission resizeExternalRequest(const UUID& requestID, std::uint64_t requiredBytes,
                                                                      std::uint64_t observedAllocatedBytes) = 0;
    virtual bool reserveExternalRequestBytes(const UUID& requestID, std::uint64_t requiredBytes) = 0;
    // Removes the reservation and its recorded allocation.
    virtual void releaseExternalRequest(const UUID& requestID) = 0;
};

}  // namespace korvel
