#pragma once

#include <cstddef>

namespace korvel::mx {

// The process-wide allocator behind every array buffer, with the memory calls of the array
// library. All functions are thread-safe.
//
// Active memory counts the buffers that arrays hold; cache memory counts freed buffers kept for
// reuse; peak memory is the highest active memory since start or the last `reset_peak_memory`.
// An allocation that would take active + cache above the memory limit first drops cached
// buffers; if active + the request still exceeds the limit it throws `MemoryLimitError` and
// allocates nothing. A freed buffer goes to the cache while the cache stays within the cache
// limit (the oldest cached buffers are released to make room); with a cache limit of 0 it is
// returned to the system at once. Arrays viewing mapped files do not count.

std::size_t get_active_memory();
std::size_t get_cache_memory();
std::size_t get_peak_memory();
void reset_peak_memory();

// Returns the previous limit. The default memory limit is the machine's physical memory.
std::size_t set_memory_limit(std::size_t limit);
std::size_t get_memory_limit();

// Returns the previous limit and trims the cache to the new one at once. The default cache
// limit equals the default memory limit.
std::size_t set_cache_limit(std::size_t limit);
std::size_t get_cache_limit();

// Returns every cached buffer to the system, and has the C library give its freed pages back, so
// that what was freed stops counting as resident.
void clear_cache();

namespace allocator {

// A raw buffer for array storage, 64-byte aligned. `size` is the block's real size (the request
// rounded up, or a somewhat larger cached block); `free` needs it back unchanged.
struct Buffer {
    void* pointer = nullptr;
    std::size_t size = 0;
};

// `malloc(0)` returns an empty buffer and counts nothing.
Buffer malloc(std::size_t bytes);
void free(Buffer buffer);

}  // namespace allocator

}  // namespace korvel::mx
