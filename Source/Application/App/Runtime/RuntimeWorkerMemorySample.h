#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// One memory reading of the process that serves a runtime client, from /proc/<pid>/status:
// - `residentBytes`: VmRSS, everything resident, file-backed pages included;
// - `physicalFootprintBytes`: RssAnon + RssShmem, the memory the process itself holds resident
//   (its file-backed pages can be dropped and read again);
// - `lifetimeMaximumPhysicalFootprintBytes`: VmHWM, the peak resident size, the closest figure
//   the kernel keeps. It counts file-backed pages too, and it is never reported below the
//   footprint of the same reading.
struct RuntimeWorkerMemorySample {
    std::int32_t processID = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t physicalFootprintBytes = 0;
    std::uint64_t lifetimeMaximumPhysicalFootprintBytes = 0;
    Date sampledAt;

    // A reading taken now; nothing for an identifier below 1 (without looking) and for a process
    // that is gone or has no memory figures (a zombie). Thread-safe.
    static std::optional<RuntimeWorkerMemorySample> current(std::int32_t processID);

    // The reading in the text of a status file; nothing when a figure is missing or too large.
    static std::optional<RuntimeWorkerMemorySample> fromProcessStatus(std::int32_t processID, std::string_view statusText,
                                                                      Date sampledAt);

    friend bool operator==(const RuntimeWorkerMemorySample&, const RuntimeWorkerMemorySample&) = default;
};

}  // namespace korvel
