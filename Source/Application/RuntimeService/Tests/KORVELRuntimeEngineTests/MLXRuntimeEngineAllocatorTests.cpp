/*
 * Drives the engine's allocator configuration and its cache-policy leases, then reads the results
 * back from the array library and from the log lines. The memory and cache limits belong to the
 * whole process, not to an engine, so a test relies on a new engine or a configuration call to set
 * them before it compares. An AllocatorLog is opened or cleared at the point from which lines
 * should count. A successful configuration logs two lines, the cache reclaim and then the limits,
 * and the tests index them in that order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "EngineTestSupport.h"
#include "KORVELArray/Memory.h"

namespace korvel::runtime::test {
namespace {

using Case = EngineError::Case;

const std::string nemotron = "CM-NEMOTRON35-30B-A3B-4B";
const std::string brightArc = "CM-QWEN38-BRIGHT-ARC-4B";
const std::string gemma = "CM-GEMMA4-12B-IT-4B";

// The "name=decimal" figures of a log line after `prefix`, in order; empty when the line does not
// start with the prefix or a figure is not a plain decimal.
std::vector<std::pair<std::string, std::uint64_t>> figures(const std::string& line, std::string_view prefix) {
    std::vector<std::pair<std::string, std::uint64_t>> result;
    // A line with another prefix gives an empty list, which then fails the caller's comparison of
    // keys.
    if (!line.starts_with(prefix)) return result;
    std::istringstream words(line.substr(prefix.size()));
    std::string word;
    while (words >> word) {
        const std::size_t equals = word.find('=');
        const std::string digits = equals == std::string::npos ? "" : word.substr(equals + 1);
        // A word without an equals sign leaves the digits empty and fails here just as "peak=" or
        // "peak=-1" would. The figures read so far are dropped too, so a malformed line cannot
        // pass as a shorter one.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return {};
        result.emplace_back(word.substr(0, equals), std::stoull(digits));
    }
    return result;
}

// Lets a test require the exact names in their exact order before it reads the figures by
// position.
std::vector<std::string> keys(const std::vector<std::pair<std::string, std::uint64_t>>& figures) {
    std::vector<std::string> result;
    for (const auto& figure : figures) result.push_back(figure.first);
    return result;
}

TEST(MLXRuntimeEngineAllocator, ANewEngineSetsTheFloorLimitsQuietlyAndApprovesNothing) {
    // Values unlike the floors, so the expectations below cannot pass on limits that were already
    // in place.
    mx::set_memory_limit(123 * MiB);
    mx::set_cache_limit(7 * MiB);
    AllocatorLog log;
    EngineHarness harness;

    // 4 GiB of memory and, on the next line, 256 MiB of cache.
    EXPECT_EQ(mx::get_memory_limit(), 4294967296U);
    EXPECT_EQ(mx::get_cache_limit(), 268435456U);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(harness.engine.approvedModels().empty());
}

TEST(MLXRuntimeEngineAllocator, ConfiguresTheWorkerLimitAndCacheBound) {
    struct Row {
        std::uint64_t envelope, request, transient, maximum;
        std::uint64_t limit, cacheLimit;
    };
    // The second row adds up: 8 + 1 + 2 GiB is 11 GiB. The third would reach 23 GiB and is held at
    // its maximum of 16 GiB. The first has no request, so the cache bound of 384 MiB counts
    // instead; 1 + 2 GiB and that bound stay under 4 GiB, and the limit rises to that floor.
    const Row rows[] = {
        {1 * GiB, 0, 2 * GiB, 6 * GiB, 4294967296ULL, 402653184ULL},
        {8 * GiB, 1 * GiB, 2 * GiB, 16 * GiB, 11811160064ULL, 536870912ULL},
        {20 * GiB, 1 * GiB, 2 * GiB, 16 * GiB, 17179869184ULL, 536870912ULL},
    };
    EngineHarness harness;
    for (const Row& row : rows) {
        EXPECT_EQ(harness.await(harness.engine.configureAllocator(row.envelope, row.request, row.transient, row.maximum)),
                  row.limit);
        EXPECT_EQ(mx::get_memory_limit(), row.limit);
        EXPECT_EQ(mx::get_cache_limit(), row.cacheLimit);
    }
}

TEST(MLXRuntimeEngineAllocator, AWorkerLimitBeyondSignedRangeReachesTheArrayLibraryAsTheLargestSignedCount) {
    EngineHarness harness;
    AllocatorLog log;
    // Without a request the policy adds the 512 MiB cache bound to the envelope.
    const std::uint64_t huge = (1ULL << 63) + 5 * GiB + 512 * MiB;
    // The return value and the log keep the full unsigned figure, while the library is given
    // INT64_MAX. The transient share of 0 and the maximum of 2^64 - 1 keep both from changing the
    // sum.
    EXPECT_EQ(harness.await(harness.engine.configureAllocator(huge - 512 * MiB, 0, 0, ~0ULL)), huge);
    EXPECT_EQ(mx::get_memory_limit(), static_cast<std::size_t>(INT64_MAX));
    ASSERT_EQ(log.lines().size(), 2U);
    EXPECT_NE(log.lines()[1].find("memoryLimit=" + std::to_string(huge) + " cacheLimit=536870912 "), std::string::npos);
}

TEST(MLXRuntimeEngineAllocator, AnImpossibleLimitThrowsAndChangesNothing) {
    EngineHarness harness;
    // Sets 11 GiB and 512 MiB, the state that the refused calls below have to leave in place.
    harness.await(harness.engine.configureAllocator(8 * GiB, 1 * GiB, 2 * GiB, 16 * GiB));
    AllocatorLog log;
    struct Row {
        std::uint64_t envelope, request, maximum;
    };
    // In the first row the maximum of 3 GiB lies below the 4 GiB floor. In the second, 2^64 - 1
    // plus a request of 1 overflows; unchecked it would wrap to 0 and look like a small,
    // acceptable sum.
    const Row rows[] = {{1 * GiB, 0, 3 * GiB}, {18446744073709551615ULL, 1, 16 * GiB}};
    for (const Row& row : rows) {
        const auto error = harness.awaitError<EngineError>(
            harness.engine.configureAllocator(row.envelope, row.request, 2 * GiB, row.maximum));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Case::allocatorConfigurationInvalid);
        EXPECT_EQ(error->description(), "KORVEL could not establish a safe MLX worker-memory limit.");
        EXPECT_EQ(mx::get_memory_limit(), 11811160064U);
        EXPECT_EQ(mx::get_cache_limit(), 536870912U);
    }
    // Not even a reclaim line appears after the two refusals.
    EXPECT_TRUE(log.lines().empty());
}

TEST(MLXRuntimeEngineAllocator, LogsTheReclaimThenTheLimits) {
    EngineHarness harness;
    // A freed buffer stays in the cache, so the reclaim has something to give back.
    mx::allocator::free(mx::allocator::malloc(4 * MiB));
    ASSERT_GT(mx::get_cache_memory(), 0U);
    AllocatorLog log;

    harness.await(harness.engine.configureAllocator(8 * GiB, 1 * GiB, 2 * GiB, 16 * GiB));

    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2U);
    const auto reclaim = figures(lines[0], "MLX cache reclaim allocatorConfigured: ");
    ASSERT_EQ(keys(reclaim), (std::vector<std::string>{"activeBefore", "cacheBefore", "activeAfter", "cacheAfter", "peak"}))
        << lines[0];
    // The assertion on the keys has fixed the positions: 1 is cacheBefore and 3 is cacheAfter. The
    // check is for at least 4 MiB because the cache is shared by the process and may hold other
    // buffers as well.
    EXPECT_GE(reclaim[1].second, 4 * MiB);
    EXPECT_EQ(reclaim[3].second, 0U);
    const auto snapshot = figures(lines[1], "MLX allocator allocatorConfigured: ");
    ASSERT_EQ(keys(snapshot), (std::vector<std::string>{"memoryLimit", "cacheLimit", "active", "cache", "peak"})) << lines[1];
    EXPECT_EQ(snapshot[0].second, 11811160064U);
    EXPECT_EQ(snapshot[1].second, 536870912U);
    EXPECT_EQ(mx::get_cache_memory(), 0U);
}

TEST(MLXRuntimeEngineAllocator, TheCacheStaysAtZeroWhileNemotronOrBrightArcIsWarmOrALeaseIsOpen) {
    for (const std::string& modelID : {nemotron, brightArc}) {
        EngineHarness harness;
        harness.await(harness.engine.placeWarmModelForTesting(modelID, warmModel("r1")));
        harness.await(harness.engine.configureAllocator(8 * GiB, 1 * GiB, 2 * GiB, 16 * GiB));
        // The same four figures give a cache of 512 MiB when neither model is warm and no lease is
        // open.
        EXPECT_EQ(mx::get_cache_limit(), 0U) << modelID;
    }
    // This engine has no warm model, so the open lease alone has to account for the zero.
    EngineHarness harness;
    const std::optional<UUID> lease = harness.await(harness.engine.beginNemotronCachePolicy(nemotron));
    ASSERT_TRUE(lease);
    harness.await(harness.engine.configureAllocator(8 * GiB, 1 * GiB, 2 * GiB, 16 * GiB));
    EXPECT_EQ(mx::get_cache_limit(), 0U);
    AllocatorLog log;
    // Repeating the call with equal figures still writes both lines.
    harness.await(harness.engine.configureAllocator(8 * GiB, 1 * GiB, 2 * GiB, 16 * GiB));
    ASSERT_EQ(log.lines().size(), 2U);
    EXPECT_NE(log.lines()[1].find("cacheLimit=0 "), std::string::npos) << log.lines()[1];
}

TEST(MLXRuntimeEngineAllocator, ACachePolicyLeaseIsOnlyForNemotronAndBrightArc) {
    EngineHarness harness;
    AllocatorLog log;
    // Refusal is an empty optional, not an error, and the 256 MiB set by the new engine stays.
    EXPECT_FALSE(harness.await(harness.engine.beginNemotronCachePolicy(gemma)));
    EXPECT_EQ(mx::get_cache_limit(), 268435456U);
    EXPECT_TRUE(log.lines().empty());

    for (const std::string& modelID : {nemotron, brightArc}) {
        // Brings the cache limit to 512 MiB first, so that the zero below is the lease's doing.
        // The log is cleared afterwards because this call writes lines of its own.
        harness.await(harness.engine.configureAllocator(8 * GiB, 1 * GiB, 2 * GiB, 16 * GiB));
        log.clear();
        const std::optional<UUID> lease = harness.await(harness.engine.beginNemotronCachePolicy(modelID));
        ASSERT_TRUE(lease) << modelID;
        EXPECT_EQ(mx::get_cache_limit(), 0U);
        EXPECT_EQ(log.reclaimReasons(), std::vector<std::string>{"nemotronCacheDisabled"});
        EXPECT_TRUE(harness.await(harness.engine.stateForTesting()).nemotronCachePolicyLeases.contains(*lease));

        // Closing the lease does not raise the limit again; the next configuration does.
        harness.await(harness.engine.endNemotronCachePolicy(*lease));
        EXPECT_TRUE(harness.await(harness.engine.stateForTesting()).nemotronCachePolicyLeases.empty());
        EXPECT_EQ(mx::get_cache_limit(), 0U);
        harness.await(harness.engine.configureAllocator(8 * GiB, 1 * GiB, 2 * GiB, 16 * GiB));
        EXPECT_EQ(mx::get_cache_limit(), 536870912U);
    }
}

}  // namespace
}  // namespace korvel::runtime::test
