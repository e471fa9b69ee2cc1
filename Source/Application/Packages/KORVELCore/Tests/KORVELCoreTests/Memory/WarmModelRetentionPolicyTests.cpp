/*
 * Checks which warm models are offered for unloading at each pressure level, and in what order.
 * Candidates are sorted by last use, then by model and revision, and full ties keep their input
 * order. The last test also puts records in a hash set to show that equality looks beyond those
 * sort keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "KORVELCore/Memory/WarmModelRetentionPolicy.h"

using namespace korvel;
using Pressure = LocalMemoryPressure;

namespace {

WarmModelRetentionRecord record(std::string modelID, std::uint64_t ordinal, std::string revision = "r1") {
    return {.modelID = std::move(modelID), .revision = std::move(revision), .lastUsedOrdinal = ordinal};
}

// The revision is included because two records share the model name "a" and would otherwise look
// alike.
std::vector<std::string> names(const std::vector<WarmModelRetentionRecord>& records) {
    std::vector<std::string> result;
    for (const auto& r : records) result.push_back(r.modelID + "@" + r.revision);
    return result;
}

}  // namespace

TEST(WarmModelRetentionPolicy, ChoosesIdleModelsByPressureLeastRecentlyUsedFirst) {
    auto kept = record("kept", 1);
    kept.keepInMemory = true;
    auto fallback = record("fallback", 2);
    fallback.isProtectedFallback = true;
    // Ordinal 0 would put this record first in the list, so its absence at every level shows that
    // active models are left out.
    auto active = record("active", 0);
    active.isActive = true;
    const std::vector<WarmModelRetentionRecord> records{
        record("recent", 9), active, fallback, record("b", 5), record("a", 5, "r2"), record("a", 5, "r1"), kept};

    using Names = std::vector<std::string>;
    // Three records share ordinal 5, so the name and then the revision decide: a@r1, a@r2, b@r1.
    const Names idle{"a@r1", "a@r2", "b@r1", "recent@r1"};
    // From critical pressure on, kept and fallback models are offered too. They lead only because
    // their ordinals 1 and 2 are the lowest, not because of their flags.
    const Names all{"kept@r1", "fallback@r1", "a@r1", "a@r2", "b@r1", "recent@r1"};
    const std::vector<std::pair<Pressure, Names>> cases{
        {Pressure::normal, {}}, {Pressure::elevated, {}}, {Pressure::high, idle},
        {Pressure::critical, all}, {Pressure::emergency, all},
    };
    for (const auto& [pressure, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(pressure));
        EXPECT_EQ(names(WarmModelRetentionPolicy::unloadCandidates(records, pressure)), expected);
        EXPECT_TRUE(WarmModelRetentionPolicy::unloadCandidates({}, pressure).empty());
    }
}

TEST(WarmModelRetentionPolicy, EqualRecordsKeepTheirInputOrderAndHashByAllFields) {
    auto first = record("m", 3);
    auto second = record("m", 3);
    second.keepInMemory = true;  // differs only outside the sort keys
    const auto candidates = WarmModelRetentionPolicy::unloadCandidates(std::vector{first, second}, Pressure::critical);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], first);
    EXPECT_EQ(candidates[1], second);

    const std::unordered_set<WarmModelRetentionRecord> set{first, second, first};
    // The repeated record collapses into one entry, while the one differing only in keepInMemory
    // stays separate.
    EXPECT_EQ(set.size(), 2u);
}
