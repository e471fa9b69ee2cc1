#pragma once

// Reading the kernel's memory figures: /proc/meminfo, the memory cgroup of this process (found
// through /proc/self/mountinfo and /proc/self/cgroup, v2 where its mount carries the memory
// controller, else v1; hybrids with both mounts exist) and memory pressure stall information
// (/proc/pressure/memory).
//
// Every path is read below `root`: "/" on a live system, a fixture folder in tests. Mount points
// found in mountinfo are re-rooted under it too. Functions are stateless and safe on any thread;
// failures come back as an errno value, never as an exception.

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELPlatform/Result.h"

namespace korvel {

// Reads a whole small file (proc and sysfs files report size 0, so it reads until EOF). The error
// is the errno of the failing open or read.
Result<std::string, int> readKernelFile(const std::filesystem::path& path);

// A kernel file opened once and read again from its start on every `read`, which makes proc and
// sysfs files report afresh: for readers that sample often and should not pay for opening and
// resolving paths each time. A file that could not be opened keeps its errno and reports it on
// every read (ENOENT for a default-constructed one). One object is read by one thread at a time:
// the text lives in a buffer the next read reuses, and once it has grown, reading allocates
// nothing.
class OpenKernelFile final {
public:
    OpenKernelFile() = default;
    explicit OpenKernelFile(std::filesystem::path path);
    ~OpenKernelFile();
    OpenKernelFile(OpenKernelFile&& other) noexcept;
    OpenKernelFile& operator=(OpenKernelFile&& other) noexcept;
    OpenKernelFile(const OpenKernelFile&) = delete;
    OpenKernelFile& operator=(const OpenKernelFile&) = delete;

    // The whole file, valid until the next read, or the errno of the open or of the read.
    Result<std::string_view, int> read();

    bool isOpen() const { return descriptor_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    // Reads asked of this file so far, for callers that report which files a step read.
    std::uint64_t readCount() const { return readCount_; }

    static constexpr std::size_t initialBufferBytes = 16384;

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
    int openError_ = ENOENT;
    std::string buffer_;
    std::uint64_t readCount_ = 0;
};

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

// The files of readCgroupMemoryLimit, opened once when this is made (a file missing then counts as
// missing for good). Reading gives what readCgroupMemoryLimit gives for the same files. Not for
// concurrent use.
class OpenCgroupMemoryFiles final {
public:
    explicit OpenCgroupMemoryFiles(const CgroupMemoryController& controller);
    Result<CgroupMemoryLimit, int> read(bool includeUsage);
    // The files that could be opened.
    std::vector<const OpenKernelFile*> files() const;

private:
    static constexpr std::size_t cgroupFileCount = 5;
    CgroupMemoryVersion version_;
    std::vector<std::array<OpenKernelFile, cgroupFileCount>> levels_;  // innermost level first
};

// The files of one cgroup level, and a source of their texts for the shared limit reading.
enum class CgroupFile { max, high, current, stat, usageInBytes };
using CgroupFileReader = std::function<Result<std::string_view, int>(std::size_t level, CgroupFile file)>;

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
// The same from the file's text or the errno of reading it.
PressureStallReading pressureStallFrom(const Result<std::string_view, int>& text);

std::filesystem::path pressureStallPath(const std::filesystem::path& root);

}  // namespace korvel
