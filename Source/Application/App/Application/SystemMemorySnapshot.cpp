/*
 * Reads the machine's memory through a chain of sources, each tried only when the one before gave
 * nothing: the host sampler, the physical figure under the file root, then the caller's function.
 * Only the sampler supplies available memory.
 */
#include "Application/SystemMemorySnapshot.h"

#include <unistd.h>

#include <algorithm>

#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace {

std::optional<std::uint64_t> sysconfPhysicalBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::nullopt;
    // 4194304 pages of 4096 bytes give 17179869184 bytes, which is 16 GiB; a product too large for
    // 64 bits is capped instead of wrapping to a small number.
    return saturatingMultiply(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize));
}

}  // namespace

SystemMemorySnapshot SystemMemorySnapshot::read(const LocalHostMemorySources& sources,
                                                const std::function<std::optional<std::uint64_t>()>& systemPhysicalBytes) {
    const LocalHostMemorySamplingResult result = LocalHostMemorySampler::captureQuietly(sources);
    SystemMemorySnapshot snapshot;
    if (result.snapshot) {
        snapshot.physicalBytes = result.snapshot->physicalMemoryBytes;
        snapshot.availableBytes = std::min(result.snapshot->availableMemoryBytes, snapshot.physicalBytes);
        return snapshot;
    }
    std::optional<std::uint64_t> physical = physicalMemoryBytes(sources.fileRoot);
    // An empty function is allowed and simply skipped; physical memory is then 0.
    if (!physical && systemPhysicalBytes) physical = systemPhysicalBytes();
    snapshot.physicalBytes = physical.value_or(0);
    return snapshot;
}

SystemMemorySnapshot SystemMemorySnapshot::current() {
    LocalHostMemorySources sources = LocalHostMemorySources::live();
    sources.logError = [](std::string_view) {};
    return read(sources, sysconfPhysicalBytes);
}

}  // namespace korvel
