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

#include "KORVELCore/LocalMemoryCodes.h"
#include "KORVELCore/LocalMemoryRecords.h"
#include "KORVELCore/LocalRequestMemoryProfile.h"
#include "KORVELCore/UUID.h"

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
};

}  // namespace korvel
