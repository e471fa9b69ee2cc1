/*
 * Checks how ablation names and fusion levels are read from raw values. Ablation text goes through
 * two paths, one that returns no value for an unknown name and one that throws, and both must
 * accept and refuse the same strings. Fusion levels come from integers and are also compared by
 * inclusion.
 */
#include <gtest/gtest.h>

#include "KORVELBrightArcNative/Qwen4ExpFusionLevel.h"
#include "KORVELBrightArcNative/Qwen4ExpLayerBenchAblation.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;

TEST(Qwen4ExpLayerBenchAblationTests, ResolvesExactRawValuesOnly) {
    EXPECT_EQ(qwen4ExpResolveAblation("moe-routing"), Qwen4ExpLayerBenchAblation::moeRouting);
    for (const auto ablation : qwen4ExpAllAblations) EXPECT_EQ(qwen4ExpResolveAblation(rawValue(ablation)), ablation);
    // Matching does no case folding or trimming, and empty text does not fall back to the "none"
    // choice.
    for (const char* text : {"MOE", " moe", ""}) {
        EXPECT_EQ(qwen4ExpAblationFromRaw(text), std::nullopt) << text;
        EXPECT_TRUE(thrownError<Qwen4ExpAblationResolutionError>([&] { qwen4ExpResolveAblation(text); })) << text;
    }
}

TEST(Qwen4ExpLayerBenchAblationTests, RefusalListsEveryChoiceInOrder) {
    const auto error = thrownError<Qwen4ExpAblationResolutionError>([] { qwen4ExpResolveAblation("fast"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value(), "fast");
    // The whole message is compared, so adding, renaming or reordering a choice changes this
    // expectation.
    EXPECT_EQ(error->description(),
              "ablation doit être l'un de : none, moe, moe-routing, moe-switch-mlp, moe-shared-expert, gdn-recurrence, "
              "gdn-projections, qsa-attn, hyper, norms ; reçu \"fast\".");
}

TEST(Qwen4ExpLayerBenchAblationTests, FusionLevelsHaveRawValuesZeroToNine) {
    EXPECT_EQ(qwen4ExpFusionLevelFromRaw(0), Qwen4ExpFusionLevel::none);
    EXPECT_EQ(qwen4ExpFusionLevelFromRaw(8), Qwen4ExpFusionLevel::f8HyperConnectionsCompiled);
    EXPECT_EQ(qwen4ExpFusionLevelFromRaw(9), Qwen4ExpFusionLevel::f9SharedExpertCompiled);
    EXPECT_EQ(qwen4ExpFusionLevelFromRaw(10), std::nullopt);
    EXPECT_EQ(qwen4ExpFusionLevelFromRaw(-1), std::nullopt);
    // Inclusion runs one way: level 4 contains level 2, but not the reverse.
    EXPECT_TRUE(includes(Qwen4ExpFusionLevel::f4MoE, Qwen4ExpFusionLevel::f2PrecomputedNorms));
    EXPECT_FALSE(includes(Qwen4ExpFusionLevel::f2PrecomputedNorms, Qwen4ExpFusionLevel::f4MoE));
}

}  // namespace
}  // namespace korvel::brightarc
