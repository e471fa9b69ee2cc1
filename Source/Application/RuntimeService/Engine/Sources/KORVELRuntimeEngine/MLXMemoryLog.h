#pragma once

#include <cstdint>
#include <string_view>

#include "KORVELPlatform/Logger.h"

namespace korvel::runtime {

// The array library's memory figures as the engine logs them: the cache reclaim with the
// figures before and after, and the limits snapshot. Lines go out at the default level with every
// argument public; no Session content ever appears in them. Any thread.
namespace MLXMemoryLog {

// The "MLXAllocator" channel of the runtime's log subsystem.
Logger allocatorLogger();

// Returns every cached buffer to the system and logs the active and cache memory before and
// after, with the peak read after.
void reclaimCache(const Logger& logger, std::string_view reason);

// Logs the limits just applied beside the current active, cache and peak memory.
void logMemorySnapshot(const Logger& logger, std::string_view reason, std::uint64_t memoryLimitBytes,
                       std::uint64_t cacheLimitBytes);

}  // namespace MLXMemoryLog

}  // namespace korvel::runtime
