/*
 * Checks the gated delta rule that returns a state for each position, and the single step beside
 * it. Seeded inputs go through gatedDeltaUpdateWithStates, whose outputs and states are compared
 * with a double-precision loop and whose last state is compared with the final one from
 * models::gatedDeltaUpdate. Masked positions are compared bit for bit, since they must leave the
 * state untouched. The last test passes shapes that have to be refused and reads the error text.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaRule.h"
#include "KORVELModelFixtures/GatedDeltaReference.h"
#include "KORVELModels/GatedDeltaUpdate.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using models::fixtures::GatedDeltaInputs;
using mx::Array;
using mx::Dtype;
using mx::Shape;

// bfloat16 outputs are held to one step of their own precision.
void expectOutputs(const Array& y, const std::vector<double>& expected, Dtype dtype, const std::string& label) {
    SCOPED_TRACE(label);
    if (dtype == Dtype::float32) {
        test::expectCloseRelativeToLargest(y, expected, 1e-5);
        return;
    }
    const std::vector<double> values = y.toVector<double>();
    double largest = 0;
    for (double value : expected) largest = std::max(largest, std::abs(value));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // bfloat16 stores seven fraction bits, so a step is 2^(exponent - 7): an expected 1.5 has
        // exponent 0 and may be off by 2^-7 = 0.0078125. The 1e-30 floor keeps ilogb meaningful
        // for an expected zero. Values far below the largest get 1e-5 of the largest instead, as
        // their own step would be too strict.
        const double step = std::ldexp(1.0, std::ilogb(std::max(std::abs(expected[i]), 1e-30)) - 7);
        EXPECT_NEAR(values[i], expected[i], std::max(step, 1e-5 * largest)) << "at " << i;
    }
}

// One generator runs through the 48 combinations, so adding or reordering cases changes the data
// of those that follow.
TEST(Qwen4ExpGatedDeltaRuleTests, EveryStateFollowsTheDoubleLoopAndTheLastIsTheKernels) {
    std::mt19937 generator(17);
    for (const std::int64_t positions : {1, 7, 64}) {
        for (const std::int64_t valueHeads : {2, 6}) {
            for (const Dtype dtype : {Dtype::float32, Dtype::bfloat16}) {
                for (const bool withState : {false, true}) {
                    for (const bool withMask : {false, true}) {
                        const GatedDeltaInputs in =
                            models::fixtures::makeGatedDeltaInputs(2, positions, 2, valueHeads, 37, 12, dtype, withState, withMask, generator);
                        const auto expected = models::fixtures::gatedDeltaDoubleLoop(in);
                        const std::string label = "T " + std::to_string(positions) + ", Hv " + std::to_string(valueHeads) + ", " +
                                                  std::string(mx::dtypeName(dtype)) + (withState ? ", state" : "") + (withMask ? ", mask" : "");
                        const auto [y, states] = gatedDeltaUpdateWithStates(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask);
                        ASSERT_EQ(y.dtype(), dtype);
                        // Fatal on mismatch, because the slice below relies on these five axes:
                        // batch, position, value head, then the 12 × 37 state of one head.
                        ASSERT_EQ(states.shape(), (Shape{2, positions, valueHeads, 12, 37}));
                        expectOutputs(y, expected.y, dtype, label);
                        // The states are held to 1e-5 for both dtypes, which is finer than
                        // bfloat16 can represent, so they have to stay in a wider type even when y
                        // is bfloat16.
                        test::expectCloseRelativeToLargest(states, expected.states, 1e-5);
                        const auto [fusedY, finalState] =
                            models::gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask);
                        // Taking the last position and dropping its axis gives 2 × valueHeads × 12
                        // × 37, the layout in which the kernel returns its final state.
                        const Array last = mx::squeeze(mx::slice(states, {0, positions - 1, 0, 0, 0}, {2, positions, valueHeads, 12, 37}), {1});
                        test::expectCloseRelativeToLargest(finalState, last.toVector<double>(), 1e-5);
                    }
                }
            }
        }
    }
}

TEST(Qwen4ExpGatedDeltaRuleTests, AMaskedPositionKeepsTheStateBitwise) {
    std::mt19937 generator(23);
    GatedDeltaInputs in = models::fixtures::makeGatedDeltaInputs(2, 3, 1, 2, 24, 8, Dtype::float32, true, false, generator);
    // Row 0 keeps only position 1; row 1 keeps everything.
    in.mask = Array(std::vector<bool>{false, true, false, true, true, true}, Shape{2, 3});
    const auto [y, states] = gatedDeltaUpdateWithStates(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask);
    // The state row 0 starts from. Its position 0 is masked, so the first recorded state must
    // equal this one; position 2 is masked too, so the third must equal the second. expand_dims
    // adds the position axis that the recorded states have.
    const Array before = mx::slice(in.state, {0, 0, 0, 0}, {1, 2, 8, 24});
    EXPECT_TRUE(mx::array_equal(mx::slice(states, {0, 0, 0, 0, 0}, {1, 1, 2, 8, 24}), mx::expand_dims(before, 1)));
    EXPECT_TRUE(mx::array_equal(mx::slice(states, {0, 2, 0, 0, 0}, {1, 3, 2, 8, 24}), mx::slice(states, {0, 1, 0, 0, 0}, {1, 2, 2, 8, 24})));
}

TEST(Qwen4ExpGatedDeltaRuleTests, RefusesRanksTheStepCannotTake) {
    // With zeros everywhere the gate is sigmoid(0), exactly 0.5, so equality needs no tolerance.
    // The result takes the shape of the middle argument.
    EXPECT_TRUE(mx::array_equal(qwen4ExpGatedDeltaG(mx::zeros({2}), mx::zeros({1, 3, 2}), mx::zeros({2})), mx::full({1, 3, 2}, 0.5f)));
    const Array q = mx::zeros({1, 2, 4});
    const Array v = mx::zeros({1, 2, 3});
    // The state pairs the 3 channels of v with the 4 channels of q, which also serves as the key,
    // for each of the 2 heads.
    const Array state = mx::zeros({1, 2, 3, 4});
    const Array beta = mx::zeros({1, 2});
    const auto gating = thrownError<mx::ArrayError>([&] {
        qwen4ExpGatedDeltaStepOps(q, q, v, mx::zeros({1, 2, 4, 1}), beta, state, Array());
    });
    // Stops here if nothing was thrown, since the next line dereferences the caught error.
    ASSERT_TRUE(gating);
    EXPECT_EQ(gating->description(), "Unsupported gating shape [1, 2, 4, 1]");
    // The gate now has an accepted rank, which leaves the four-axis mask as the cause of the
    // error.
    const auto masking = thrownError<mx::ArrayError>([&] {
        qwen4ExpGatedDeltaStepOps(q, q, v, mx::zeros({1, 2}), beta, state, mx::ones({1, 1, 1, 1}, Dtype::bool_));
    });
    ASSERT_TRUE(masking);
    EXPECT_EQ(masking->description(), "Unsupported mask shape [1, 1, 1, 1]");
    // A per-key-channel decay is a rank the step takes.
    EXPECT_EQ(qwen4ExpGatedDeltaStepOps(q, q, v, mx::ones({1, 2, 4}), beta, state, Array()).second.shape(), (Shape{1, 2, 3, 4}));

    // Three heads in q and k against four in v: four is not a multiple of three, so the key heads
    // cannot be shared out evenly among the value heads.
    const GatedDeltaInputs bad{mx::zeros({1, 2, 3, 4}), mx::zeros({1, 2, 3, 4}), mx::zeros({1, 2, 4, 5}), mx::zeros({1, 2, 4}),
                               mx::zeros({1, 2, 4}), mx::zeros({4}), mx::zeros({4}), Array(), Array()};
    EXPECT_TRUE(thrownError<mx::ArrayError>(
        [&] { gatedDeltaUpdateWithStates(bad.q, bad.k, bad.v, bad.a, bad.b, bad.aLog, bad.dtBias, bad.state, bad.mask); }));
}

}  // namespace
}  // namespace korvel::brightarc
