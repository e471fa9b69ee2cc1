#pragma once

// One live reading of the machine's memory: physical memory, available memory and pressure,
// as a LocalHostMemorySnapshot. Stateless: every call reads the system afresh, from any thread.
// A failed reading names its failing step and writes exactly one error line; a success writes
// none.
//
// On Linux the figures come from /proc/meminfo, this process's memory cgroup and
// /proc/pressure/memory (see LinuxMemoryFiles.h): physical = min(MemTotal, cgroup limit);
// available = min(MemAvailable, limit − usage + inactive file cache), floored at 0; the pressure
// from LocalMemoryPressureClassifier. The page accounting of LocalHostMemorySnapshot is not used
// here: it ignores the page cache and would refuse loads the kernel can serve.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"
#include "KORVELPlatform/LinuxMemoryFiles.h"

namespace korvel {

struct LocalHostMemorySamplingFailure {
    // The failing step. The names follow the steps of a page-statistics reading; on Linux each
    // stands for one cause:
    //   physicalMemory   /proc/meminfo cannot be read, or has no or a zero MemTotal
    //   pressureQuery    /proc/pressure/memory exists but cannot be read
    //                    (status −1, errno, returnedBytes −1)
    //   pressureSize     the pressure file has no readable "some … avg10=" line
    //                    (returnedBytes = bytes read)
    //   pressureValue    an avg10 figure outside 0…100 percent (pressure = the figure, truncated)
    //   pageSizeQuery    sysconf(_SC_PAGESIZE) fails (status = its result)
    //   pageSizeValue    the page size is 0 or not a power of two
    //   statisticsLayout never produced
    //   statisticsQuery  the memory cgroup's limit, usage or stat file cannot be read
    //                    (status = errno; returnedCount = meminfo fields read)
    //   statisticsCount  /proc/meminfo has no MemAvailable line (kernels before 3.14)
    //   pageAccounting   the figures do not add up: a KiB figure overflows 64 bits in bytes, the
    //                    effective physical memory is 0, or available exceeds physical
    // A missing pressure file is not a failure: the level then follows available memory alone.
    enum class Stage {
        physicalMemory,
        pressureQuery,
        pressureSize,
        pressureValue,
        pageSizeQuery,
        pageSizeValue,
        statisticsLayout,
        statisticsQuery,
        statisticsCount,
        pageAccounting,
    };

    Stage stage = Stage::physicalMemory;
    std::optional<std::int32_t> systemStatus;
    std::optional<std::int32_t> errorNumber;
    std::optional<std::int64_t> returnedByteCount;
    std::optional<std::int32_t> rawPressure;
    std::optional<std::uint32_t> returnedCount;
    std::optional<std::uint32_t> requiredCount;
    std::optional<std::uint32_t> bufferCapacityCount;

    // "stage=<raw>" then each present field as label=value, joined by single spaces.
    std::string diagnosticSummary() const;

    friend bool operator==(const LocalHostMemorySamplingFailure&, const LocalHostMemorySamplingFailure&) = default;
};

template <>
struct EnumCoding<LocalHostMemorySamplingFailure::Stage> {
    using Stage = LocalHostMemorySamplingFailure::Stage;
    static constexpr std::array<std::pair<Stage, std::string_view>, 10> cases{{
        {Stage::physicalMemory, "physicalMemory"},
        {Stage::pressureQuery, "pressureQuery"},
        {Stage::pressureSize, "pressureSize"},
        {Stage::pressureValue, "pressureValue"},
        {Stage::pageSizeQuery, "pageSizeQuery"},
        {Stage::pageSizeValue, "pageSizeValue"},
        {Stage::statisticsLayout, "statisticsLayout"},
        {Stage::statisticsQuery, "statisticsQuery"},
        {Stage::statisticsCount, "statisticsCount"},
        {Stage::pageAccounting, "pageAccounting"},
    }};
};

JSON toJSON(const LocalHostMemorySamplingFailure& value);
void fromJSON(const JSON& json, LocalHostMemorySamplingFailure& out);

// Not encoded. `snapshot` is present exactly when `failure` is absent.
struct LocalHostMemorySamplingResult {
    std::optional<LocalHostMemorySnapshot> snapshot;
    std::optional<LocalHostMemorySamplingFailure> failure;
    // Fields read from /proc/meminfo; absent when the reading ended before the statistics step.
    std::optional<std::uint32_t> statisticsReturnedCount;
    std::uint32_t statisticsBufferCapacityCount = 104;
    std::optional<std::uint32_t> requiredStatisticsCount = 36;

    friend bool operator==(const LocalHostMemorySamplingResult&, const LocalHostMemorySamplingResult&) = default;
};

// Where a reading comes from. Tests point `fileRoot` at a fixture folder and replace the clock,
// the page size and the log.
struct LocalHostMemorySources {
    std::filesystem::path fileRoot = "/";
    std::function<double()> uptime;                    // seconds of system uptime
    std::function<long()> pageSize;                    // bytes, or −1 when the query fails
    std::function<void(std::string_view)> logError;    // one line per failed capture

    // The running system: "/", systemUptime, sysconf, and the program's error log.
    static LocalHostMemorySources live();
};

namespace LocalHostMemorySampler {

inline constexpr std::uint32_t statisticsBufferCapacityCount = 104;
inline constexpr std::optional<std::uint32_t> requiredStatisticsCount = 36;
// The log category of the failure line.
inline constexpr std::string_view logCategory = "HostMemorySampler";

// Reads the system; on failure logs "System memory reading unavailable: <diagnosticSummary>".
// Never throws.
LocalHostMemorySamplingResult captureWithDiagnostics();
LocalHostMemorySamplingResult captureWithDiagnostics(const LocalHostMemorySources& sources);
// The snapshot of captureWithDiagnostics().
std::optional<LocalHostMemorySnapshot> capture();

// The same reading without the log line, for callers that poll (the pressure monitor).
LocalHostMemorySamplingResult captureQuietly(const LocalHostMemorySources& sources);

// The result of a reading whose files were already read, for readers that keep them open:
// meminfo, the pressure file, the page size and the cgroup's limits (nothing when no memory
// cgroup applies). Failures are judged in the order of the capture steps.
LocalHostMemorySamplingResult sampleFromReadings(double uptime, const Result<MemInfo, int>& memInfo,
                                                 const PressureStallReading& pressureFile, long pageSize,
                                                 const std::optional<Result<CgroupMemoryLimit, int>>& cgroupLimit);
// Writes the failure line of captureWithDiagnostics when `result` failed.
void logFailure(const LocalHostMemorySources& sources, const LocalHostMemorySamplingResult& result);

}  // namespace LocalHostMemorySampler

// The machine's physical memory as every caller should see it: MemTotal, capped by this
// process's cgroup memory limit. Nothing when meminfo or a present cgroup limit cannot be read.
std::optional<std::uint64_t> physicalMemoryBytes(const std::filesystem::path& fileRoot = "/");

}  // namespace korvel

template <>
struct std::hash<korvel::LocalHostMemorySamplingFailure> {
    std::size_t operator()(const korvel::LocalHostMemorySamplingFailure& value) const noexcept;
};
