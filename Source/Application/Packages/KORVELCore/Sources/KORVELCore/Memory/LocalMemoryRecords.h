#pragma once

// Value records of the memory ledger: a model's measured envelope, the outcome of one model-load
// reservation, and the ledger's full picture for display. Byte counts are unsigned 64-bit;
// model and revision identifiers are kept exactly as the curated catalogue spells them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"
#include "KORVELCore/Memory/LocalMemoryCodes.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The measured memory of one model revision loaded and idle. `requiredBytes` 0 means unknown.
struct LocalMemoryEnvelope {
    std::string modelID;
    std::string revision;
    std::uint64_t requiredBytes = 0;
    std::string evidenceID;
    bool protectsFallback = false;

    friend bool operator==(const LocalMemoryEnvelope&, const LocalMemoryEnvelope&) = default;
};

// The outcome of one model-load reservation with the ledger figures at the moment of decision:
// after the new reservation when admitted, before any change otherwise, all 0 when the ledger's
// totals could not be formed.
struct LocalMemoryAdmissionRecord {
    static constexpr std::int64_t currentPolicyVersion = 5;

    std::int64_t policyVersion = currentPolicyVersion;
    std::optional<UUID> reservationID;  // present exactly when the decision is admit
    std::string modelID;
    std::string revision;
    std::uint64_t machineMemoryBytes = 0;
    std::uint64_t configuredMaxBytes = 0;
    std::uint64_t protectedSystemReserveBytes = 0;
    std::uint64_t effectiveBudgetBytes = 0;
    std::uint64_t committedBytes = 0;
    std::uint64_t fallbackReservationBytes = 0;
    std::uint64_t pendingReservationBytes = 0;
    std::optional<std::uint64_t> requiredBytes;
    std::uint64_t availableBytes = 0;
    LocalMemoryPressure pressure = LocalMemoryPressure::normal;
    LocalMemoryAdmissionDecision decision = LocalMemoryAdmissionDecision::blockUnknown;
    LocalMemoryReasonCode reasonCode = LocalMemoryReasonCode::unknownRequiredCapacity;
    std::optional<std::string> evidenceID;
    Date timestamp;
    std::optional<LocalHostMemoryAdmission> hostAdmission;

    friend bool operator==(const LocalMemoryAdmissionRecord&, const LocalMemoryAdmissionRecord&) = default;
};

// The ledger for display; compared field by field, never encoded.
struct LocalMemorySafetySnapshot {
    std::uint64_t machineMemoryBytes = 0;
    std::uint64_t configuredMaxBytes = 0;
    std::uint64_t protectedSystemReserveBytes = 0;
    std::uint64_t effectiveBudgetBytes = 0;
    std::uint64_t committedModelBytes = 0;
    std::uint64_t fallbackReservationBytes = 0;
    std::uint64_t pendingLoadBytes = 0;          // load reservations only
    std::uint64_t requestReservationBytes = 0;   // request and external request reservations
    std::uint64_t unreservedBytes = 0;
    LocalMemoryPressure pressure = LocalMemoryPressure::normal;

    friend bool operator==(const LocalMemorySafetySnapshot&, const LocalMemorySafetySnapshot&) = default;
};

JSON toJSON(const LocalMemoryEnvelope& value);
void fromJSON(const JSON& json, LocalMemoryEnvelope& out);
JSON toJSON(const LocalMemoryAdmissionRecord& value);
void fromJSON(const JSON& json, LocalMemoryAdmissionRecord& out);

}  // namespace korvel

template <>
struct std::hash<korvel::LocalMemoryEnvelope> {
    std::size_t operator()(const korvel::LocalMemoryEnvelope& value) const noexcept;
};
template <>
struct std::hash<korvel::LocalMemoryAdmissionRecord> {
    std::size_t operator()(const korvel::LocalMemoryAdmissionRecord& value) const noexcept;
};
