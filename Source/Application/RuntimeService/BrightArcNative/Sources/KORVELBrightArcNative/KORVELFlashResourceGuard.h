#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "KORVELBrightArcNative/KORVELFlashCancellation.h"
#include "KORVELBrightArcNative/KORVELFlashThermalState.h"
#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/LinuxMemoryFiles.h"

namespace korvel::brightarc {

// The gate every BrightArc allocation that can be large passes first. `require` returns when
// `incrementalBytes` more bytes may be allocated and throws otherwise, in this order: the task's
// cancellation (CancellationError), a serious or critical thermal state ("thermal_pressure"), the
// host memory admission with the 4 GiB protected reserve ("host_memory_unavailable"), and the
// array library's memory limit against its active memory and the process footprint
// ("worker_allocation_limit"); the errors are KORVELFlashError. With 0 bytes it is a safety point
// between steps. It changes nothing and allocates nothing on the array library.
//
// Stateless; any thread. The live sources keep their kernel files open for the process's life, so
// a call costs the reads themselves (it runs before and after every layer of every pass).
struct KORVELFlashResourceGuard {
    // Where the four checks take their readings. Each reader is called only when its check runs.
    struct Sources {
        std::function<KORVELFlashThermalState()> thermalState;
        // One host sample (nothing when sampling failed) and the uptime to judge its age by.
        std::function<std::optional<LocalHostMemorySnapshot>()> hostSnapshot;
        std::function<double()> uptime;
        // The array library's memory limit and active memory, in bytes.
        std::function<std::uint64_t()> memoryLimit;
        std::function<std::uint64_t()> activeMemory;
        // The process footprint in bytes; nothing when it cannot be read.
        std::function<std::optional<std::uint64_t>()> footprint;

        // The running process: its thermal zones, the host memory reader, the array library's
        // counters and /proc/self/status. Made on first use, shared for the process's life.
        static const Sources& live();
    };

    static constexpr std::uint64_t protectedHeadroomBytes = 4294967296;

    static void require(std::uint64_t incrementalBytes, const std::stop_token& stop);
    static void require(std::uint64_t incrementalBytes, const std::stop_token& stop, const Sources& sources);

    // The safety check between steps: the request's flag (read under its lock; set →
    // CancellationError), then the task's cancellation, then `require(0)`.
    static void check(const KORVELFlashCancellation* cancellation, const std::stop_token& stop);
    static void check(const KORVELFlashCancellation* cancellation, const std::stop_token& stop, const Sources& sources);

    // `require` with the live sources as an allocation hook for the grammar, media and images.
    static BeforeAllocation allocationHook(std::stop_token stop);
};

// The process footprint as the guard counts it: RssAnon + RssShmem of proc/self/status below
// `root`, the file opened once and read again per call. Nothing when either field is missing or
// the sum does not fit. Safe on any thread.
class KORVELFlashFootprintReader final {
public:
    explicit KORVELFlashFootprintReader(const std::filesystem::path& root = "/");
    std::optional<std::uint64_t> footprintBytes();
    const OpenKernelFile& file() const { return status_; }

private:
    std::mutex mutex_;
    OpenKernelFile status_;
};

}  // namespace korvel::brightarc
