#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace korvel {

// The host memory pressure level, mildest first.
enum class HostMemoryPressure : std::uint8_t { normal, elevated, high, critical, emergency };

// The facts of one host memory sample that admission checks read.
struct HostMemoryReading {
    double capturedAtUptime = 0;  // system uptime, in seconds, when the sample was taken
    std::uint64_t physicalMemoryBytes = 0;
    std::uint64_t availableMemoryBytes = 0;
    HostMemoryPressure pressure = HostMemoryPressure::normal;
};

// Where memory checks take their samples and the current uptime from. Implementations must be
// safe to call from any thread. The process has one default source (below); tests and the
// application's own host sampler replace it.
class HostMemorySampleSource {
public:
    virtual ~HostMemorySampleSource() = default;
    // One fresh sample, or nothing when sampling failed. Never throws.
    virtual std::optional<HostMemoryReading> sample() const = 0;
    // The system uptime now, in seconds, on the clock that `capturedAtUptime` uses.
    virtual double currentUptime() const = 0;
};

// The source that memory checks use when none is given. Until another is installed it reads
// /proc/meminfo (MemTotal, MemAvailable) and the boot-time clock, and reports `normal` pressure,
// since it has no pressure classifier of its own.
std::shared_ptr<const HostMemorySampleSource> defaultHostMemorySampleSource();
void setDefaultHostMemorySampleSource(std::shared_ptr<const HostMemorySampleSource> source);

}  // namespace korvel
