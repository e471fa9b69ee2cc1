/*
 * Hands out aligned heap blocks from one process-wide pool and keeps freed blocks for reuse. The
 * free functions at the end forward to that pool, whose counters and containers share one mutex. A
 * request is rounded up, looked up in the cache, checked against the memory limit and then taken
 * from the heap. A released block moves from the active count to the cache, or back to the heap if
 * it is larger than the cache limit.
 */
#include "KORVELArray/Memory.h"

#include <cstdlib>
#include <list>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <map>
#include <mutex>
#include <unistd.h>

#include "KORVELArray/ArrayError.h"

namespace korvel::mx {

namespace {

constexpr std::size_t alignment = 64;

std::size_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell a value; SIZE_MAX then acts as no limit.
    if (pages <= 0 || pageSize <= 0) return SIZE_MAX;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

// Buffers are kept by their rounded size; a request reuses a cached buffer of at least its size
// and at most a quarter larger, so the cache never hands out much more than was asked for.
class Pool {
public:
    Pool() : memoryLimit_(physicalMemory()), cacheLimit_(memoryLimit_) {}
    ~Pool() { releaseCached(SIZE_MAX); }

    allocator::Buffer allocate(std::size_t bytes) {
        if (bytes == 0) return {};
        const std::size_t size = rounded(bytes);
        std::unique_lock lock(mutex_);
        std::size_t blockSize = 0;
        if (void* reused = takeCached(size, blockSize)) return {reused, blockSize};
        // Subtracting from the limit avoids overflow in the sum, and the first test keeps the
        // subtraction from wrapping. With a limit of 1024, 640 active, 256 cached and a request of
        // 256, 896 exceeds 768, so the cache is dropped; 640 does not, so the request goes ahead.
        if (size > memoryLimit_ || active_ + cache_ > memoryLimit_ - size) {
            releaseCached(SIZE_MAX);
            if (size > memoryLimit_ || active_ > memoryLimit_ - size) {
                throw MemoryLimitError(bytes, active_, memoryLimit_, false);
            }
        }
        void* pointer = std::aligned_alloc(alignment, size);
        // Cached blocks still occupy the heap, so they are freed before a second try. The counters
        // change after a block was obtained, so a throw leaves active_ as it was.
        if (pointer == nullptr) {
            releaseCached(SIZE_MAX);
            pointer = std::aligned_alloc(alignment, size);
            if (pointer == nullptr) throw MemoryLimitError(bytes, active_, memoryLimit_, true);
        }
        active_ += size;
        if (active_ > peak_) peak_ = active_;
        return {pointer, size};
    }

    void release(allocator::Buffer buffer) {
        if (buffer.pointer == nullptr) return;
        void* pointer = buffer.pointer;
        const std::size_t size = buffer.size;
        std::unique_lock lock(mutex_);
        active_ -= size;
        // Such a block would not fit even in an empty cache, so nothing is evicted for it.
        if (size > cacheLimit_) {
            std::free(pointer);
            return;
        }
        if (cache_ + size > cacheLimit_) releaseCached(cache_ + size - cacheLimit_);
        order_.push_back(Block{pointer, size});
        bySize_.emplace(size, std::prev(order_.end()));
        cache_ += size;
    }

    std::size_t active() { std::unique_lock lock(mutex_); return active_; }
    std::size_t cache() { std::unique_lock lock(mutex_); return cache_; }
    std::size_t peak() { std::unique_lock lock(mutex_); return peak_; }
    void resetPeak() { std::unique_lock lock(mutex_); peak_ = active_; }
    std::size_t memoryLimit() { std::unique_lock lock(mutex_); return memoryLimit_; }
    std::size_t cacheLimit() { std::unique_lock lock(mutex_); return cacheLimit_; }

    // Lowering the limit frees nothing by itself; later allocations and reuse are checked against
    // it.
    std::size_t setMemoryLimit(std::size_t limit) {
        std::unique_lock lock(mutex_);
        const std::size_t previous = memoryLimit_;
        memoryLimit_ = limit;
        return previous;
    }

    std::size_t setCacheLimit(std::size_t limit) {
        std::unique_lock lock(mutex_);
        const std::size_t previous = cacheLimit_;
        cacheLimit_ = limit;
        if (cache_ > cacheLimit_) releaseCached(cache_ - cacheLimit_);
        return previous;
    }

    void clear() {
        {
            // The lock ends before the trim, so other threads can use the pool meanwhile.
            std::unique_lock lock(mutex_);
            releaseCached(SIZE_MAX);
        }
#if defined(__GLIBC__)
        // glibc keeps freed blocks in its heaps (after a large block was freed it stops mapping
        // blocks of a few MiB separately), so their pages would stay resident without a trim.
        malloc_trim(0);
#endif
    }

private:
    struct Block {
        void* pointer;
        std::size_t size;
    };

    // Rounds up to a multiple of the alignment: 100 becomes 163 / 64 * 64 = 128, and 64 stays 64.
    static std::size_t rounded(std::size_t bytes) {
        if (bytes > SIZE_MAX - alignment) throw MemoryLimitError(bytes, 0, 0, true);
        return (bytes + alignment - 1) / alignment * alignment;
    }

    // The caller must hold mutex_. The smallest sufficient block is considered: for 1024 bytes it
    // may have up to 1280, while for 192 the bound is 240, so just an exact match will do. The
    // whole block size, not the request, moves from cache_ to active_.
    void* takeCached(std::size_t size, std::size_t& blockSize) {
        auto found = bySize_.lower_bound(size);
        if (found == bySize_.end() || found->first > size + size / 4) return nullptr;
        // A limit lowered since the buffer was cached still applies to reuse.
        if (found->first > memoryLimit_ || active_ > memoryLimit_ - found->first) return nullptr;
        const Block block = *found->second;
        order_.erase(found->second);
        bySize_.erase(found);
        cache_ -= block.size;
        active_ += block.size;
        if (active_ > peak_) peak_ = active_;
        blockSize = block.size;
        return block.pointer;
    }

    // Frees the oldest cached buffers until at least `bytes` were released or the cache is empty.
    void releaseCached(std::size_t bytes) {
        std::size_t released = 0;
        while (released < bytes && !order_.empty()) {
            const Block block = order_.front();
            // Blocks may share a size, so the index entry is recognised by its list iterator. It
            // must go before pop_front invalidates that iterator.
            auto range = bySize_.equal_range(block.size);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == order_.begin()) {
                    bySize_.erase(it);
                    break;
                }
            }
            order_.pop_front();
            std::free(block.pointer);
            cache_ -= block.size;
            released += block.size;
        }
    }

    std::mutex mutex_;
    std::size_t active_ = 0;
    std::size_t cache_ = 0;
    std::size_t peak_ = 0;
    // Must stay declared before cacheLimit_, whose initializer reads it.
    std::size_t memoryLimit_;
    std::size_t cacheLimit_;
    // Oldest release first. bySize_ holds iterators into this list, so both must gain and lose a
    // block together.
    std::list<Block> order_;
    std::multimap<std::size_t, std::list<Block>::iterator> bySize_;
};

Pool& pool() {
    // Never destroyed: arrays held in static storage may free their buffers after main returns.
    static Pool* instance = new Pool();
    return *instance;
}

}  // namespace

std::size_t get_active_memory() { return pool().active(); }
std::size_t get_cache_memory() { return pool().cache(); }
std::size_t get_peak_memory() { return pool().peak(); }
void reset_peak_memory() { pool().resetPeak(); }
std::size_t set_memory_limit(std::size_t limit) { return pool().setMemoryLimit(limit); }
std::size_t get_memory_limit() { return pool().memoryLimit(); }
std::size_t set_cache_limit(std::size_t limit) { return pool().setCacheLimit(limit); }
std::size_t get_cache_limit() { return pool().cacheLimit(); }
void clear_cache() { pool().clear(); }

namespace allocator {

Buffer malloc(std::size_t bytes) { return pool().allocate(bytes); }
void free(Buffer buffer) { pool().release(buffer); }

}  // namespace allocator

}  // namespace korvel::mx
