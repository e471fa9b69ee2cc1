#pragma once

#include <cstdint>
#include <memory>

#include "KORVELCore/Memory/HostMemorySampleSource.h"

namespace korvel::test {

// Replaces the process's default host memory source for one scope with a fixed, always fresh
// reading, and restores the host sampler when it ends.
class ScopedHostMemory final {
public:
    ScopedHostMemory(std::uint64_t availableBytes, LocalMemoryPressure pressure, std::uint64_t physicalBytes = 64ull << 30)
        : source_(std::make_shared<Source>()) {
        source_->reading = LocalHostMemorySnapshot{100, physicalBytes, availableBytes, pressure};
        setDefaultHostMemorySampleSource(source_);
    }
    ~ScopedHostMemory() { setDefaultHostMemorySampleSource(nullptr); }
    ScopedHostMemory(const ScopedHostMemory&) = delete;
    ScopedHostMemory& operator=(const ScopedHostMemory&) = delete;

private:
    struct Source final : HostMemorySampleSource {
        LocalHostMemorySnapshot reading;
        std::optional<LocalHostMemorySnapshot> sample() const override { return reading; }
        double currentUptime() const override { return reading.capturedAtUptime; }
    };
    std::shared_ptr<Source> source_;
};

}  // namespace korvel::test
