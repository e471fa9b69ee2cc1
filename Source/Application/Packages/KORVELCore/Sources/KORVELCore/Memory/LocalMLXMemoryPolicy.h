#pragma once

// The memory limit and array-cache limit the runtime gives its array library for one loaded
// model, and the transient allowance added to a request's calculated reservation. Pure functions.

#include <cstdint>
#include <optional>

namespace korvel::LocalMLXMemoryPolicy {

inline constexpr std::uint64_t bytesPerGiB = 1073741824ULL;
inline constexpr std::uint64_t transientWorkingSetAllowanceBytes = 2 * bytesPerGiB;
inline constexpr std::uint64_t minimumWorkerLimitBytes = 4 * bytesPerGiB;
inline constexpr std::uint64_t maximumCacheBytes = 512ULL * 1048576ULL;
inline constexpr std::uint64_t minimumCacheBytes = 64ULL * 1048576ULL;

// 64 MiB below 1 GiB; otherwise min(configured / 16, 512 MiB).
std::uint64_t cacheLimitBytes(std::uint64_t configuredMaximumBytes);

// min(configured, max(envelope + request + extra, 4 GiB)), where extra is the transient allowance
// while a request is in flight and the cache limit otherwise. Nothing below a 4 GiB configured
// maximum or on overflow.
std::optional<std::uint64_t> workerLimitBytes(std::uint64_t modelEnvelopeBytes, std::uint64_t requestReservationBytes,
                                              std::uint64_t transientAllowanceBytes,
                                              std::uint64_t configuredMaximumBytes);

// calculated + transient, or nothing on overflow.
std::optional<std::uint64_t> aggregateRequestReservationBytes(std::uint64_t calculatedRequestBytes,
                                                              std::uint64_t transientAllowanceBytes);

}  // namespace korvel::LocalMLXMemoryPolicy
