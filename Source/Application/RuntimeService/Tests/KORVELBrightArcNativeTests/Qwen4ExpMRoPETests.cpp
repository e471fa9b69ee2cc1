/*
 * Checks the multi-axis rotary position embedding in three steps: how positions are numbered, how
 * cosine and sine tables follow from them, and how those tables turn the channels of a head.
 * Expected values come from worked numbers, from scalar formulas over invFreq, or from
 * rotatedByArrays, which rebuilds the rotation with plain array operations. That rebuild reads the
 * same computeCosSin tables as its input, so an error in the tables has to show in the tests that
 * compare with std::sin. apply is held to the rebuild bit for bit, and applyNormed to the norm
 * followed by apply.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Fast.h"
#include "KORVELBrightArcNative/Qwen4ExpMRoPE.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

// The sections must add up to half the rotary width: 11 + 11 + 10 = 32 = 64 / 2. The slot patterns
// and the boundary at channel 64 in the tests below depend on these numbers.
Qwen4ExpMRoPE pinned() { return Qwen4ExpMRoPE(64, 1.0e7f, {11, 11, 10}); }

TEST(Qwen4ExpMRoPETests, TextPositionsRepeatOnEveryAxis) {
    const Array positions = Qwen4ExpMRoPE::textPositionIDs(3, 5);
    EXPECT_EQ(positions.shape(), (Shape{3, 1, 3}));
    EXPECT_EQ(positions.dtype(), Dtype::int32);
    EXPECT_EQ(positions.toVector<int>(), (std::vector<int>{5, 6, 7, 5, 6, 7, 5, 6, 7}));
    // Positions are int32. The second of two positions from 2147483647 would be 2³¹, one past the
    // largest, so the call must throw rather than wrap.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpMRoPE::textPositionIDs(2, 2147483647LL); }));
}

TEST(Qwen4ExpMRoPETests, FrequenciesAndSlotsFollowTheSections) {
    const Qwen4ExpMRoPE rope = pinned();
    ASSERT_EQ(rope.invFreq().size(), 32u);
    // Slot i has the frequency base^(-2i/64): slot 1 is 10⁷^(-1/32) ≈ 0.6043 and slot 31 is
    // 10⁷^(-31/32) ≈ 1.65e-7. The last one needs a finer tolerance, because 1e-6 is larger than
    // the value itself.
    EXPECT_NEAR(rope.invFreq()[1], 0.604296f, 1e-6f);
    EXPECT_NEAR(rope.invFreq()[31], 1.65482e-7f, 1e-12f);
    // Sections adding up to 33 do not fit 32 slots, and an odd width of 63 cannot be split into
    // two halves.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpMRoPE(64, 1.0e7f, {11, 11, 11}); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpMRoPE(63, 1.0e7f, {11, 11, 10}); }));

    // Text: every slot turns by position × its frequency; [B, L] equals the three stacked axes.
    const Array text(std::vector<std::int32_t>{0, 3, 9, 100}, Shape{2, 2});
    const auto [cosText, sinText] = rope.computeCosSin(text);
    const auto [cosStacked, sinStacked] = rope.computeCosSin(mx::stack({text, text, text}, 0));
    EXPECT_TRUE(mx::array_equal(cosText, cosStacked));
    EXPECT_TRUE(mx::array_equal(sinText, sinStacked));
    ASSERT_EQ(sinText.shape(), (Shape{2, 2, 64}));
    // The values are flattened from [2, 2, 64], so position p starts at p * 64. The 32 angles
    // appear twice because channel i and its partner i + 32 need the same sine.
    const std::vector<float> sines = sinText.toVector<float>();
    const std::vector<int> positions{0, 3, 9, 100};
    for (std::size_t p = 0; p < positions.size(); ++p) {
        for (std::size_t slot = 0; slot < 32; ++slot) {
            const float angle = static_cast<float>(positions[p]) * rope.invFreq()[slot];
            EXPECT_NEAR(sines[p * 64 + slot], std::sin(angle), 1e-6f);
            EXPECT_NEAR(sines[p * 64 + 32 + slot], std::sin(angle), 1e-6f);
        }
    }

    // (t, h, w) = (3, 5, 7): slots 1, 4, …, 31 follow h; 2, 5, …, 29 follow w; the rest t.
    const Array axes(std::vector<std::int32_t>{3, 5, 7}, Shape{3, 1, 1});
    const std::vector<float> turned = rope.computeCosSin(axes).second.toVector<float>();
    for (std::size_t slot = 0; slot < 32; ++slot) {
        // The axes are interleaved slot by slot, not laid out in blocks. Over 32 slots the
        // remainders 0, 1 and 2 occur 11, 11 and 10 times, matching the sections. Slot 4 has
        // remainder 1 and turns by 5; slot 6 has remainder 0 and turns by 3.
        const int position = slot % 3 == 1 ? 5 : slot % 3 == 2 ? 7 : 3;
        EXPECT_NEAR(turned[slot], std::sin(static_cast<float>(position) * rope.invFreq()[slot]), 1e-6f) << slot;
    }
}

TEST(Qwen4ExpMRoPETests, ApplyRotatesHalvesAndLeavesTheRestAlone) {
    std::mt19937 generator(43);
    const Qwen4ExpMRoPE rope = pinned();
    const Array x = test::randomArray({1, 2, 3, 128}, generator, 1.0f, Dtype::bfloat16);
    const Array positions(std::vector<std::int32_t>{4, 5, 6}, Shape{1, 3});
    const Array out = rope.apply(x, positions);
    EXPECT_EQ(out.dtype(), Dtype::bfloat16);
    EXPECT_TRUE(mx::array_equal(mx::slice(out, {0, 0, 0, 64}, {1, 2, 3, 128}), mx::slice(x, {0, 0, 0, 64}, {1, 2, 3, 128})));
    // Channel i < 32 and its partner i + 32 turn by the slot's angle.
    const std::vector<double> in = x.toVector<double>();
    const std::vector<double> result = mx::astype(out, Dtype::float32).toVector<double>();
    for (std::int64_t row = 0; row < 6; ++row) {
        // The rows run over two heads of three positions each, so row 4 is the second head at
        // index 1 and turns by 4 + 1 = 5.
        const int position = 4 + static_cast<int>(row % 3);
        for (std::size_t i = 0; i < 32; ++i) {
            const double angle = static_cast<float>(position) * rope.invFreq()[i];
            const double a = in[row * 128 + i], b = in[row * 128 + 32 + i];
            // The tolerance leaves room for bfloat16, which rounds a value between 1 and 2 by up
            // to about 0.004.
            EXPECT_NEAR(result[row * 128 + i], a * std::cos(angle) - b * std::sin(angle), 1e-2);
            EXPECT_NEAR(result[row * 128 + 32 + i], b * std::cos(angle) + a * std::sin(angle), 1e-2);
        }
    }
    // A head of 32 channels is narrower than the 64 to rotate, and four positions do not match the
    // three in x.
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { rope.apply(mx::ones({1, 2, 3, 32}), positions); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { rope.apply(x, mx::zeros({1, 4}, Dtype::int32)); }));
}

// The rotation written as array operations over computeCosSin's tables.
Array rotatedByArrays(const Qwen4ExpMRoPE& rope, const Array& x, const Array& positions) {
    const std::int64_t rotary = rope.rotaryDim();
    auto [cosines, sines] = rope.computeCosSin(positions);
    const Array rotated = mx::slice(x, {0, 0, 0, 0}, {x.shape(0), x.shape(1), x.shape(2), rotary});
    const std::vector<Array> halves = mx::split(rotated, 2, -1);
    // With halves (a, b) the partner is (−b, a), so the sum below gives a cos − b sin in the lower
    // half and b cos + a sin in the upper half.
    const Array partner = mx::concatenate({mx::negative(halves[1]), halves[0]}, -1);
    // The new axis 1 spreads the tables over the heads. The cast comes last, on the finished sum;
    // rounding earlier could change the bits that apply is compared with.
    const Array out = mx::astype(mx::add(mx::multiply(rotated, mx::expand_dims(cosines, 1)), mx::multiply(partner, mx::expand_dims(sines, 1))),
                                 x.dtype());
    if (x.shape(3) == rotary) return out;
    return mx::concatenate({out, mx::slice(x, {0, 0, 0, rotary}, x.shape())}, -1);
}

// Positions for two batch rows of three: per row, on three axes (up to 70,002), and one text row.
std::vector<Array> positionCases() {
    // The order matters, because the applyNormed test takes back() as its single text row. That
    // row holds 32765 to 32767 with a batch size of 1 and must broadcast over the two rows of x.
    return {Array(std::vector<std::int32_t>{7, 8, 9, 4000, 4001, 4002}, Shape{2, 3}),
            Array(std::vector<std::int32_t>{3, 3, 3, 9, 9, 9, 5, 6, 7, 1, 2, 3, 8, 8, 9, 70000, 70001, 70002}, Shape{3, 2, 3}),
            Qwen4ExpMRoPE::textPositionIDs(3, 32765)};
}

// apply turns rows in one pass; its bits are those of the array operations for every float dtype,
// strided inputs (heads swapped with positions), one or per-row text positions and three axes.
TEST(Qwen4ExpMRoPETests, ApplyGivesTheBitsOfTheArrayOperations) {
    std::mt19937 generator(47);
    const Qwen4ExpMRoPE rope = pinned();
    for (const Dtype dtype : {Dtype::bfloat16, Dtype::float16, Dtype::float32}) {
        // At 64 the whole head is rotated; at 96 a tail of 32 channels must pass through
        // unchanged.
        for (const std::int64_t width : {64, 96}) {
            const Array positionsFirst = test::randomArray({2, 3, 4, width}, generator, 2.0f, dtype);
            for (const Array& x : {test::randomArray({2, 4, 3, width}, generator, 2.0f, dtype), mx::swapaxes(positionsFirst, 1, 2)}) {
                for (const Array& positions : positionCases()) {
                    SCOPED_TRACE(std::string(mx::dtypeName(dtype)) + " width " + std::to_string(width) + " positions " + mx::shapeText(positions.shape()));
                    const Array out = rope.apply(x, positions);
                    ASSERT_EQ(out.dtype(), dtype);
                    EXPECT_TRUE(mx::array_equal(out, rotatedByArrays(rope, x, positions)));
                }
            }
        }
    }
}

// applyNormed normalises each head and turns it in one pass; its bits are those of the norm
// followed by apply, for every float dtype, heads cut from wider rows (queries beside their gate)
// or contiguous, heads wider than the rotated channels, and each kind of positions.
TEST(Qwen4ExpMRoPETests, ApplyNormedGivesTheBitsOfTheNormThenApply) {
    std::mt19937 generator(53);
    const Qwen4ExpMRoPE rope = pinned();
    for (const Dtype dtype : {Dtype::bfloat16, Dtype::float16, Dtype::float32}) {
        for (const std::int64_t width : {64, 96, 256}) {
            const Array withGate = mx::split(test::randomArray({2, 3, 4, 2 * width}, generator, 3.0f, dtype), 2, -1)[0];
            const Array weight = mx::add(test::randomArray({width}, generator, 0.5f, Dtype::float32), 1.0f);
            for (const Array& x : {test::randomArray({2, 3, 4, width}, generator, 2.0f, dtype), withGate}) {
                for (const Array& positions : positionCases()) {
                    SCOPED_TRACE(std::string(mx::dtypeName(dtype)) + " width " + std::to_string(width) + " positions " + mx::shapeText(positions.shape()));
                    const Array out = rope.applyNormed(x, weight, 1e-6f, positions);
                    ASSERT_EQ(out.dtype(), dtype);
                    // applyNormed takes positions before heads and returns heads before positions,
                    // so the two-step path needs a swap between the norm and apply.
                    ASSERT_EQ(out.shape(), (Shape{2, 4, 3, width}));
                    EXPECT_TRUE(mx::array_equal(out, rope.apply(mx::swapaxes(mx::fast::rms_norm(x, weight, 1e-6f), 1, 2), positions)));
                }
            }
        }
    }
    const Array oneRow = positionCases().back();
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (void)rope.applyNormed(mx::zeros({1, 1, 2, 64}, Dtype::bfloat16), mx::ones({32}), 1e-6f, oneRow); }));
    // The input has two positions per row against the three in oneRow.
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (void)rope.applyNormed(mx::zeros({1, 2, 2, 64}, Dtype::bfloat16), mx::ones({64}), 1e-6f, oneRow); }));
}

constexpr std::int32_t S = 900;  // vision start
constexpr std::int32_t I = 901;  // image placeholder
// Equals neither marker, so it is numbered as ordinary text.
constexpr std::int32_t E = 17;

TEST(Qwen4ExpMRoPETests, ImagesTakeTheirGridPositions) {
    // A 1 × 4 × 4 grid merged 2 by 2 leaves 1 × 2 × 2 cells, hence four placeholders. They start
    // at 1, after the start token. Text resumes at 3, one past the largest position the image
    // used, not at its token index 5.
    const Array positions = Qwen4ExpMRoPE::multimodalPositionIDs({S, I, I, I, I, E, 42}, I, S, {{1, 4, 4}}, 2, 0);
    EXPECT_EQ(positions.shape(), (Shape{3, 1, 7}));
    EXPECT_EQ(positions.toVector<int>(), (std::vector<int>{0, 1, 1, 1, 1, 3, 4,    // T
                                                           0, 1, 1, 2, 2, 3, 4,    // H
                                                           0, 1, 2, 1, 2, 3, 4})); // W
    EXPECT_EQ(Qwen4ExpMRoPE::multimodalPositionIDs({E, E, E}, I, S, {}, 2, 10).toVector<int>(),
              (std::vector<int>{10, 11, 12, 10, 11, 12, 10, 11, 12}));
}

TEST(Qwen4ExpMRoPETests, RefusesPromptsWhoseMarkersDoNotFit) {
    struct Case {
        std::vector<std::int32_t> ids;
        std::string expected;
    };
    // The count is that of an unbroken run: in the second case E splits the four placeholders and
    // two are counted. In the last case the start token comes after the placeholders, so none
    // follow it. The texts are compared in full, so rewording an error means editing them here
    // too.
    const Case cases[] = {
        {{S, I, I, I, E, 42}, "Position MRoPE multimodale : 3 marqueurs, 4 attendus."},
        {{S, I, I, E, I, I}, "Position MRoPE multimodale : 2 marqueurs, 4 attendus."},
        {{I, I, I, I}, "Position MRoPE multimodale : vision_start_token_id absent."},
        {{I, I, I, I, S}, "Position MRoPE multimodale : marqueurs image absents pour l'image 0."},
    };
    for (const Case& c : cases) {
        const auto error = thrownError<Qwen4ExpMRoPEPositionError>([&] { Qwen4ExpMRoPE::multimodalPositionIDs(c.ids, I, S, {{1, 4, 4}}, 2, 0); });
        // This has to be an assertion, because the next line reads through error, which holds
        // nothing when no exception came.
        ASSERT_TRUE(error) << c.expected;
        EXPECT_EQ(error->description(), c.expected);
    }
    // Height 3 is not a multiple of the merge size 2. Integer division would leave one cell,
    // matching the single placeholder, so a check of the count alone would let this grid through.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpMRoPE::multimodalPositionIDs({S, I}, I, S, {{1, 3, 2}}, 2, 0); }));
    // The largest int32 is still a valid position for one token, as the next check shows, but a
    // second token would need 2³¹.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpMRoPE::multimodalPositionIDs({E, E}, I, S, {}, 2, 2147483647LL); }));
    EXPECT_EQ(Qwen4ExpMRoPE::multimodalPositionIDs({E}, I, S, {}, 2, 2147483647LL).toVector<std::int64_t>(), std::vector<std::int64_t>(3, 2147483647LL));
}

}  // namespace
}  // namespace korvel::brightarc
