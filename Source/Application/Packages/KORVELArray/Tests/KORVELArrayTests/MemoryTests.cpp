#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvel::mx
