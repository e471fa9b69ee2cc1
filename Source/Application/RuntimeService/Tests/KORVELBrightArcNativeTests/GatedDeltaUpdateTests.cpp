/*
 * Checks the gated delta recurrence by running the library's two forms, one that returns the
 * states of every position and one that returns just the final state, against a plain
 * double-precision loop. Random inputs are built from a seeded generator, passed once through
 * doubleLoop, and the result serves as the reference for both forms and for each kernel path the
 * machine offers. The remaining tests pin single rules: the decay value at zero, what a masked
 * position does to the state, which value heads a key head reaches, and which shapes are refused.
 * An Array that is not valid stands for an absent state or mask throughout.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/GatedDeltaUpdate.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaRule.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

struct Inputs {
    // state and mask stay default-constructed when a case leaves them out, and doubleLoop tests
    // them with valid() before reading. The other arrays are filled for each case.
    Array q, k, v, a, b, aLog, dtBias, state, mask;
};

// Unit vectors per head, as the layer hands them over (queries also scaled by 1/√Dk).
Array normalisedHeads(const Shape& shape, std::mt19937& generator, float scale, Dtype dtype) {
    const Array raw = test::randomArray(shape, generator);
    // The sum keeps its last axis, so a [B, T, H, D] input gives lengths of [B, T, H, 1] that
    // broadcast in the division.
    const Array length = mx::sqrt(mx::sum(mx::square(raw), -1, true));
    // The cast comes last, so the length and the division are not computed from values already
    // rounded to dtype.
    return mx::astype(mx::multiply(mx::divide(raw, length), scale), dtype);
}

// The draws come from the caller's generator in a fixed order, so adding, removing or reordering
// one changes the numbers of all later inputs. State and mask are drawn last or not at all.
Inputs makeInputs(std::int64_t batch, std::int64_t positions, std::int64_t keyHeads, std::int64_t valueHeads, std::int64_t keyDim,
                  std::int64_t valueDim, Dtype dtype, bool withState, bool withMask, std::mt19937& generator) {
    Inputs in;
    in.q = normalisedHeads({batch, positions, keyHeads, keyDim}, generator, 1.0f / std::sqrt(static_cast<float>(keyDim)), dtype);
    in.k = normalisedHeads({batch, positions, keyHeads, keyDim}, generator, 1.0f, dtype);
    in.v = test::randomArray({batch, positions, valueHeads, valueDim}, generator, 1.0f, dtype);
    in.a = test::randomArray({batch, positions, valueHeads}, generator, 2.0f, dtype);
    in.b = test::randomArray({batch, positions, valueHeads}, generator, 2.0f, dtype);
    // The per-head parameters and the state take no dtype argument, so a bfloat16 case changes q,
    // k, v, a and b alone.
    in.aLog = test::randomArray({valueHeads}, generator, 1.0f);
    in.dtBias = test::randomArray({valueHeads}, generator, 1.0f);
    if (withState) in.state = test::randomArray({batch, valueHeads, valueDim, keyDim}, generator, 0.5f);
    if (withMask) {
        std::vector<bool> keep(static_cast<std::size_t>(batch * positions));
        // This drops flat indices 1, 6, 11 and so on: index 1 gives 10 % 5 = 0, index 2 gives 17 %
        // 5 = 2. With two rows of 7 positions, row 0 loses positions 1 and 6 and row 1 loses
        // position 4, so one row ends on a masked step and the other on a kept one.
        for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = (i * 7 + 3) % 5 != 0;
        in.mask = Array(keep, Shape{batch, positions});
    }
    return in;
}

struct Expected {
    std::vector<double> y;       // [B, T, Hv, Dv]
    std::vector<double> states;  // [B, T, Hv, Dv, Dk]
};

// With double input the reference stays in double until the bfloat16 case rounds it on purpose.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The recurrence in double, straight from its definition.
Expected doubleLoop(const Inputs& in) {
    const std::int64_t B = in.q.shape(0), T = in.q.shape(1), Hk = in.q.shape(2), Dk = in.q.shape(3);
    const std::int64_t Hv = in.v.shape(2), Dv = in.v.shape(3);
    const auto q = in.q.toVector<double>(), k = in.k.toVector<double>(), v = in.v.toVector<double>();
    const auto a = in.a.toVector<double>(), b = in.b.toVector<double>();
    const auto aLog = in.aLog.toVector<double>(), dtBias = in.dtBias.toVector<double>();
    // A missing state starts from zeros, which makes the first prediction 0 and the first delta v
    // times beta. The vector is a working copy that the loop overwrites.
    std::vector<double> state = in.state.valid() ? in.state.toVector<double>() : std::vector<double>(B * Hv * Dv * Dk, 0.0);
    const auto keep = in.mask.valid() ? in.mask.toVector<bool>() : std::vector<bool>(B * T, true);
    Expected out{std::vector<double>(B * T * Hv * Dv), std::vector<double>(B * T * Hv * Dv * Dk)};
    for (std::int64_t bi = 0; bi < B; ++bi) {
        for (std::int64_t t = 0; t < T; ++t) {
            for (std::int64_t h = 0; h < Hv; ++h) {
                // Each key head serves a run of Hv / Hk value heads, so Hv must be a multiple of
                // Hk. With Hv 6 and Hk 2 the run is 3: heads 0 to 2 read key head 0 and heads 3 to
                // 5 read key head 1.
                const std::int64_t kh = h / (Hv / Hk);
                const double* qv = &q[((bi * T + t) * Hk + kh) * Dk];
                const double* kv = &k[((bi * T + t) * Hk + kh) * Dk];
                const std::int64_t gate = (bi * T + t) * Hv + h;
                // The decay is exp(-exp(aLog) * softplus(a + dtBias)). It lies between 0 and 1,
                // and a larger a forgets more of the old state.
                const double g = std::exp(-std::exp(aLog[h]) * std::log1p(std::exp(a[gate] + dtBias[h])));
                // sigmoid(b) is taken in b's own dtype before it widens to float32.
                const double beta = in.b.dtype() == Dtype::bfloat16
                                        ? mx::bfloat16ToFloat(mx::floatToBfloat16(static_cast<float>(sigmoid(b[gate]))))
                                        : sigmoid(b[gate]);
                // State is indexed by batch and value head without a position, so what one step
                // writes here is what the next t reads.
                double* s = &state[(bi * Hv + h) * Dv * Dk];
                for (std::int64_t i = 0; i < Dv; ++i) {
                    double predicted = 0;
                    // The prediction needs the whole old row, which is why it has its own loop
                    // before the one that overwrites s.
                    for (std::int64_t j = 0; j < Dk; ++j) predicted += g * s[i * Dk + j] * kv[j];
                    const double delta = (v[gate * Dv + i] - predicted) * beta;
                    double y = 0;
                    for (std::int64_t j = 0; j < Dk; ++j) {
                        const double updated = g * s[i * Dk + j] + kv[j] * delta;
                        y += updated * qv[j];
                        // A masked position still produces y from the updated row, but the row is
                        // not stored, so even the decay leaves no trace in the state.
                        if (keep[bi * T + t]) s[i * Dk + j] = updated;
                    }
                    out.y[gate * Dv + i] = y;
                }
                // The copy is taken after the mask has been applied, so a masked position records
                // the state it received.
                std::copy(s, s + Dv * Dk, &out.states[gate * Dv * Dk]);
            }
        }
    }
    return out;
}

// The last position's states of [B, T, Hv, Dv, Dk].
std::vector<double> lastStates(const std::vector<double>& states, const Shape& shape) {
    const std::int64_t B = shape[0], T = shape[1], per = shape[2] * shape[3] * shape[4];
    std::vector<double> last;
    // For B 2 and T 7 this picks blocks 6 and 13, the last position of each row, in batch order.
    for (std::int64_t bi = 0; bi < B; ++bi) last.insert(last.end(), &states[(bi * T + T - 1) * per], &states[(bi * T + T) * per]);
    return last;
}

// bfloat16 outputs are held to one step of their own precision.
void expectOutputs(const Array& y, const std::vector<double>& expected, Dtype dtype, const std::string& label) {
    // float32 outputs are compared relative to the largest expected value, with no per-element
    // step.
    if (dtype == Dtype::float32) {
        SCOPED_TRACE(label);
        test::expectCloseRelativeToLargest(y, expected, 1e-5);
        return;
    }
    const std::vector<double> values = y.toVector<double>();
    double largest = 0;
    for (double value : expected) largest = std::max(largest, std::abs(value));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // bfloat16 stores 7 fraction bits, so neighbours of a value lie 2^(exponent - 7) apart.
        // For 0.3 the exponent is -2 and the step 2^-9, about 0.002. The floor of 1e-30 keeps
        // ilogb away from zero, for which it has no real exponent.
        const double step = std::ldexp(1.0, std::ilogb(std::max(std::abs(expected[i]), 1e-30)) - 7);
        // Near zero the step shrinks towards nothing, so the bound relative to the largest value
        // takes over there.
        EXPECT_NEAR(values[i], expected[i], std::max(step, 1e-5 * largest)) << label << " at " << i;
    }
}

std::vector<kernels::GatedDeltaPath> availablePaths() {
    std::vector<kernels::GatedDeltaPath> paths;
    for (const auto path : {kernels::GatedDeltaPath::scalar, kernels::GatedDeltaPath::avx2, kernels::GatedDeltaPath::avx512}) {
        // Paths the processor cannot run are left out, so the loops over this list cover fewer
        // cases on an older machine instead of failing.
        if (kernels::gatedDeltaPathAvailable(path)) paths.push_back(path);
    }
    return paths;
}

TEST(GatedDeltaUpdateTests, DecayOfZeroLogAndZeroInputIsOneHalf) {
    // softplus(0) is ln 2 and exp(0) is 1, so the decay is exp(-ln 2) = 0.5. The bfloat16 input
    // must still give a float32 decay.
    const Array g = qwen4ExpGatedDeltaG(mx::zeros({2}), mx::zeros({1, 3, 2}, Dtype::bfloat16), mx::zeros({2}));
    EXPECT_EQ(g.dtype(), Dtype::float32);
    EXPECT_EQ(g.shape(), (Shape{1, 3, 2}));
    for (float value : g.toVector<float>()) EXPECT_NEAR(value, 0.5f, 1e-7f);
}

TEST(GatedDeltaUpdateTests, BothFormsFollowTheDoubleLoop) {
    std::mt19937 generator(17);
    for (const std::int64_t positions : {1, 7, 64}) {
        for (const std::int64_t valueHeads : {2, 6}) {
            for (const Dtype dtype : {Dtype::float32, Dtype::bfloat16}) {
                for (const bool withState : {false, true}) {
                    for (const bool withMask : {false, true}) {
                        // A key dimension of 37 is no multiple of the 8 or 16 floats in an AVX2 or
                        // AVX-512 register; both leave a remainder of 5, so a loop over whole
                        // registers alone would miss the tail.
                        const Inputs in = makeInputs(2, positions, 2, valueHeads, 37, 12, dtype, withState, withMask, generator);
                        const Expected expected = doubleLoop(in);
                        const std::string label = "T " + std::to_string(positions) + ", Hv " + std::to_string(valueHeads) + ", " +
                                                  std::string(mx::dtypeName(dtype)) + (withState ? ", state" : "") + (withMask ? ", mask" : "");
                        // This form takes no path, so it runs once per case, outside the loop over
                        // paths.
                        const auto [y, states] = gatedDeltaUpdateWithStates(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask);
                        ASSERT_EQ(y.dtype(), dtype);
                        ASSERT_EQ(states.shape(), (Shape{2, positions, valueHeads, 12, 37}));
                        expectOutputs(y, expected.y, dtype, label + " per step");
                        test::expectCloseRelativeToLargest(states, expected.states, 1e-5);
                        const std::vector<double> last = lastStates(expected.states, states.shape());
                        for (const auto path : availablePaths()) {
                            const auto [fusedY, finalState] =
                                gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask, path);
                            ASSERT_EQ(fusedY.dtype(), dtype);
                            ASSERT_EQ(finalState.shape(), (Shape{2, valueHeads, 12, 37}));
                            expectOutputs(fusedY, expected.y, dtype, label + " fused " + std::to_string(static_cast<int>(path)));
                            test::expectCloseRelativeToLargest(finalState, last, 1e-5);
                        }
                    }
                }
            }
        }
    }
}

TEST(GatedDeltaUpdateTests, AMaskedPositionKeepsTheStateBitwise) {
    std::mt19937 generator(23);
    Inputs in = makeInputs(2, 3, 1, 2, 24, 8, Dtype::float32, true, false, generator);
    // Row 0 keeps only position 1; row 1 keeps everything.
    in.mask = Array(std::vector<bool>{false, true, false, true, true, true}, Shape{2, 3});
    const auto [y, states] = gatedDeltaUpdateWithStates(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask);
    // Cut from row 0 of the initial state, whose first position is masked and so must hand these
    // values on unchanged.
    const Array before = mx::slice(in.state, {0, 0, 0, 0}, {1, 2, 8, 24});
    EXPECT_TRUE(mx::array_equal(mx::slice(states, {0, 0, 0, 0, 0}, {1, 1, 2, 8, 24}), mx::expand_dims(before, 1)));
    // Position 2 of row 0 is masked, so it must repeat what position 1 left behind.
    EXPECT_TRUE(mx::array_equal(mx::slice(states, {0, 2, 0, 0, 0}, {1, 3, 2, 8, 24}), mx::slice(states, {0, 1, 0, 0, 0}, {1, 2, 2, 8, 24})));

    // A single masked step through the kernel gives back the state it was handed.
    const Array single = Array(std::vector<bool>{false, false}, Shape{2, 1});
    auto slicePositions = [](const Array& a) {
        Shape stop = a.shape();
        // Cutting axis 1 alone lets one lambda serve both the rank 4 arrays (q, k, v) and the rank
        // 3 ones (a, b).
        stop[1] = 1;
        return mx::slice(a, Shape(a.ndim(), 0), stop);
    };
    for (const auto path : availablePaths()) {
        const auto [unusedY, kept] = gatedDeltaUpdate(slicePositions(in.q), slicePositions(in.k), slicePositions(in.v), slicePositions(in.a),
                                                       slicePositions(in.b), in.aLog, in.dtBias, in.state, single, path);
        EXPECT_TRUE(mx::array_equal(kept, in.state)) << static_cast<int>(path);
        // Equal values are not enough: returning the input array itself would pass the check
        // above, and the final state has to own its buffer.
        EXPECT_FALSE(kept.sharesBufferWith(in.state));
    }
}

TEST(GatedDeltaUpdateTests, AKeyHeadFeedsItsRunOfValueHeads) {
    std::mt19937 generator(29);
    const Inputs in = makeInputs(1, 5, 2, 4, 16, 8, Dtype::float32, false, false, generator);
    // Another key head 1 changes value heads 2 and 3 only.
    Inputs changed = in;
    // The generator has moved on since makeInputs, so this head differs from the one it replaces.
    const Array otherHead = normalisedHeads({1, 5, 1, 16}, generator, 1.0f, Dtype::float32);
    changed.k = mx::concatenate({mx::slice(in.k, {0, 0, 0, 0}, {1, 5, 1, 16}), otherHead}, 2);
    const auto [y, unusedState] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, Array(), Array());
    const auto [yChanged, unusedChangedState] = gatedDeltaUpdate(changed.q, changed.k, changed.v, changed.a, changed.b, changed.aLog,
                                                                 changed.dtBias, Array(), Array());
    // Value heads 0 and 1 read key head 0, which is untouched, so their outputs must match exactly
    // and not just closely.
    EXPECT_TRUE(mx::array_equal(mx::slice(y, {0, 0, 0, 0}, {1, 5, 2, 8}), mx::slice(yChanged, {0, 0, 0, 0}, {1, 5, 2, 8})));
    // The comparison uses a tolerance, so a difference of mere rounding would not count as a
    // change.
    EXPECT_FALSE(mx::allclose(mx::slice(y, {0, 0, 2, 0}, {1, 5, 4, 8}), mx::slice(yChanged, {0, 0, 2, 0}, {1, 5, 4, 8})));
}

TEST(GatedDeltaUpdateTests, RefusesRanksTheStepCannotTake) {
    // The step form has no position axis: q and k are [B, H, Dk], v is [B, H, Dv] and the state is
    // [B, H, Dv, Dk].
    const Array q = mx::zeros({1, 2, 4});
    const Array v = mx::zeros({1, 2, 3});
    const Array state = mx::zeros({1, 2, 3, 4});
    const Array beta = mx::zeros({1, 2});
    const auto gating = thrownError<mx::ArrayError>([&] {
        qwen4ExpGatedDeltaStepOps(q, q, v, mx::zeros({1, 2, 4, 1}), beta, state, Array());
    });
    // The result must be asserted before it is dereferenced, since it is empty when nothing was
    // thrown.
    ASSERT_TRUE(gating);
    EXPECT_EQ(gating->description(), "Unsupported gating shape [1, 2, 4, 1]");
    const auto masking = thrownError<mx::ArrayError>([&] {
        qwen4ExpGatedDeltaStepOps(q, q, v, mx::zeros({1, 2}), beta, state, mx::ones({1, 1, 1, 1}, Dtype::bool_));
    });
    ASSERT_TRUE(masking);
    EXPECT_EQ(masking->description(), "Unsupported mask shape [1, 1, 1, 1]");
    // A per-key-channel decay is a rank the step takes.
    EXPECT_EQ(qwen4ExpGatedDeltaStepOps(q, q, v, mx::ones({1, 2, 4}), beta, state, Array()).second.shape(), (Shape{1, 2, 3, 4}));

    // Three key heads cannot be shared out evenly among four value heads. The other dimensions
    // agree, so the head counts are what both forms have to refuse.
    const Inputs bad{mx::zeros({1, 2, 3, 4}), mx::zeros({1, 2, 3, 4}), mx::zeros({1, 2, 4, 5}), mx::zeros({1, 2, 4}), mx::zeros({1, 2, 4}),
                     mx::zeros({4}), mx::zeros({4}), Array(), Array()};
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { gatedDeltaUpdate(bad.q, bad.k, bad.v, bad.a, bad.b, bad.aLog, bad.dtBias, bad.state, bad.mask); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>(
        [&] { gatedDeltaUpdateWithStates(bad.q, bad.k, bad.v, bad.a, bad.b, bad.aLog, bad.dtBias, bad.state, bad.mask); }));
}

}  // namespace
}  // namespace korvel::brightarc
