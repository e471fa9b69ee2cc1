/*
 * Reads the array library's memory counters and writes them as single notice lines, either around
 * a cache clear or beside a pair of limits.
 */
#include "KORVELRuntimeEngine/MLXMemoryLog.h"

#include <string>

#include "KORVELArray/Memory.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"

namespace korvel::runtime::MLXMemoryLog {

namespace {

// The figures are byte counts of live buffers, far below 2^63; they print as signed decimals.
std::string signedDecimal(std::size_t bytes) { return std::to_string(static_cast<std::int64_t>(bytes)); }

}  // namespace

Logger allocatorLogger() {
    return Logger(std::string(KORVELStoragePaths::baseBundleIdentifier) + std::string(KORVELStoragePaths::runtimeServiceSuffix),
                  "MLXAllocator");
}

// Each figure comes from its own call, so allocations on other threads can shift the numbers
// between readings. Clearing the cache releases only buffers kept for reuse; memory still in
// active use is not its target.
void reclaimCache(const Logger& logger, std::string_view reason) {
    const std::size_t activeBefore = mx::get_active_memory();
    const std::size_t cacheBefore = mx::get_cache_memory();
    mx::clear_cache();
    const std::size_t activeAfter = mx::get_active_memory();
    const std::size_t cacheAfter = mx::get_cache_memory();
    // The peak is not reset here, so it can reflect use from long before this reclaim.
    const std::size_t peak = mx::get_peak_memory();
    logger.notice("MLX cache reclaim " + std::string(reason) + ": activeBefore=" + signedDecimal(activeBefore) +
                  " cacheBefore=" + signedDecimal(cacheBefore) + " activeAfter=" + signedDecimal(activeAfter) +
                  " cacheAfter=" + signedDecimal(cacheAfter) + " peak=" + signedDecimal(peak));
}

// The limits are printed as the caller passes them and are not read back from the library, so the
// caller must hand over the values it really applied.
void logMemorySnapshot(const Logger& logger, std::string_view reason, std::uint64_t memoryLimitBytes,
                       std::uint64_t cacheLimitBytes) {
    logger.notice("MLX allocator " + std::string(reason) + ": memoryLimit=" + std::to_string(memoryLimitBytes) +
                  " cacheLimit=" + std::to_string(cacheLimitBytes) + " active=" + signedDecimal(mx::get_active_memory()) +
                  " cache=" + signedDecimal(mx::get_cache_memory()) + " peak=" + signedDecimal(mx::get_peak_memory()));
}

}  // namespace korvel::runtime::MLXMemoryLog
