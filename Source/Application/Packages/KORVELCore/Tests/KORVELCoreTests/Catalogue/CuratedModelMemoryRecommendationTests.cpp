/*
 * Pins down how a runtime profile becomes a memory budget and a system memory tier, and how a
 * model uses that budget to decide whether it fits. Most rows sit on either side of a rounding
 * step, a tier limit or a 64-bit overflow.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Catalogue/CuratedModelFixtures.h"
#include "KORVELCore/Catalogue/CuratedModelMemoryRecommendationPolicy.h"

using namespace korvel;
using namespace korvel::test;

namespace {

constexpr std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();

// An absent allowance means the default of 2 GiB, whereas an explicit 0 means none.
CuratedModelRuntimeProfile profile(std::uint64_t required, std::optional<std::uint64_t> transient = std::nullopt,
                                   std::optional<std::uint64_t> reservation = std::nullopt) {
    auto value = profileOf(required);
    value.transientRequestAllowanceBytes = transient;
    value.recommendationRequestReservationBytes = reservation;
    return value;
}

}  // namespace

TEST(CuratedModelMemoryRecommendation, Derivation) {
    using R = CuratedModelDerivedMemoryRecommendation;
    struct Case {
        const char* name;
        CuratedModelRuntimeProfile profile;
        std::optional<R> expected;
    };
    // Results list budget, system tier and allowance in bytes. The three inputs are added and
    // rounded up: 6 GiB + 512 MiB + 1 GiB is 7.5, so the budget is 8. The budget is at least 4,
    // and the tier is the first that leaves 4 GiB free: 12 fits 16, but 13 needs 24. Above 188 no
    // tier is left, and a sum that overflows gives nothing instead of wrapping round.
    const Case cases[] = {
        {"0", profile(0), R{4, 8, 2147483648}},
        {"2 GiB", profile(2 * GiB), R{4, 8, 2147483648}},
        {"2 GiB + 1", profile(2 * GiB + 1), R{5, 16, 2147483648}},
        {"10 GiB", profile(10 * GiB), R{12, 16, 2147483648}},
        {"10 GiB + 1", profile(10 * GiB + 1), R{13, 24, 2147483648}},
        {"6 GiB, 512 MiB, 1 GiB", profile(6 * GiB, 512 * MiB, GiB), R{8, 16, 536870912}},
        {"20 GiB with no allowance", profile(20 * GiB, 0), R{20, 24, 0}},
        {"28 GiB need", profile(26 * GiB), R{28, 32, 2147483648}},
        {"29 GiB need", profile(27 * GiB), R{29, 48, 2147483648}},
        {"124 GiB need", profile(122 * GiB), R{124, 128, 2147483648}},
        {"186 GiB", profile(186 * GiB), R{188, 192, 2147483648}},
        {"186 GiB + 1", profile(186 * GiB + 1), std::nullopt},
        {"sum reaches 2^64", profile(maxBytes - 2 * GiB + 1), std::nullopt},
        {"reservation overflows", profile(GiB, 0, maxBytes), std::nullopt},
        {"allowance overflows", profile(2, maxBytes - 1), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CuratedModelMemoryRecommendationPolicy::derive(c.profile), c.expected) << c.name;
    }
}

TEST(CuratedModelMemoryRecommendation, ModelBudgetFit) {
    auto model = installableModel("CM-FIT-1");
    model.runtimeProfile = profile(10 * GiB);  // needs 12 GiB
    EXPECT_EQ(model.localBudgetRequirementGiB(), 12);
    // The budget must be larger than the need; an equal one is refused.
    EXPECT_FALSE(model.fitsLocalMemoryBudget(12));
    EXPECT_TRUE(model.fitsLocalMemoryBudget(13));

    model.runtimeProfile = profile(186 * GiB + 1);
    EXPECT_EQ(model.localBudgetRequirementGiB(), std::nullopt);
    // With no derived need the model fits no budget, not even the largest.
    EXPECT_FALSE(model.fitsLocalMemoryBudget(std::numeric_limits<std::int64_t>::max()));

    // A blocked listing has no runtime profile, so it takes the same path.
    const auto blocked = blockedModel("CM-BLOCKED-2");
    EXPECT_EQ(blocked.localBudgetRequirementGiB(), std::nullopt);
    EXPECT_FALSE(blocked.fitsLocalMemoryBudget(1024));
}
