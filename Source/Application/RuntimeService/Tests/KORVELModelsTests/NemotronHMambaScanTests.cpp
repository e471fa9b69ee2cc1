/*
 * Checks the Mamba scan, its softplus, the gated group norm and the expert routing directly on
 * small random or hand-picked arrays, without a model or a checkpoint. The scan has no outside
 * reference here: its scalar recurrent form is the yardstick for the other paths and chunk sizes.
 * The norm and the routing are compared with values worked out in double inside the tests.
 * Generators have fixed seeds, so a failure repeats, but adding or moving a draw changes all the
 * arrays drawn after it.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/NemotronHMambaScan.h"
#include "KORVELModels/NemotronHRouting.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

using nemotronh::kernels::MambaPath;

NemotronHConfiguration scanConfiguration() {
    NemotronHConfiguration c;
    c.hiddenSize = 64;
    c.mambaHeads = 4;
    c.mambaHeadDimensions = 12;  // not a multiple of 8: the vector paths' tails run too
    // The channels are heads · head size + 2 · groups · state size: 4 · 12 + 2 · 2 · 18 = 48 + 72
    // = 120.
    c.stateSize = 18;  // 120 convolution channels: its vector path's tail runs too
    c.groups = 2;
    c.convolutionKernel = 4;
    // An open range from 0 to infinity, so no positive finite time step falls outside it.
    c.timeStepMinimum = 0;
    c.timeStepMaximum = INFINITY;
    return c;
}

NemotronHMambaWeights scanWeights(const NemotronHConfiguration& c, std::mt19937& generator) {
    NemotronHMambaWeights w;
    w.convolution = test::randomArray({c.convolutionKernel, c.convolutionChannels()}, generator);
    w.convolutionBias = mx::multiply(test::randomArray({c.convolutionChannels()}, generator), 0.1f);
    w.dtBias = mx::subtract(mx::multiply(test::randomArray({c.mambaHeads}, generator), 1.5f), 2.5f);  // [-4, -1]
    // `A` is given as the negative rate itself, not as a logarithm. A draw of −1 gives −(−7.5 +
    // 8.5) = −1 and a draw of 1 gives −16; a negative rate makes the state decay instead of grow.
    w.A = mx::negative(mx::add(mx::multiply(test::randomArray({c.mambaHeads}, generator), 7.5f), 8.5f));  // [-16, -1]
    w.D = mx::add(mx::multiply(test::randomArray({c.mambaHeads}, generator), 0.1f), 1.0f);
    w.normWeight = mx::add(mx::multiply(test::randomArray({c.mambaInnerSize()}, generator), 0.1f), 1.0f);
    return w;
}

struct ScanResult {
    mx::Array output;
    mx::Array history;
    mx::Array state;
};

// Runs one scan on copies of the history and the state and returns both with the output. The scan
// updates these two arrays in place, so without the copies a second run would start from the first
// one's end state and the comparison would mean nothing.
ScanResult scan(const NemotronHConfiguration& c, const NemotronHMambaWeights& w, const mx::Array& projected, const mx::Array& history,
                const mx::Array& state, const NemotronHScanOptions& options) {
    ScanResult result{{}, mx::copy(history), mx::copy(state)};
    result.output = nemotronHMambaScan(c, w, projected, result.history, result.state, options);
    return result;
}

void expectClose(const mx::Array& actual, const mx::Array& expected, double tolerance) {
    test::expectClose(actual, expected.toVector<double>(), tolerance);
}

TEST(NemotronHMambaScanTest, ChunkedFormEqualsTheRecurrenceOnEveryPathAndChunkSize) {
    const NemotronHConfiguration c = scanConfiguration();
    std::mt19937 generator(5);
    const NemotronHMambaWeights w = scanWeights(c, generator);
    // Two sequences continuing from a history and a state of their own.
    const mx::Array projected = test::randomArray({2, 100, c.inputProjectionRows()}, generator);
    const mx::Array history = test::randomArray({2, c.convolutionKernel - 1, c.convolutionChannels()}, generator);
    const mx::Array state = test::randomArray({2, c.mambaHeads, c.mambaHeadDimensions, c.stateSize}, generator);

    NemotronHScanOptions reference;
    reference.form = NemotronHScanForm::recurrent;
    reference.path = MambaPath::scalar;
    // All later runs start from the same inputs as this one, so any difference comes from the
    // path, the form or the chunk size alone.
    const ScanResult expected = scan(c, w, projected, history, state, reference);

    std::vector<MambaPath> paths{MambaPath::scalar};
    // The vector path is tried only where the CPU offers it; elsewhere the test covers the scalar
    // path alone.
    if (nemotronh::kernels::mambaPathAvailable(MambaPath::avx2)) paths.push_back(MambaPath::avx2);
    for (const MambaPath path : paths) {
        // 0 stands for the recurrent form, the rest are chunk sizes. Against 100 positions, 5
        // divides evenly, 16 leaves a rest of 4, 64 leaves 36, and 256 is longer than the whole
        // input.
        for (const std::int64_t chunk : {0, 1, 5, 16, 64, 256}) {
            SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)) + ", chunk " + std::to_string(chunk));
            NemotronHScanOptions options;
            options.path = path;
            options.form = chunk == 0 ? NemotronHScanForm::recurrent : NemotronHScanForm::chunked;
            // Keeps the size at 1 or more for the recurrent case, where `chunk` is 0.
            options.chunkSize = std::max<std::int64_t>(chunk, 1);
            const ScanResult actual = scan(c, w, projected, history, state, options);
            expectClose(actual.output, expected.output, 1e-4);
            expectClose(actual.state, expected.state, 1e-4);
            // The history holds input rows that are carried over and not computed, so it has to
            // match exactly, while output and state get a tolerance for rounding.
            EXPECT_TRUE(mx::array_equal(actual.history, expected.history));
        }
    }
    // The new history is the last K − 1 rows of xBC.
    const mx::Array lastRows = mx::slice(projected, {0, 97, c.mambaInnerSize()}, {2, 100, c.mambaInnerSize() + c.convolutionChannels()});
    // With K = 4 the three rows kept are positions 97 to 99. Their columns 48 to 167 skip the 48
    // gate columns in front and the 4 time-step columns behind.
    EXPECT_TRUE(mx::array_equal(expected.history, lastRows));
}

// Each call spoils one argument and leaves the others valid, so a throw can be traced to that
// argument.
TEST(NemotronHMambaScanTest, RefusesStatesItCannotWriteOrThatDoNotFit) {
    const NemotronHConfiguration c = scanConfiguration();
    std::mt19937 generator(6);
    const NemotronHMambaWeights w = scanWeights(c, generator);
    const mx::Array projected = test::randomArray({1, 3, c.inputProjectionRows()}, generator);
    const mx::Array history = mx::zeros({1, 3, c.convolutionChannels()});
    const mx::Array state = mx::zeros({1, c.mambaHeads, c.mambaHeadDimensions, c.stateSize});
    // The last axis is 1 where the state size of 18 is needed.
    EXPECT_THROW(nemotronHMambaScan(c, w, projected, history, mx::zeros({1, c.mambaHeads, c.mambaHeadDimensions, 1})), ModelError);
    EXPECT_THROW(nemotronHMambaScan(c, w, projected, mx::astype(history, mx::bfloat16), state), ModelError);
    EXPECT_THROW(nemotronHMambaScan(c, w, projected, history, mx::placeholder(state.shape())), ModelError);
    // Dropping the first column leaves 171 of the 172 projected values (48 + 120 + 4).
    EXPECT_THROW(nemotronHMambaScan(c, w, mx::slice(projected, {0, 0, 1}, projected.shape()), history, state), ModelError);
}

TEST(NemotronHMambaScanTest, SoftplusStaysFiniteAtTheExtremes) {
    using nemotronh::kernels::softplus;
    // exp(100) is beyond the range of a float, so a direct log(1 + exp(a)) would give infinity
    // here.
    EXPECT_EQ(softplus(100.0f), 100.0f);
    EXPECT_TRUE(std::isfinite(softplus(-100.0f)));
    EXPECT_GE(softplus(-100.0f), 0.0f);
    // exp(−100) is about 4e-44, a subnormal float. The bound accepts that value as well as a
    // result flushed to 0.
    EXPECT_LT(softplus(-100.0f), 1e-40f);
    EXPECT_FLOAT_EQ(softplus(0.0f), std::log(2.0f));
    // The exact value exceeds 20.5 by about 1e-9, far less than the spacing of floats at that
    // size.
    EXPECT_FLOAT_EQ(softplus(20.5f), 20.5f);
}

TEST(NemotronHMambaScanTest, GatedNormNormalisesEachGroupOnItsOwnAfterTheGate) {
    std::mt19937 generator(8);
    const mx::Array y = test::randomArray({1, 8}, generator);
    const mx::Array z = test::randomArray({1, 8}, generator);
    // Weights lie between 1 and 3, so none is near 0 and hides a wrong channel.
    const mx::Array weight = mx::add(test::randomArray({8}, generator), 2.0f);
    const mx::Array out = nemotronHGatedGroupNorm(y, z, weight, 2, 1e-5f);

    // Group 0 by hand: gate first, then its own four channels' root mean square.
    const auto yv = y.toVector<double>(), zv = z.toVector<double>(), wv = weight.toVector<double>();
    std::vector<double> gated(4);
    double squares = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The gate is SiLU of z, z · sigmoid(z), written as one quotient.
        gated[i] = yv[i] * zv[i] / (1 + std::exp(-zv[i]));
        squares += gated[i] * gated[i];
    }
    const double inverse = 1 / std::sqrt(squares / 4 + 1e-5);
    const auto outv = out.toVector<double>();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(outv[i], gated[i] * inverse * wv[i], 1e-5);

    // Other inputs in group 1 leave group 0 exactly as it was.
    const mx::Array changedY = mx::concatenate({mx::slice(y, {0, 0}, {1, 4}), test::randomArray({1, 4}, generator)}, 1);
    const auto changed = nemotronHGatedGroupNorm(changedY, z, weight, 2, 1e-5f).toVector<double>();
    // Exact equality is meant: a norm taken over all eight channels would shift these values as
    // soon as group 1 changes.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(changed[i], outv[i]);
    EXPECT_NE(changed[5], outv[5]);
    // Eight channels do not divide into three groups.
    EXPECT_THROW(nemotronHGatedGroupNorm(y, z, weight, 3, 1e-5f), ModelError);
}

// The bias enters the score that ranks the experts, while the weight comes from the sigmoid
// without it. The expected indices are listed best first, so the order is checked as well as the
// choice.
TEST(NemotronHRoutingTest, TheCorrectionBiasChoosesExpertsButNeverWeighsThem) {
    const mx::Array logits({0.0f, 0.2f, 0.1f, -0.3f}, {1, 4});
    const auto sigmoid = [](double a) { return 1 / (1 + std::exp(-a)); };
    struct Case {
        std::vector<float> bias;
        bool normalize;
        std::vector<std::int32_t> chosen;
        std::vector<double> weights;
    };
    // About 0.550, 0.525 and 0.426; expert 0 has 0.5. With a bias of 0.5 expert 3 scores 0.926 and
    // comes first, yet it still weighs in with 0.426.
    const double s1 = sigmoid(0.2), s2 = sigmoid(0.1), s3 = sigmoid(-0.3);
    const Case cases[] = {
        {{0, 0, 0, 0}, true, {1, 2}, {s1 / (s1 + s2) * 2.5, s2 / (s1 + s2) * 2.5}},
        // +0.5 lifts expert 3 above every other choice; its weight is still its plain sigmoid.
        {{0, 0, 0, 0.5f}, true, {3, 1}, {s3 / (s3 + s1) * 2.5, s1 / (s3 + s1) * 2.5}},
        {{0, 0, 0, 0.5f}, false, {3, 1}, {s3 * 2.5, s1 * 2.5}},
    };
    for (const Case& c : cases) {
        const NemotronHRouting routing = nemotronHRoute(logits, mx::Array(c.bias, {4}), 2, c.normalize, 2.5f);
        EXPECT_EQ(routing.indices.toVector<std::int32_t>(), c.chosen);
        const auto weights = routing.weights.toVector<double>();
        for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(weights[j], c.weights[j], 1e-6);
    }
    // Five experts cannot be chosen from four.
    EXPECT_THROW(nemotronHRoute(logits, mx::zeros({4}), 5, true, 1.0f), ModelError);
}

}  // namespace
}  // namespace korvel::models
