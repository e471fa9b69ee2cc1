#pragma once

// The machine's memory as the Local Models pane shows it: physical memory and the memory
// currently available, in bytes. Any thread.

#include <cstdint>
#include <functional>
#include <optional>

#include "KORVELCore/Memory/LocalHostMemorySampler.h"

namespace korvel {

struct SystemMemorySnapshot {
    std::uint64_t physicalBytes = 0;
    std::uint64_t availableBytes = 0;

    // A live reading: physical and available memory as the host memory sampler computes them
    // (MemTotal and MemAvailable, within this process's memory cgroup) but without its failure
    // log line, since the pane polls. When the sampler fails, physical memory is MemTotal (within
    // the cgroup) or, when /proc/meminfo cannot be read either, the page count times the page
    // size from sysconf; available memory is then 0. Available never exceeds physical.
    static SystemMemorySnapshot current();
    // The same from `sources`; `systemPhysicalBytes` stands for the sysconf figure (none when it
    // cannot be read).
    static SystemMemorySnapshot read(const LocalHostMemorySources& sources,
                                     const std::function<std::optional<std::uint64_t>()>& systemPhysicalBytes);

    friend bool operator==(const SystemMemorySnapshot&, const SystemMemorySnapshot&) = default;
};

}  // namespace korvel
