/*
 * Checks the path from a spoken word to mouth frames. Letters and phonemes map to shapes, a plan
 * holds the sampled shapes of a word with a duration, and a motion turns a plan and the current
 * aperture into knots, a curve over time and finally frame indices. Where exact knots or frames
 * matter, the plans are mostly written by hand, so those checks do not depend on how words are
 * planned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Companion/NYLAMouthMotion.h"
#include "Companion/NYLAMouthPlan.h"
#include "Companion/NYLAMouthShape.h"

namespace korvel {

namespace {

using S = NYLAMouthShape;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(NYLAMouthPlan, WordsBecomeSampledShapesAtTheReadersRate) {
    struct Case {
        std::string word;
        float rate;
        std::vector<S> shapes;  // empty: not checked
        double duration;
    };
    const Case cases[] = {
        {"", 0.5f, {S::closed}, 0.05},
        {"", 1.0f, {S::closed}, 0.05},
        {"42", 0.1f, {S::closed}, 0.05},
        {"I", 0.5f, {S::closed, S::wideEe, S::wideEe, S::closed}, 0.145},
        {"mom", 0.5f, {S::closed, S::closed, S::roundedOh, S::closed, S::closed}, 0.215},
        {"hello", 0.5f, {}, 0.285},
        {"seventh", 0.5f, {S::closed, S::slightlyOpen, S::teethFv, S::tongueL, S::closed}, 0.355},
        {"abcdefghijklmnopqrst", 0.5f, {}, 0.68},
        {"ab", 1.0f, {S::closed, S::openAh, S::closed, S::closed}, 0.14},
        {"ab", 0.1f, {}, 0.18 / 0.55},
        {"ab", nan, {}, 0.18 / 0.55},
        {"Caf\u00E9!", 0.5f, {S::closed, S::slightlyOpen, S::openAh, S::teethFv, S::closed}, 0.25},
        {"e\u0301t", 0.5f, {S::closed, S::slightlyOpen, S::tongueL, S::closed}, 0.18},
    };
    for (const Case& c : cases) {
        const NYLAMouthPlan plan = NYLAMouthPlan::word(c.word, c.rate);
        if (!c.shapes.empty()) {
            EXPECT_EQ(plan.shapes, c.shapes) << c.word;
        }
        EXPECT_NEAR(plan.duration, c.duration, 1e-12) << c.word << " at " << c.rate;
    }
}

TEST(NYLAMouthShape, LettersAndPhonemes) {
    EXPECT_EQ(NYLAMouthShapes::letter("a"), S::openAh);
    EXPECT_EQ(NYLAMouthShapes::letter("A"), S::slightlyOpen);
    EXPECT_EQ(NYLAMouthShapes::letter("\u00E9"), S::slightlyOpen);
    EXPECT_EQ(NYLAMouthShapes::letter("e\u0301"), S::slightlyOpen);
    struct Case {
        std::string symbol;
        S shape;
    };
    const Case cases[] = {
        {" AA ", S::openAh},       {"ae1", S::slightlyOpen}, {"sil", S::closed},      {"u\u02D0", S::roundedOo},
        {"u:", S::roundedOo},      {"\u03B8", S::tongueL},   {"\u0251\u02D0", S::openAh}, {"\t_\n", S::closed},
        {"\u0254\u02D0", S::roundedOh}, {"IY", S::wideEe},   {"f", S::teethFv},       {"a\u02D0", S::slightlyOpen},
    };
    for (const Case& c : cases) EXPECT_EQ(NYLAMouthShapes::phoneme(c.symbol), c.shape) << c.symbol;
    EXPECT_TRUE(supportsSpeechAnimation(CompanionCharacter::oska));
    EXPECT_TRUE(supportsSpeechAnimation(CompanionCharacter::tarin));
    EXPECT_FALSE(supportsSpeechAnimation(CompanionCharacter::korvel));
}

TEST(NYLAMouthMotion, StartsWhereTheMouthIsAndEndsClosed) {
    // The repeated openAh yields one knot, and the leading closed shape yields none when the mouth
    // is already at 0. Started at 0.3, the mouth first has to close, giving 0.3, 0, 1, 0. A start
    // of 1.7 is limited to 1, and one that is not a number counts as 0.
    const NYLAMouthPlan plan{{S::closed, S::openAh, S::openAh, S::closed}, 0.3};
    EXPECT_EQ(NYLAMouthMotion(plan, 0).knots, (std::vector<double>{0, 1, 0}));
    EXPECT_EQ(NYLAMouthMotion(plan, 0.3).knots, (std::vector<double>{0.3, 0, 1, 0}));
    EXPECT_EQ(NYLAMouthMotion(plan, 1.7).knots, (std::vector<double>{1, 0, 1, 0}));
    EXPECT_EQ(NYLAMouthMotion(plan, std::nan("")).knots, (std::vector<double>{0, 1, 0}));
    EXPECT_EQ(NYLAMouthMotion(NYLAMouthPlan{{S::closed}, 0.05}, 0).knots, (std::vector<double>{0, 0}));
    EXPECT_EQ(NYLAMouthMotion(NYLAMouthPlan{{S::wideEe}, 0.1}, 0).knots, (std::vector<double>{0, 0.4, 0}));

    const NYLAMouthMotion motion(plan, 0);
    // Three knots over 0.3 seconds make two segments of 0.15, so the peak is at 0.15. From the end
    // of the plan on, the mouth stays closed.
    EXPECT_DOUBLE_EQ(motion.aperture(0), 0);
    EXPECT_DOUBLE_EQ(motion.aperture(0.15), 1);
    EXPECT_DOUBLE_EQ(motion.aperture(0.075), 0.5) << "halfway along a smoothstep";
    EXPECT_EQ(motion.aperture(0.3), 0);
    EXPECT_EQ(motion.aperture(5), 0);
    EXPECT_EQ(motion.aperture(std::nan("")), 0);
}

TEST(NYLAMouthMotion, FrameIndicesSampleSixtyTimesASecond) {
    const NYLAMouthMotion motion(NYLAMouthPlan{{S::closed, S::openAh, S::closed}, 0.25}, 0.3);
    // 0.25 seconds at sixty frames are 15 steps, hence 16 indices with both ends. With 33 frames
    // the highest index is 32, so the start is 0.3 * 32 = 9.6, rounded to 10.
    EXPECT_EQ(motion.frameIndices(33), (std::vector<int>{10, 9, 6, 3, 1, 0, 3, 11, 21, 29, 32, 29, 21, 11, 3, 0}));
    // 0.285 * 60 = 17.1 is rounded up to 18 steps, which gives 19 indices.
    EXPECT_EQ(NYLAMouthMotion(NYLAMouthPlan::word("hello", 0.5f), 0).frameIndices(33).size(), 19u);
    EXPECT_EQ(motion.frameIndices(1), (std::vector<int>{0, 0}));
    EXPECT_EQ(NYLAMouthMotion(NYLAMouthPlan{{S::closed}, 0}, 0).frameIndices(33), (std::vector<int>{0, 0})) << "at least one step";
}

}  // namespace korvel
