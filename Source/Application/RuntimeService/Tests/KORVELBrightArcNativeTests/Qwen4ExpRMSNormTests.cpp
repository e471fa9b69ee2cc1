/*
 * Checks the two normalisation layers against a plain loop in double precision. referenceNorm
 * computes the expected values group by group from a scale vector that the caller has already
 * prepared: onePlus supplies 1 + weight for the plain layer, while the gated layer's weight is
 * used as it stands. Inputs come from generators with fixed seeds, so the order of the draws
 * decides the data. Beyond the values, the tests cover the independence of groups, the result
 * dtype, refused shapes and the precomputed scale.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNormGated.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

// y = x / sqrt(mean over each group of x² + eps) · scale, in double.
std::vector<double> referenceNorm(const Array& x, const std::vector<double>& scale, std::int64_t group, double eps) {
    const std::vector<double> values = x.toVector<double>();
    std::vector<double> out(values.size());
    // The flattened values are cut into consecutive runs, which match the channel groups only when
    // `group` divides the last axis.
    for (std::size_t start = 0; start < values.size(); start += static_cast<std::size_t>(group)) {
        double squares = 0;
        for (std::int64_t i = 0; i < group; ++i) squares += values[start + i] * values[start + i];
        // eps is added inside the root, so a group of zeros gets a finite factor (1000 for eps =
        // 1e-6) and its output stays zero.
        const double factor = 1.0 / std::sqrt(squares / static_cast<double>(group) + eps);
        for (std::int64_t i = 0; i < group; ++i) {
            // `scale` has one entry per channel and repeats over the leading axes: with 32
            // channels, start 40 and i 3 give flat index 43, hence channel 11.
            out[start + i] = values[start + i] * factor * scale[(start + i) % scale.size()];
        }
    }
    return out;
}

// The plain layer stores its weight as an offset from one, so a zero weight means scale 1. The sum
// is taken in double and is therefore not rounded to the weight's dtype.
std::vector<double> onePlus(const Array& weight) {
    std::vector<double> scale = weight.toVector<double>();
    for (double& value : scale) value += 1.0;
    return scale;
}

TEST(Qwen4ExpRMSNormTests, EqualsTheDoubleLoopWithAndWithoutGroups) {
    std::mt19937 generator(3);
    // Without a group the mean runs over the whole width, which the reference expresses as one
    // group of 32.
    for (const std::optional<std::int64_t> group : {std::optional<std::int64_t>(), std::optional<std::int64_t>(8)}) {
        Qwen4ExpRMSNorm norm(32, group, 1e-6f);
        norm.update({{"weight", test::randomArray({32}, generator, 0.5f)}});
        const Array x = test::randomArray({2, 3, 32}, generator, 2.0f);
        const Array y = norm(x);
        EXPECT_EQ(y.shape(), x.shape());
        EXPECT_EQ(y.dtype(), Dtype::float32);
        test::expectCloseRelativeToLargest(y, referenceNorm(x, onePlus(norm.parameter("weight")), group.value_or(32), 1e-6), 1e-5);
    }
}

TEST(Qwen4ExpRMSNormTests, EachGroupIsNormalisedOnItsOwn) {
    std::mt19937 generator(5);
    Qwen4ExpRMSNorm norm(32, 8, 1e-6f);
    norm.update({{"weight", test::randomArray({32}, generator, 0.5f)}});
    const Array x = test::randomArray({1, 2, 32}, generator);
    // Stream 2 (channels 16–23) scaled by 100 in every position.
    std::vector<float> scale(32, 1.0f);
    for (int c = 16; c < 24; ++c) scale[static_cast<std::size_t>(c)] = 100.0f;
    const std::vector<float> before = norm(x).toVector<float>();
    const std::vector<float> after = norm(mx::multiply(x, Array(scale, Shape{32}))).toVector<float>();
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::size_t channel = i % 32;
        // The scaled group itself is left out: normalising cancels most of the factor 100, but eps
        // weighs less against the larger squares, so its output need not match bit for bit.
        if (channel >= 16 && channel < 24) continue;
        EXPECT_EQ(before[i], after[i]) << "at " << i;  // bitwise
    }
}

TEST(Qwen4ExpRMSNormTests, KeepsTheInputDtypeAndRefusesOtherWidths) {
    std::mt19937 generator(9);
    Qwen4ExpRMSNorm norm(16, 4, 1e-5f);
    const Array x = test::randomArray({3, 16}, generator, 1.0f, Dtype::bfloat16);
    EXPECT_EQ(norm(x).dtype(), Dtype::bfloat16);
    // The input's last axis must equal the layer's width, here 16. The constructor refuses a group
    // of 0 and a group that does not divide the width, such as 5 for 16.
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { norm(mx::ones({3, 15})); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpRMSNorm(16, 0, 1e-5f); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpRMSNorm(16, 5, 1e-5f); }));
}

// The precomputed weight 1 + w is rounded to w's dtype; that rounding is the only difference.
TEST(Qwen4ExpRMSNormTests, EffectiveWeightDiffersOnlyByTheRoundingOfOnePlusWeight) {
    std::mt19937 generator(11);
    for (const std::optional<std::int64_t> group : {std::optional<std::int64_t>(), std::optional<std::int64_t>(8)}) {
        Qwen4ExpRMSNorm norm(32, group, 1e-6f);
        const Array weight = test::randomArray({32}, generator, 0.3f, Dtype::bfloat16);
        norm.update({{"weight", weight}});
        const Array x = test::randomArray({4, 32}, generator);
        // Before precomputing, the scale must be the unrounded sum: bfloat16 values just above 1
        // are 1/128 apart, so a rounded 1 + w could be off by about 0.004, far more than the
        // tolerance.
        test::expectCloseRelativeToLargest(norm(x), referenceNorm(x, onePlus(weight), group.value_or(32), 1e-6), 1e-5);

        norm.precomputeEffectiveWeight();
        ASSERT_TRUE(norm.effectiveWeight());
        EXPECT_EQ(norm.effectiveWeight()->dtype(), Dtype::bfloat16);
        // The expected scale is summed in float32 and rounded once to bfloat16, then read back in
        // double for the reference.
        const std::vector<double> rounded = mx::astype(mx::add(mx::astype(weight, Dtype::float32), 1.0f), Dtype::bfloat16).toVector<double>();
        test::expectCloseRelativeToLargest(norm(x), referenceNorm(x, rounded, group.value_or(32), 1e-6), 1e-5);

        // Later weight changes do not reach the precomputed scale.
        norm.update({{"weight", mx::zeros({32})}});
        test::expectCloseRelativeToLargest(norm(x), referenceNorm(x, rounded, group.value_or(32), 1e-6), 1e-5);
    }
}

}  // namespace
}  // namespace korvel::brightarc

namespace korvel::brightarc {
namespace {

TEST(Qwen4ExpRMSNormGatedTests, NormalisesScalesAndGates) {
    std::mt19937 generator(13);
    const Array x = test::randomArray({2, 3, 16}, generator, 2.0f);
    const Array gate = test::randomArray({2, 3, 16}, generator, 3.0f);
    const Array weight = test::randomArray({16}, generator);
    const std::vector<double> gates = gate.toVector<double>();
    // "silu" and "swish" name the same function, so both take the gate · sigmoid(gate) branch
    // below.
    for (const char* activation : {"sigmoid", "silu", "swish"}) {
        Qwen4ExpRMSNormGated norm(16, 1e-6f, activation);
        norm.update({{"weight", weight}});
        // The weight is the scale itself here, with no one added, and the single group spans all
        // 16 channels.
        std::vector<double> expected = referenceNorm(x, weight.toVector<double>(), 16, 1e-6);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const double sig = 1.0 / (1.0 + std::exp(-gates[i]));
            // A gate of 2 has a sigmoid of about 0.881, so the factor is 0.881 for "sigmoid" and
            // 1.762 for the other two.
            expected[i] *= std::string(activation) == "sigmoid" ? sig : gates[i] * sig;
        }
        SCOPED_TRACE(activation);
        test::expectCloseRelativeToLargest(norm(x, gate), expected, 1e-5);
    }
    Qwen4ExpRMSNormGated norm(16, 1e-6f, "silu");
    // A layer that has not been updated holds ones, which leaves the normalised values unscaled.
    EXPECT_EQ(norm.parameter("weight").toVector<float>(), std::vector<float>(16, 1.0f));
    // The result takes the dtype of x even though the gate is float32.
    EXPECT_EQ(norm(mx::astype(x, Dtype::bfloat16), gate).dtype(), Dtype::bfloat16);
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { norm(x, mx::ones({2, 3, 8})); }));
}

}  // namespace
}  // namespace korvel::brightarc
