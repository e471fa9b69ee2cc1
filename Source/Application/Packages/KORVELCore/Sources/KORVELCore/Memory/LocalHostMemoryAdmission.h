#pragma once

// One reading of the host's memory and the test of required bytes against it. The policy is a
// pure function: no state, no logging, safe on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Memory/LocalMemoryCodes.h"

namespace korvel {

// A reading of the host, taken by LocalHostMemorySampler. `capturedAtUptime` is on the system
// uptime clock (seconds since boot, monotonic), the same clock every admission compares against.
struct LocalHostMemorySnapshot {
    double capturedAtUptime = 0;
    std::uint64_t physicalMemoryBytes = 0;
    std::uint64_t availableMemoryBytes = 0;
    LocalMemoryPressure pressure = LocalMemoryPressure::normal;

    // The page accounting: available = min(physical − used, reclaimable), where reclaimable is
    // free + inactive pages and used is (internal − purgeable) + wired + compressor pages.
    // Nothing when the page size is not a power of two, physical is 0, internal < purgeable, any
    // sum or product overflows, or either byte figure exceeds physical. `speculative` is ignored.
    static std::optional<LocalHostMemorySnapshot> fromPageCounts(
        double capturedAtUptime, std::uint64_t physicalMemoryBytes, std::uint64_t pageSize, std::uint64_t free,
        std::uint64_t inactive, std::uint64_t speculative, std::uint64_t internalPages, std::uint64_t purgeable,
        std::uint64_t wired, std::uint64_t compressor, LocalMemoryPressure pressure);

    friend bool operator==(const LocalHostMemorySnapshot&, const LocalHostMemorySnapshot&) = default;
};

// The decision of one host check, with the figures it rests on.
struct LocalHostMemoryAdmission {
    // Absent when there was no reading, or its capture time was not a finite number.
    std::optional<LocalHostMemorySnapshot> snapshot;
    std::uint64_t protectedHeadroomBytes = 0;
    // Absent: the caller could not total its promised bytes without overflow.
    std::optional<std::uint64_t> pendingUnobservedBytes;
    std::uint64_t requiredBytes = 0;
    // What the host leaves after headroom and pending bytes; 0 unless the final step was reached.
    std::uint64_t availableForIncrementalAllocationBytes = 0;
    std::optional<LocalMemoryReasonCode> rejectionReason;

    bool isAdmitted() const { return !rejectionReason.has_value(); }

    friend bool operator==(const LocalHostMemoryAdmission&, const LocalHostMemoryAdmission&) = default;
};

// The ledger's answer for a request that runs in a worker process. `hostAdmission` is absent when
// the ledger decided before the host check or has no sampler.
struct LocalExternalRequestMemoryAdmission {
    bool isAdmitted = false;
    std::optional<LocalHostMemoryAdmission> hostAdmission;

    friend bool operator==(const LocalExternalRequestMemoryAdmission&,
                           const LocalExternalRequestMemoryAdmission&) = default;
};

namespace LocalHostMemoryAdmissionPolicy {

// A reading older than this (seconds) is never used for a decision; exactly this old passes.
inline constexpr double maximumSnapshotAge = 2.0;

// Checks, first match wins: no or unusable snapshot → hostMemoryUnavailable; age below 0 or above
// maximumSnapshotAge → staleHostMemorySnapshot; pressure other than normal →
// pressureBlocksNewWork; absent pending bytes → arithmeticOverflow; available < headroom +
// pending + required → insufficientHostMemory. Computed without overflow.
LocalHostMemoryAdmission evaluate(const std::optional<LocalHostMemorySnapshot>& snapshot, double nowUptime,
                                  std::uint64_t requiredBytes, std::optional<std::uint64_t> pendingUnobservedBytes,
                                  std::uint64_t protectedHeadroomBytes);

}  // namespace LocalHostMemoryAdmissionPolicy

JSON toJSON(const LocalHostMemorySnapshot& value);
void fromJSON(const JSON& json, LocalHostMemorySnapshot& out);
JSON toJSON(const LocalHostMemoryAdmission& value);
void fromJSON(const JSON& json, LocalHostMemoryAdmission& out);

}  // namespace korvel

template <>
struct std::hash<korvel::LocalHostMemorySnapshot> {
    std::size_t operator()(const korvel::LocalHostMemorySnapshot& value) const noexcept;
};
template <>
struct std::hash<korvel::LocalHostMemoryAdmission> {
    std::size_t operator()(const korvel::LocalHostMemoryAdmission& value) const noexcept;
};
