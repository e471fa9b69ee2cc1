#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/ThreadPool.h"

#include "ArrayTestSupport.h"

namespace korvel::mx {
namespace {

constexpr std::size_t MiB = 1 << 20;

// Each test runs in its own process, but leaves the limits as it found them for readers.
class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousMemoryLimit_ = get_memory_limit();
        previousCacheLimit_ = get_cache_limit();
        clear_cache();
    }
    void TearDown() override {
        set_memory_limit(previousMemoryLimit_);
        set_cache_limit(previousCacheLimit_);
        clear_cache();
    }

private:
    std::size_t previousMemoryLimit_ = 0;
    std::size_t previousCacheLimit_ = 0;
};

TEST_F(MemoryTest, FreedBuffersStayCachedWithinTheCacheLimit) {
    set_cache_limit(256 * MiB);
    const std::size_t activeBefore = get_active_memory();
    {
        const Array a = Array::empty({10 * static_cast<std::int64_t>(MiB)}, uint8);
        EXPECT_EQ(get_active_memory(), activeBefore + 10 * MiB);
        EXPECT_EQ(get_cache_memory(), 0u);
    }
    EXPECT_EQ(get_active_memory(), activeBefore);
    EXPECT_EQ(get_cache_memory(), 10485760u);
    {
        // The cached buffer is reused for a request of the same size.
        const Array b = Array::empty({10 * static_cast<std::int64_t>(MiB)}, uint8);
        EXPECT_EQ(get_cache_memory(), 0u);
    }
    clear_cache();
    EXPECT_EQ(get_cache_memory(), 0u);
}

TEST_F(MemoryTest, CacheLimitZeroReturnsBuffersAtOnceAndLoweringTrims) {
    set_cache_limit(0);
    { const Array a = zeros({static_cast<std::int64_t>(MiB)}, float32); }
    EXPECT_EQ(get_cache_memory(), 0u);

    set_cache_limit(64 * MiB);
    { const Array a = zeros({static_cast<std::int64_t>(4 * MiB)}, uint8); }
    { const Array b = zeros({static_cast<std::int64_t>(8 * MiB)}, uint8); }
    EXPECT_EQ(get_cache_memory(), 12 * MiB);
    EXPECT_EQ(set_cache_limit(9 * MiB), 64 * MiB);
    EXPECT_LE(get_cache_memory(), 9 * MiB);  // the oldest buffer went first
    EXPECT_EQ(get_cache_memory(), 8 * MiB);
}

// Resident bytes of this process (VmRSS).
std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    }
    return 0;
}

// The address sanitizer holds freed memory in its quarantine, and the C library's heap is not
// the one in use.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

TEST_F(MemoryTest, ClearingTheCacheGivesThePagesBackToTheSystem) {
    if (addressSanitizer) GTEST_SKIP() << "the address sanitizer keeps freed memory";
    // A large freed block makes the C library serve later blocks of a few MiB from its heap
    // instead of mapping them; small blocks allocated between them keep the heap from shrinking
    // at its end, so only an explicit trim hands their pages back.
    { const Array large = zeros({4 * static_cast<std::int64_t>(MiB)}); }
    clear_cache();
    std::vector<Array> blocks;
    std::vector<Array> pins;
    for (int i = 0; i < 48; ++i) {
        blocks.push_back(full({static_cast<std::int64_t>(MiB)}, 1.0f));
        pins.push_back(zeros({16}));
    }
    const std::size_t held = residentBytes();
    blocks.clear();
    clear_cache();
    EXPECT_EQ(get_cache_memory(), 0u);
    EXPECT_LT(residentBytes() + 96 * MiB, held) << "the freed 192 MiB stayed resident";
}

TEST_F(MemoryTest, PeakNeverDecreasesUntilReset) {
    reset_peak_memory();
    const std::size_t start = get_peak_memory();
    std::size_t last = start;
    for (int round = 0; round < 3; ++round) {
        { const Array a = zeros({static_cast<std::int64_t>((round + 1) * MiB)}, uint8); }
        EXPECT_GE(get_peak_memory(), last);
        last = get_peak_memory();
    }
    EXPECT_GE(last, start + 3 * MiB);
    reset_peak_memory();
    EXPECT_EQ(get_peak_memory(), get_active_memory());
}

TEST_F(MemoryTest, AnAllocationAboveTheLimitThrowsAndTheProcessGoesOn) {
    set_cache_limit(64 * MiB);
    { const Array cached = zeros({static_cast<std::int64_t>(10 * MiB)}, uint8); }
    ASSERT_EQ(get_cache_memory(), 10 * MiB);
    const std::size_t active = get_active_memory();
    set_memory_limit(active + 16 * MiB);

    // Fits only once the cache is dropped: the cache goes, the allocation succeeds.
    {
        const Array fits = zeros({static_cast<std::int64_t>(12 * MiB)}, uint8);
        EXPECT_EQ(get_cache_memory(), 0u);
    }
    const std::size_t activeBefore = get_active_memory();
    try {
        const Array tooLarge = zeros({static_cast<std::int64_t>(32 * MiB)}, uint8);
        FAIL() << "the allocation should have been refused";
    } catch (const MemoryLimitError& error) {
        EXPECT_EQ(error.requestedBytes(), 32 * MiB);
        EXPECT_EQ(error.limitBytes(), active + 16 * MiB);
        EXPECT_NE(error.description().find("memory limit"), std::string::npos);
    }
    EXPECT_EQ(get_active_memory(), activeBefore);
    // An operation whose output would not fit fails the same way, and smaller work still runs.
    const Array small = ones({static_cast<std::int64_t>(MiB)}, float32);
    EXPECT_THROW(tile(small, {40}), MemoryLimitError);
    EXPECT_EQ(sum(small).item<std::int64_t>(), static_cast<std::int64_t>(MiB));
    EXPECT_EQ(set_memory_limit(SIZE_MAX), active + 16 * MiB);

    // A cached buffer is not handed out again past a limit lowered after it was cached.
    { const Array cached = zeros({static_cast<std::int64_t>(8 * MiB)}, uint8); }
    ASSERT_GE(get_cache_memory(), 8 * MiB);
    set_memory_limit(get_active_memory() + 4 * MiB);
    EXPECT_THROW(zeros({static_cast<std::int64_t>(8 * MiB)}, uint8), MemoryLimitError);
    EXPECT_EQ(get_cache_memory(), 0u);
}

TEST(ThreadPoolTest, EveryIndexRunsOnceAlsoWhenNestedOrConcurrent) {
    ThreadPool pool(4);
    std::vector<std::atomic<int>> hits(10000);
    pool.parallelFor(10000, 100, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            // A nested call runs inline instead of waiting for the busy pool.
            pool.parallelFor(1, 1, [&](std::int64_t, std::int64_t) { hits[static_cast<std::size_t>(i)]++; });
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            pool.parallelFor(10000, 10, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
            });
        });
    }
    for (auto& caller : callers) caller.join();
    for (const auto& hit : hits) ASSERT_EQ(hit.load(), 4);

    // A range that throws reaches the caller once every range is done, and the pool stays usable.
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.parallelFor(1000, 10, [&](std::int64_t begin, std::int64_t) {
        if (begin == 0) throw std::runtime_error("range failed");
        finished++;
    }), std::runtime_error);
    EXPECT_EQ(finished.load(), 3);
    std::atomic<std::int64_t> total{0};
    pool.parallelFor(100, 1, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
    EXPECT_EQ(total.load(), 100);
}

TEST(ThreadPoolTest, ChunksCoverEveryIndexOnceWhetherWorkersPollOrSleep) {
    ThreadPool pool(4);
    for (const std::int64_t count : {1, 7, 1000, 1001}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        std::atomic<int> ranges{0};
        std::atomic<std::int64_t> longest{0};
        // Back-to-back calls meet workers still polling; the pauses outlast the polling, so
        // later calls have to wake them.
        for (int call = 0; call < 40; ++call) {
            if (call % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pool.parallelForChunks(count, 10, [&](std::int64_t begin, std::int64_t end) {
                ranges++;
                std::int64_t seen = longest.load();
                while (end - begin > seen && !longest.compare_exchange_weak(seen, end - begin)) {
                }
                for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
            });
        }
        // Nested in the pool's two ranges, the call runs inline on the same ranges.
        pool.parallelFor(2, 1, [&](std::int64_t, std::int64_t) {
            pool.parallelForChunks(count, 10, [&](std::int64_t begin, std::int64_t end) {
                ranges++;
                ASSERT_LE(end - begin, 10);
                for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
            });
        });
        for (const auto& hit : hits) ASSERT_EQ(hit.load(), 42);
        EXPECT_EQ(ranges.load(), 42 * ((count + 9) / 10));
        EXPECT_LE(longest.load(), 10);
    }
}

TEST(ThreadPoolTest, ChunkedCallsStayOnTheThreadsTheyAreGiven) {
    ThreadPool pool(4);
    for (const int most : {1, 2, 3}) {
        SCOPED_TRACE(most);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::vector<std::atomic<int>> hits(200);
        // Ranges that take a while, so that every worker polling for the call could join it.
        pool.parallelForChunks(200, 5, [&](std::int64_t begin, std::int64_t end) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }, most);
        for (const auto& hit : hits) ASSERT_EQ(hit.load(), 1);
        EXPECT_LE(threads.size(), static_cast<std::size_t>(most));
        if (most == 1) {
            EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
        }
    }
}

}  // namespace
}  // namespace korvel::mx
