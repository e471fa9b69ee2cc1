/*
 * Checks the gated delta recurrence against reference values that the fixtures compute in double
 * precision. Each comparison builds seeded random inputs, runs the reference once, then runs the
 * update on every kernel path this machine offers and compares both the outputs and the final
 * state. Further tests pin down what a tolerance could hide: masked steps that must not touch the
 * state, in-place updates that must equal the returned state, the mapping of key heads to value
 * heads, and the inputs that must be refused.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Ops.h"
#include "KORVELModelFixtures/GatedDeltaReference.h"
#include "KORVELModels/GatedDeltaUpdate.h"
#include "KORVELTestSupport/ThrownError.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

using fixtures::GatedDeltaInputs;
using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

// bfloat16 outputs are held to one step of their own precision.
void expectOutputs(const Array& y, const std::vector<double>& expected, Dtype dtype, const std::string& label) {
    SCOPED_TRACE(label);
    if (dtype == Dtype::float32) {
        test::expectClose(y, expected, 1e-5);
        return;
    }
    const std::vector<double> values = y.toVector<double>();
    double largest = 0;
    for (double value : expected) largest = std::max(largest, std::abs(value));
    // Indexes both lists by the length of y, so expected must hold at least as many values as y
    // does.
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A bfloat16 has 8 significant bits, so its step at a value is two to the value's exponent
        // less 7: for 0.3 the exponent is -2 and the step 2^-9, about 0.002. The floor of 1e-30
        // keeps zero away from ilogb, whose result for it is so low that taking off 7 would
        // overflow an int.
        const double step = std::ldexp(1.0, std::ilogb(std::max(std::abs(expected[i]), 1e-30)) - 7);
        // The second bound is for values near zero, whose own step is far smaller than the
        // rounding left by larger terms that cancel. With a largest value of 2, an expected 1e-6
        // has a step of about 7e-9 but may be off by 2e-5.
        EXPECT_NEAR(values[i], expected[i], std::max(step, 1e-5 * largest)) << "at " << i;
    }
}

// A path the processor can't run is left out here instead of failing, so the tests that loop over
// this list cover fewer paths on an older machine.
std::vector<kernels::GatedDeltaPath> availablePaths() {
    std::vector<kernels::GatedDeltaPath> paths;
    for (const auto path : {kernels::GatedDeltaPath::scalar, kernels::GatedDeltaPath::avx2, kernels::GatedDeltaPath::avx512}) {
        if (kernels::gatedDeltaPathAvailable(path)) paths.push_back(path);
    }
    return paths;
}

TEST(GatedDeltaUpdateTests, DecayOfZeroLogAndZeroInputIsOneHalf) {
    // One half is exp(-exp(0) × log(1 + exp(0))), which is exp(-log 2). The decay comes back as
    // float32 although the middle input is bfloat16, and takes that input's shape, with the two
    // vectors of 2 spread over its last axis.
    const Array g = gatedDeltaDecay(mx::zeros({2}), mx::zeros({1, 3, 2}, Dtype::bfloat16), mx::zeros({2}));
    EXPECT_EQ(g.dtype(), Dtype::float32);
    EXPECT_EQ(g.shape(), (Shape{1, 3, 2}));
    for (float value : g.toVector<float>()) EXPECT_NEAR(value, 0.5f, 1e-7f);
}

TEST(GatedDeltaUpdateTests, EveryPathFollowsTheDoubleLoop) {
    std::mt19937 generator(17);
    for (const std::int64_t positions : {1, 7, 64}) {
        // With 2 key heads these give one and three value heads for each key head, so the plain
        // and the repeated mapping are both run.
        for (const std::int64_t valueHeads : {2, 6}) {
            for (const Dtype dtype : {Dtype::float32, Dtype::bfloat16}) {
                for (const bool withState : {false, true}) {
                    for (const bool withMask : {false, true}) {
                        // The key width of 37 leaves 5 over after whole vectors of 8 floats as
                        // well as of 16, so the ends of rows count too.
                        const GatedDeltaInputs in =
                            fixtures::makeGatedDeltaInputs(2, positions, 2, valueHeads, 37, 12, dtype, withState, withMask, generator);
                        // Worked out once outside the path loop, so all paths answer to the same
                        // figures.
                        const auto expected = fixtures::gatedDeltaDoubleLoop(in);
                        const std::string label = "T " + std::to_string(positions) + ", Hv " + std::to_string(valueHeads) + ", " +
                                                  std::string(mx::dtypeName(dtype)) + (withState ? ", state" : "") + (withMask ? ", mask" : "");
                        for (const auto path : availablePaths()) {
                            const auto [y, finalState] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask, path);
                            ASSERT_EQ(y.dtype(), dtype);
                            // The state is laid out as batch, value heads, value width, key width.
                            ASSERT_EQ(finalState.shape(), (Shape{2, valueHeads, 12, 37}));
                            expectOutputs(y, expected.y, dtype, label + " path " + std::to_string(static_cast<int>(path)));
                            // The state is held to the float32 tolerance even when the inputs and
                            // y are bfloat16, so a path can't round the state to the narrower type
                            // between steps.
                            test::expectClose(finalState, expected.last, 1e-5);
                        }
                    }
                }
            }
        }
    }
}

// The chunked form against the same double loop on every path: chunks that divide the length and
// that do not (a short last chunk), one position a chunk, a carried-in state and masked
// positions, which read y but leave the state alone, whichever chunk they fall in. Value widths
// of 40 and 80 leave a part vector of the products' columns and, split over threads, blocks of
// rows that start inside a head.
TEST(GatedDeltaUpdateTests, TheChunkedFormFollowsTheDoubleLoop) {
    std::mt19937 generator(19);
    for (const std::int64_t positions : {7, 64, 100}) {
        // The lengths and chunks meet in every way: 7 positions fit inside one chunk of 16, 64
        // make exactly four of them, and 100 make six with 4 left over.
        for (const std::int64_t chunk : {1, 16, 64}) {
            for (const bool withState : {false, true}) {
                for (const bool withMask : {false, true}) {
                    const std::int64_t valueDim = positions == 100 ? 80 : 40;
                    const GatedDeltaInputs in =
                        fixtures::makeGatedDeltaInputs(2, positions, 2, 6, 37, valueDim, Dtype::float32, withState, withMask, generator);
                    const auto expected = fixtures::gatedDeltaDoubleLoop(in);
                    const std::string label = "T " + std::to_string(positions) + ", chunk " + std::to_string(chunk) +
                                              (withState ? ", state" : "") + (withMask ? ", mask" : "");
                    for (const auto path : availablePaths()) {
                        const auto [y, finalState] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask,
                                                                      path, mx::ThreadPool::shared(), chunk);
                        const std::string labelled = label + " path " + std::to_string(static_cast<int>(path));
                        expectOutputs(y, expected.y, Dtype::float32, labelled);
                        // Set only after expectOutputs, which puts the same label on its own
                        // trace; set earlier, a failing output would show it twice.
                        SCOPED_TRACE(labelled);
                        test::expectClose(finalState, expected.last, 1e-5);
                    }
                }
            }
        }
    }
    // A chunk of 64 is accepted above and 65 is refused, even for a run of just 3 positions, so
    // the limit is on the chunk asked for and not on the part of it that would be used.
    const GatedDeltaInputs in = fixtures::makeGatedDeltaInputs(1, 3, 1, 1, 8, 8, Dtype::float32, false, false, generator);
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] {
        gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask, kernels::GatedDeltaPath::scalar,
                         mx::ThreadPool::shared(), 65);
    }));
}

TEST(GatedDeltaUpdateTests, AMaskedPositionKeepsTheStateBitwise) {
    std::mt19937 generator(23);
    GatedDeltaInputs in = fixtures::makeGatedDeltaInputs(2, 1, 1, 2, 24, 8, Dtype::float32, true, false, generator);
    // The mask is batch by positions and false leaves a position out. Both sequences have a single
    // position, so nothing at all may update the state.
    const Array masked = Array(std::vector<bool>{false, false}, Shape{2, 1});
    for (const auto path : availablePaths()) {
        const auto [unusedY, kept] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, masked, path);
        // Compared exactly, since a tolerance would let through a decay close to one or a tiny
        // added product.
        EXPECT_TRUE(mx::array_equal(kept, in.state)) << static_cast<int>(path);
        // The returned state must have a buffer of its own even when nothing changed, or a later
        // write to it would reach the caller's state.
        EXPECT_FALSE(kept.sharesBufferWith(in.state));
    }
}

// Updating a cache's buffer where it is gives what the returned state gives, bit for bit, from a
// carried-in state or zeros, with and without masked positions, for a step and for runs long
// enough to take the chunked form; only a contiguous float32 state of the right shape is taken.
TEST(GatedDeltaUpdateTests, TheInPlaceFormEqualsTheReturnedState) {
    std::mt19937 generator(41);
    // The spelled-out int64 values let the list deduce a single element type together with
    // chunkedFromPositions. The last length, 70, is longer than the largest chunk accepted above.
    for (const std::int64_t positions : {std::int64_t{1}, std::int64_t{9}, chunkedFromPositions, std::int64_t{70}}) {
        for (const bool withState : {false, true}) {
            for (const bool withMask : {false, true}) {
                const GatedDeltaInputs in = fixtures::makeGatedDeltaInputs(2, positions, 2, 6, 37, 12, Dtype::bfloat16, withState, withMask, generator);
                const auto [y, finalState] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask);
                // The update writes into this buffer, so a given state is copied first to keep the
                // inputs as they were. Zeros stand in for an absent state, which the returning
                // form must treat the same way.
                Array buffer = withState ? mx::copy(in.state) : mx::zeros({2, 6, 12, 37});
                // A second handle on the same buffer, taken before the call, so that the last
                // check can tell a write in place from a buffer swapped for a new one.
                const Array before = buffer;
                const Array yInPlace = gatedDeltaUpdateInPlace(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, buffer, in.mask);
                SCOPED_TRACE("T " + std::to_string(positions) + (withState ? ", state" : "") + (withMask ? ", mask" : ""));
                EXPECT_TRUE(mx::array_equal(yInPlace, y));
                EXPECT_TRUE(mx::array_equal(buffer, finalState));
                EXPECT_TRUE(buffer.sharesBufferWith(before));
            }
        }
    }
    const GatedDeltaInputs in = fixtures::makeGatedDeltaInputs(1, 2, 1, 2, 8, 8, Dtype::float32, true, false, generator);
    Array narrow = mx::astype(in.state, Dtype::bfloat16);
    Array wrongShape = mx::zeros({1, 2, 8, 9});
    // Key and value widths are both 8, so swapping the last two axes keeps the shape and changes
    // only the order in memory. The refusal can then come only from the layout.
    Array turned = mx::transpose(mx::copy(in.state), {0, 1, 3, 2});
    for (Array* state : {&narrow, &wrongShape, &turned}) {
        EXPECT_TRUE(thrownError<mx::ArrayError>([&] { gatedDeltaUpdateInPlace(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, *state, in.mask); }));
    }
}

TEST(GatedDeltaUpdateTests, AKeyHeadFeedsItsRunOfValueHeads) {
    std::mt19937 generator(29);
    const GatedDeltaInputs in = fixtures::makeGatedDeltaInputs(1, 5, 2, 4, 16, 8, Dtype::float32, false, false, generator);
    // Another key head 1 changes value heads 2 and 3 only.
    GatedDeltaInputs changed = in;
    const Array otherHead = fixtures::normalisedHeads({1, 5, 1, 16}, generator, 1.0f, Dtype::float32);
    // Key head 0 is kept and head 1 replaced. With 4 value heads over 2 key heads, each key head
    // serves a run of 2.
    changed.k = mx::concatenate({mx::slice(in.k, {0, 0, 0, 0}, {1, 5, 1, 16}), otherHead}, 2);
    const auto [y, unusedState] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, Array(), Array());
    const auto [yChanged, unusedChangedState] =
        gatedDeltaUpdate(changed.q, changed.k, changed.v, changed.a, changed.b, changed.aLog, changed.dtBias, Array(), Array());
    EXPECT_TRUE(mx::array_equal(mx::slice(y, {0, 0, 0, 0}, {1, 5, 2, 8}), mx::slice(yChanged, {0, 0, 0, 0}, {1, 5, 2, 8})));
    // Asks for a difference beyond the tolerance, so rounding alone can't pass for the effect of
    // the other key head.
    EXPECT_FALSE(mx::allclose(mx::slice(y, {0, 0, 2, 0}, {1, 5, 4, 8}), mx::slice(yChanged, {0, 0, 2, 0}, {1, 5, 4, 8})));
}

TEST(GatedDeltaUpdateTests, RefusesShapesThatDoNotFit) {
    // Key heads 3 do not divide value heads 4.
    const GatedDeltaInputs bad{mx::zeros({1, 2, 3, 4}), mx::zeros({1, 2, 3, 4}), mx::zeros({1, 2, 4, 5}), mx::zeros({1, 2, 4}),
                               mx::zeros({1, 2, 4}), mx::zeros({4}), mx::zeros({4}), Array(), Array()};
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { gatedDeltaUpdate(bad.q, bad.k, bad.v, bad.a, bad.b, bad.aLog, bad.dtBias, bad.state, bad.mask); }));
    std::mt19937 generator(31);
    const GatedDeltaInputs in = fixtures::makeGatedDeltaInputs(1, 2, 1, 2, 8, 4, Dtype::float32, false, false, generator);
    // The state's key width is 7 where the keys have 8; its other sizes fit.
    EXPECT_TRUE(thrownError<mx::ArrayError>(
        [&] { gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, mx::zeros({1, 2, 4, 7}), Array()); }));
    // The mask covers 3 positions where the run has 2.
    EXPECT_TRUE(thrownError<mx::ArrayError>(
        [&] { gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, Array(), mx::ones({1, 3}, Dtype::bool_)); }));
}

}  // namespace
}  // namespace korvel::models
