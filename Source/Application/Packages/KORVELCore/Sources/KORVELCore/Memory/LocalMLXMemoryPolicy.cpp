/*
 * Derives the array library's cache and memory limits from the configured budget, with the cache
 * limit also serving as headroom for an idle model.
 */
#include "KORVELCore/Memory/LocalMLXMemoryPolicy.h"

#include <algorithm>

#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::LocalMLXMemoryPolicy {

std::uint64_t cacheLimitBytes(std::uint64_t configuredMaximumBytes) {
    // The two branches meet: 1 GiB / 16 is exactly 64 MiB. The upper cap is reached at 8 GiB.
    if (configuredMaximumBytes < bytesPerGiB) return minimumCacheBytes;
    return std::min(configuredMaximumBytes / 16, maximumCacheBytes);
}

std::optional<std::uint64_t> workerLimitBytes(std::uint64_t modelEnvelopeBytes, std::uint64_t requestReservationBytes,
                                              std::uint64_t transientAllowanceBytes,
                                              std::uint64_t configuredMaximumBytes) {
    // Also guarantees that the final min cannot fall below the 4 GiB floor.
    if (configuredMaximumBytes < minimumWorkerLimitBytes) return std::nullopt;
    const auto resident = checkedAdd(modelEnvelopeBytes, requestReservationBytes);
    if (!resident) return std::nullopt;
    // An idle model keeps room for its array cache instead of a request's working set.
    const std::uint64_t extra =
        requestReservationBytes > 0 ? transientAllowanceBytes : cacheLimitBytes(configuredMaximumBytes);
    const auto total = checkedAdd(*resident, extra);
    if (!total) return std::nullopt;
    // A sum above the configured maximum is capped, not refused. With 16 GiB configured, 6 + 1 + 2
    // GiB gives 9 GiB; an idle 2 GiB model gets 2.5 GiB, raised to 4.
    return std::min(configuredMaximumBytes, std::max(*total, minimumWorkerLimitBytes));
}

std::optional<std::uint64_t> aggregateRequestReservationBytes(std::uint64_t calculatedRequestBytes,
                                                              std::uint64_t transientAllowanceBytes) {
    return checkedAdd(calculatedRequestBytes, transientAllowanceBytes);
}

}  // namespace korvel::LocalMLXMemoryPolicy
