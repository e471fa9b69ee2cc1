#pragma once

// Reading the kernel's memory figures: /proc/meminfo, the memory cgroup of this process (found
// through /proc/self/mountinfo and /proc/self/cgroup, v2 where its mount carries the memory
// controller, else v1; hybrids with both mounts exist) and memory pressure stall information
// (/proc/pressure/memory).
//
// Every path is read below `root`: "/" on a live system, a fixture folder in tests. Mount points
// found in mountinfo are re-rooted under it too. Functions are stateless and safe on any thread;
// failures come back as an errno value, never as an exception.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELPlatform/Result.h"

namespace korvel {

// Reads a whole small file (proc and sysfs files report size 0, so it reads until EOF). The error
// is the errno of the failing open or read.
Result<std::string, int> readKernelFile(const std::filesystem::path& path);

// The figures of /proc/meminfo that matter here, in KiB as the kernel writes them.
struct MemInfo {
    std::optional<std::uint64_t> memTotalKiB;
    std::optional<std::uint64_t> memAvailableKiB;  // missing on kernels before 3.14
    std::uint32_t fieldCount = 0;                  // "Key: value" lines read
};
MemInfo parseMemInfo(std::string_view text);
Result<MemInfo, int> readMemInfo(const std::filesystem::path& root);

// The value of the first "Key:   123 kB" line of a meminfo-style file (/proc/<pid>/status too),
// in KiB; absent when the key is missing or its value is not a whole number.
std::optional<std::uint64_t> kibibyteField(std::string_view text, std::string_view key);

enum class CgroupMemoryVersion { v1, v2 };

// Where this process's memory cgroup lives, both paths already below `root`.
struct CgroupMemoryController {
    CgroupMemoryVersion version = CgroupMemoryVersion::v2;
    std::filesystem::path mountPoint;  // the hierarchy's mount; the walk upwards stops here
    std::filesystem::path directory;   // this process's cgroup
};

// v2 when a cgroup2 mount lists "memory" in its cgroup.controllers, else the v1 mount carrying
// the memory controller, else nothing (no cgroup limits the process).
std::optional<CgroupMemoryController> findCgroupMemoryController(const std::filesystem::path& root);

// The tightest memory limit on this process's cgroup. For v2 every level from the cgroup up to
// the mount counts (memory.max and memory.high, "max" meaning none); for v1 the kernel's own
// hierarchical_memory_limit. `headroomBytes` is what the limiting level still allows:
// limit − usage + inactive file cache, floored at 0, the smallest over limited levels.
struct CgroupMemoryLimit {
    std::optional<std::uint64_t> limitBytes;    // absent: no level sets a limit
    std::optional<std::uint64_t> headroomBytes; // absent exactly when limitBytes is
};
// `includeUsage` false reads only the limits (headroomBytes stays absent).
Result<CgroupMemoryLimit, int> readCgroupMemoryLimit(const CgroupMemoryController& controller, bool includeUsage);

// v1 writes "no limit" as the page-counter maximum times the page size, just below 2^63; any
// value at or above this counts as no limit, whatever the page size (up to 1 MiB pages).
inline constexpr std::uint64_t cgroupV1UnlimitedThreshold = 0x7FFFFFFFFFF00000ULL;

// The 10-second averages of /proc/pressure/memory, in percent of wall time.
struct PressureStall {
    double someAvg10 = 0;
    double fullAvg10 = 0;  // 0 when the kernel writes no "full" line
};
// Needs a "some" line with avg10; a "full" line is optional.
std::optional<PressureStall> parsePressureStall(std::string_view text);

struct PressureStallReading {
    enum class Status { ok, missing, unreadable, malformed };
    Status status = Status::missing;
    PressureStall stall;
    int errorNumber = 0;          // unreadable
    std::int64_t byteCount = -1;  // bytes read, when the file could be read
};
// A missing file (no PSI in the kernel, or disabled) reads as `missing`, not as a failure.
PressureStallReading readPressureStall(const std::filesystem::path& root);

std::filesystem::path pressureStallPath(const std::filesystem::path& root);

}  // namespace korvel
