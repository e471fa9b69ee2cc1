#pragma once

#include <memory>
#include <optional>

#include "KORVELCore/Memory/LocalHostMemoryAdmission.h"

namespace korvel {

// Where memory checks take their host samples and the current uptime from. Implementations must
// be safe to call from any thread. The process has one default source, the host memory sampler
// on the system uptime clock; tests replace it.
class HostMemorySampleSource {
public:
    virtual ~HostMemorySampleSource() = default;
    // One fresh sample, or nothing when sampling failed. Never throws.
    virtual std::optional<LocalHostMemorySnapshot> sample() const = 0;
    // The system uptime now, in seconds, on the clock that `capturedAtUptime` uses.
    virtual double currentUptime() const = 0;
};

std::shared_ptr<const HostMemorySampleSource> defaultHostMemorySampleSource();
// Passing nothing restores the host memory sampler.
void setDefaultHostMemorySampleSource(std::shared_ptr<const HostMemorySampleSource> source);

}  // namespace korvel
