/*
 * Tests the gated residual that mixes several parallel streams into one input and derives a weight
 * per stream for injecting a block's result. A scalar double-precision reference fixes the
 * expected numbers; the faster routes (row loops, fused gates, compiled path) are then held to
 * that reference or to a plainer route through the same module. The other tests cover ablations,
 * parity capture, use without injection weights, and refused shapes. The fixture draws its weights
 * and streams from one seeded generator, and some tests go on drawing from it.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedResidual.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

// H channels in each of S streams lie side by side in one row of C = 32 values, so channel h of
// stream s is at s * H + h. R is also 32, which makes the down and up matrices the same shape:
// swapping them would pass a shape check and show up in the values alone.
constexpr std::int64_t H = 8;
constexpr std::int64_t S = 4;
constexpr std::int64_t C = H * S;
constexpr std::int64_t R = 32;
// Goes both to the module and to the reference; the two have to use the same value to agree.
constexpr float eps = 1e-6f;

// Filled by position in randomWeights and in the typed copy further down, so the order of the
// members matters there.
struct Weights {
    Array norm;    // [C]
    Array down;    // [R, C]
    Array up;      // [C, R]
    Array inject;  // [S, C]
};

Weights randomWeights(std::mt19937& generator) {
    // A braced list is evaluated from left to right, which fixes the order of the draws and so the
    // values each weight gets for a given seed.
    return {test::randomArray({C}, generator, 0.5f), test::randomArray({R, C}, generator, 0.5f), test::randomArray({C, R}, generator, 0.5f),
            test::randomArray({S, C}, generator, 0.5f)};
}

// Builds a residual with injection weights and unpacked projections, then loads the weights under
// their parameter names. The default prefix is not empty, so captures work by default; a test of
// the compiled path with capture switched on has to pass an empty one.
std::unique_ptr<Qwen4ExpGatedResidual> makeResidual(const Weights& weights, std::string prefix = "attn_",
                                                    Qwen4ExpLayerBenchAblation ablation = Qwen4ExpLayerBenchAblation::none) {
    auto residual = std::make_unique<Qwen4ExpGatedResidual>(test::smallTextConfiguration(H, S, R), eps, true, std::nullopt,
                                                            std::move(prefix), ablation);
    residual->update({{"hc_norm.weight", weights.norm},
                      {"input_mix_weight_down.weight", weights.down},
                      {"input_mix_weight_up.weight", weights.up},
                      {"block_inject_weight.weight", weights.inject}});
    return residual;
}

// Flat row-major results: channel h of position p is mixed[p * H + h], and the weight of stream s
// is injection[p * S + s].
struct Reference {
    std::vector<double> mixed;      // [positions, H]
    std::vector<double> injection;  // [positions, S]
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Steps 1–6 of the hyper-connection mixing, in double, position by position.
Reference reference(const Array& streams, const Weights& weights) {
    const std::vector<double> x = streams.toVector<double>();
    const std::vector<double> norm = weights.norm.toVector<double>();
    const std::vector<double> down = weights.down.toVector<double>();
    const std::vector<double> up = weights.up.toVector<double>();
    const std::vector<double> inject = weights.inject.toVector<double>();
    // Batch and position axes are treated as one: 2 × 3 × 32 values make 6 positions. This works
    // because no position depends on another.
    const std::size_t positions = x.size() / C;
    Reference out{std::vector<double>(positions * H, 0.0), std::vector<double>(positions * S, 0.0)};
    for (std::size_t p = 0; p < positions; ++p) {
        const double* row = x.data() + p * C;
        std::vector<double> normed(C);
        // Each stream is normalised by its own root mean square, not by that of the whole row. The
        // weight is an offset from one, so a zero weight leaves the plain result: a stream of 2s
        // has a mean square of 4, a factor of about 0.5, and becomes 1s.
        for (std::int64_t s = 0; s < S; ++s) {
            double squares = 0;
            for (std::int64_t h = 0; h < H; ++h) squares += row[s * H + h] * row[s * H + h];
            const double factor = 1.0 / std::sqrt(squares / H + eps);
            for (std::int64_t h = 0; h < H; ++h) normed[s * H + h] = row[s * H + h] * factor * (1.0 + norm[s * H + h]);
        }
        std::vector<double> d(R);
        for (std::int64_t r = 0; r < R; ++r) {
            double sum = 0;
            for (std::int64_t c = 0; c < C; ++c) sum += down[r * C + c] * normed[c];
            // The division by the number of streams has to come before the activation x *
            // sigmoid(x), which is not linear; dividing afterwards would give other numbers.
            sum /= S;
            d[r] = sum * sigmoid(sum);
        }
        for (std::int64_t c = 0; c < C; ++c) {
            double sum = 0;
            for (std::int64_t r = 0; r < R; ++r) sum += up[c * R + r] * d[r];
            // c % H folds the streams onto each other: c = 19 is channel 3 of stream 2 and adds to
            // mixed channel 3. Each value is scaled by its own gate, so the result is a gated mean
            // over the streams.
            out.mixed[p * H + c % H] += sigmoid(sum) * normed[c] / S;
        }
        for (std::int64_t s = 0; s < S; ++s) {
            double sum = 0;
            for (std::int64_t c = 0; c < C; ++c) sum += inject[s * C + c] * normed[c];
            // Doubling the sigmoid puts the weight between 0 and 2, with a sum of zero giving the
            // neutral weight 1.
            out.injection[p * S + s] = 2.0 * sigmoid(sum / S);
        }
    }
    return out;
}

// The members are initialised in the order they are declared: weights and streams both draw from
// generator, so it has to come first. GoogleTest builds a new fixture for each test, so each
// starts again from the same seed and sees the same values.
class Qwen4ExpGatedResidualTests : public ::testing::Test {
protected:
    std::mt19937 generator{21};
    Weights weights = randomWeights(generator);
    Array streams = test::randomArray({2, 3, C}, generator, 2.0f);
};

TEST_F(Qwen4ExpGatedResidualTests, MixesAndInjectsAsTheDoubleReference) {
    auto residual = makeResidual(weights);
    const Qwen4ExpGatedResidualOutput output = (*residual)(streams);
    const Reference expected = reference(streams, weights);
    EXPECT_EQ(output.mixedInput.shape(), (Shape{2, 3, H}));
    EXPECT_EQ(output.injectionWeights.shape(), (Shape{2, 3, S}));
    // The streams are handed on as they came in, sharing their buffer and not copied.
    EXPECT_TRUE(output.original.sharesBufferWith(streams));
    test::expectCloseRelativeToLargest(output.mixedInput, expected.mixed, 1e-5);
    test::expectCloseRelativeToLargest(output.injectionWeights, expected.injection, 1e-5);
    for (float weight : output.injectionWeights.toVector<float>()) {
        EXPECT_GT(weight, 0.0f);
        EXPECT_LT(weight, 2.0f);
    }
    // The mixed input can also be asked for alone, without the injection weights, and has to meet
    // the same reference.
    test::expectCloseRelativeToLargest(residual->mixedInput(streams), expected.mixed, 1e-5);
}

// Contiguous streams take the row loops, strided ones the array operations: both hold to the
// reference, in float32 and in bfloat16 (there to its rounding).
TEST_F(Qwen4ExpGatedResidualTests, RowLoopsAndArrayPathBothHoldToTheReference) {
    // Drawn with the first two axes swapped, so that the transpose below yields 2 × 3 × C with
    // strides that are not contiguous. The copy then holds the same values packed.
    const Array swapped = test::randomArray({3, 2, C}, generator, 2.0f);
    for (const Dtype dtype : {Dtype::float32, Dtype::bfloat16}) {
        const Array strided = mx::transpose(mx::astype(swapped, dtype), {1, 0, 2});
        // The layout selects the path, so both layouts are asserted; otherwise the test could run
        // one path twice and still pass.
        ASSERT_FALSE(strided.isContiguous());
        const Array packed = mx::copy(strided);
        ASSERT_TRUE(packed.isContiguous());
        // 3e-2 is nearly four bfloat16 steps at 1.0 (2^-7 = 0.0078 each), which leaves room for
        // rounding that builds up over the chained products.
        const double tolerance = dtype == Dtype::float32 ? 1e-5 : 3e-2;
        Weights typed{mx::astype(weights.norm, dtype), mx::astype(weights.down, dtype), mx::astype(weights.up, dtype),
                      mx::astype(weights.inject, dtype)};
        auto residual = makeResidual(typed);
        for (const Array& given : {packed, strided}) {
            SCOPED_TRACE(testing::Message() << (dtype == Dtype::float32 ? "float32" : "bfloat16") << (given.isContiguous() ? " contiguous" : " strided"));
            // The reference reads the weights and streams after their rounding to dtype, and
            // widening them again is exact. The tolerance therefore covers the arithmetic and not
            // the rounding of the inputs.
            const Reference expected = reference(mx::astype(given, Dtype::float32), typed);
            const Qwen4ExpGatedResidualOutput output = (*residual)(given);
            EXPECT_EQ(output.mixedInput.dtype(), dtype);
            EXPECT_EQ(output.injectionWeights.dtype(), dtype);
            test::expectCloseRelativeToLargest(output.mixedInput, expected.mixed, tolerance);
            test::expectCloseRelativeToLargest(output.injectionWeights, expected.injection, tolerance);
        }
    }
}

// Streams wider than one run of the row loops (and not a whole number of runs) split into
// pieces across the pool: the row loops still give the array path's result.
TEST_F(Qwen4ExpGatedResidualTests, RowLoopsOfWideStreamsEqualTheArrayPath) {
    struct Case {
        std::int64_t hidden, streams, rank, positions;
    };
    // The widths 1030 and 513 are not multiples of 8, and the last case has a single stream of 40
    // channels over seven positions.
    for (const Case& c : {Case{1030, 3, 16, 1}, Case{513, 4, 8, 5}, Case{2560, 4, 64, 1}, Case{40, 1, 8, 7}}) {
        SCOPED_TRACE(std::to_string(c.streams) + " x " + std::to_string(c.hidden));
        const std::int64_t channels = c.hidden * c.streams;
        Qwen4ExpGatedResidual residual(test::smallTextConfiguration(c.hidden, c.streams, c.rank), eps, true, std::nullopt, "", Qwen4ExpLayerBenchAblation::none);
        residual.update({{"hc_norm.weight", test::randomArray({channels}, generator, 0.5f)},
                         {"input_mix_weight_down.weight", test::randomArray({c.rank, channels}, generator, 0.1f)},
                         {"input_mix_weight_up.weight", test::randomArray({channels, c.rank}, generator, 0.5f)},
                         {"block_inject_weight.weight", test::randomArray({c.streams, channels}, generator, 0.1f)}});
        // Twice as many channels are drawn and every second one is taken, which gives the wanted
        // width with a stride of 2. The packed copy has equal values, so a difference between the
        // two results comes from the path taken.
        const Array wide = test::randomArray({1, c.positions, 2 * channels}, generator, 2.0f);
        const Array strided = mx::slice(wide, {0, 0, 0}, {1, c.positions, 2 * channels}, {1, 1, 2});
        const Array packed = mx::copy(strided);
        ASSERT_FALSE(strided.isContiguous());
        ASSERT_TRUE(packed.isContiguous());
        const Qwen4ExpGatedResidualOutput rows = residual(packed);
        const Qwen4ExpGatedResidualOutput arrays = residual(strided);
        EXPECT_TRUE(mx::allclose(rows.mixedInput, arrays.mixedInput, 1e-5, 1e-6));
        EXPECT_TRUE(mx::allclose(rows.injectionWeights, arrays.injectionWeights, 1e-5, 1e-6));
    }
}

// With packed projections the up product's gates are mixed on the threads that compute them, and
// one position's streams are normalised on the threads that prepare the down product's input:
// the same result, bit for bit, as with the gates and the normalised streams made into arrays
// first, for widths that are and are not whole vectors, one to nine positions (nine take the
// arrays), every dtype.
TEST_F(Qwen4ExpGatedResidualTests, GatesMixedWhereTheyAreComputedEqualTheGatesArray) {
    struct Case {
        std::int64_t hidden, streams, rank, positions;
        int group;
        Dtype dtype;
    };
    // Rows are whole numbers of quantisation groups in each case: 4 × 520 = 2080 channels are 65
    // groups of 32, and a rank of 64 is one group of 64. A new case should keep this for the
    // channels as well as for the rank, since the up matrix has rows of rank length.
    for (const Case& c : {Case{2560, 4, 64, 1, 32, Dtype::bfloat16}, Case{1032, 4, 32, 1, 32, Dtype::bfloat16}, Case{520, 4, 64, 3, 32, Dtype::float16},
                          Case{48, 4, 64, 8, 64, Dtype::float32}, Case{1056, 3, 64, 2, 32, Dtype::bfloat16}, Case{520, 4, 64, 9, 32, Dtype::bfloat16}}) {
        SCOPED_TRACE(std::to_string(c.streams) + " x " + std::to_string(c.hidden) + ", " + std::to_string(c.positions) + " positions, " +
                     std::string(mx::dtypeName(c.dtype)));
        const std::int64_t channels = c.hidden * c.streams;
        // Group size and bits are given twice, here to the module and below to mx::quantize, and
        // have to agree.
        const Qwen4ExpQuantizationSpec packing(c.group, 4, mx::QuantizationMode::affine);
        Qwen4ExpGatedResidual residual(test::smallTextConfiguration(c.hidden, c.streams, c.rank), eps, true, packing, "", Qwen4ExpLayerBenchAblation::none);
        mx::ParameterMap parameters{{"hc_norm.weight", mx::astype(test::randomArray({channels}, generator, 0.5f), c.dtype)}};
        // A packed projection is loaded as three arrays, weight, scales and biases, under one
        // layer name. The norm's weight stays unpacked and is put into the map before.
        const auto pack = [&](const std::string& name, std::int64_t out, std::int64_t in, float scale) {
            const mx::QuantizedWeight packed = mx::quantize(mx::astype(test::randomArray({out, in}, generator, scale), c.dtype), c.group, 4);
            parameters.insert({{name + ".weight", packed.weight}, {name + ".scales", packed.scales}, {name + ".biases", packed.biases}});
        };
        pack("input_mix_weight_down", c.rank, channels, 0.1f);
        pack("input_mix_weight_up", channels, c.rank, 0.5f);
        pack("block_inject_weight", c.streams, channels, 0.1f);
        residual.update(parameters);
        const Array streams = mx::astype(test::randomArray({1, c.positions, channels}, generator, 2.0f), c.dtype);
        // Both switches are static, so they apply to the class and not to this residual, and keep
        // their setting until changed. The baseline is taken with both off; the loop ends with
        // both on, which is how each case leaves them.
        Qwen4ExpGatedResidual::allowFusedGates(false);
        Qwen4ExpGatedResidual::allowNormWithProducts(false);
        const Qwen4ExpGatedResidualOutput separate = residual(streams);
        for (const auto& [gates, norm] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
            SCOPED_TRACE(std::string(gates ? "gates mixed" : "") + (norm ? " norm with the products" : ""));
            Qwen4ExpGatedResidual::allowFusedGates(gates);
            Qwen4ExpGatedResidual::allowNormWithProducts(norm);
            const Qwen4ExpGatedResidualOutput fused = residual(streams);
            // Exact equality, even in the 16-bit types: the fused routes have to round at the same
            // points as the separate one.
            EXPECT_TRUE(mx::array_equal(fused.mixedInput, separate.mixedInput));
            EXPECT_TRUE(mx::array_equal(fused.injectionWeights, separate.injectionWeights));
            EXPECT_EQ(fused.mixedInput.dtype(), c.dtype);
        }
    }
}

TEST_F(Qwen4ExpGatedResidualTests, AblationsBypassTheirParts) {
    auto residual = makeResidual(weights);
    // Taken before an ablation is set, as the baseline for the comparisons below.
    const Array normalMixed = (*residual)(streams).mixedInput;

    residual->setAblation(Qwen4ExpLayerBenchAblation::hyper);
    const Qwen4ExpGatedResidualOutput hyper = (*residual)(streams);
    // Without the mixing, the input is the plain mean over the stream axis and each stream is
    // injected with weight 1.
    const Array streamMean = mx::mean(mx::reshape(streams, {2, 3, S, H}), -2);
    EXPECT_TRUE(mx::allclose(hyper.mixedInput, streamMean, 1e-6, 1e-7));
    EXPECT_TRUE(mx::array_equal(hyper.injectionWeights, mx::ones({2, 3, S})));

    residual->setAblation(Qwen4ExpLayerBenchAblation::norms);
    // Capture is needed to look at the normalised streams: with the norms bypassed they must be
    // the raw streams, and the mixed input must differ from the baseline, which shows that the
    // norm has an effect on this data.
    residual->setParityCapture(true);
    const Qwen4ExpGatedResidualOutput unnormalised = (*residual)(streams);
    EXPECT_TRUE(mx::array_equal(residual->lastParityCapture().at("attn_normed"), streams));
    EXPECT_FALSE(mx::allclose(unnormalised.mixedInput, normalMixed));

    // The block input the global model reduces with ignores every ablation.
    for (const auto ablation : qwen4ExpAllAblations) {
        residual->setAblation(ablation);
        EXPECT_TRUE(mx::array_equal(residual->mixedInput(streams), normalMixed)) << rawValue(ablation);
    }
}

TEST_F(Qwen4ExpGatedResidualTests, ParityCaptureRecordsUnderItsPrefix) {
    auto residual = makeResidual(weights);
    (*residual)(streams);
    // Capture is off at first, so the call above leaves nothing behind.
    EXPECT_TRUE(residual->lastParityCapture().empty());

    residual->setParityCapture(true);
    const Qwen4ExpGatedResidualOutput output = (*residual)(streams);
    const Qwen4ExpParityCapture& capture = residual->lastParityCapture();
    ASSERT_EQ(capture.size(), 3u);
    EXPECT_TRUE(mx::array_equal(capture.at("attn_mixed"), output.mixedInput));
    EXPECT_TRUE(mx::array_equal(capture.at("attn_injection"), output.injectionWeights));
    // Runs the residual's own norm module on the streams again to get the expected value. The cast
    // to a reference throws if the module under that name is of another type.
    EXPECT_TRUE(mx::array_equal(capture.at("attn_normed"), dynamic_cast<Qwen4ExpRMSNorm&>(*residual->module("hc_norm"))(streams)));

    // Switching capture off drops what was recorded, and switching it on again does not bring it
    // back; a new call is needed to fill it.
    residual->setParityCapture(false);
    EXPECT_TRUE(residual->lastParityCapture().empty());
    residual->setParityCapture(true);
    EXPECT_TRUE(residual->lastParityCapture().empty());
}

TEST_F(Qwen4ExpGatedResidualTests, CompiledPathGivesTheEagerResult) {
    auto eager = makeResidual(weights);
    const Qwen4ExpGatedResidualOutput expected = (*eager)(streams);

    // Capture on with an empty prefix: nothing is captured, so the compiled path may run.
    auto residual = makeResidual(weights, "");
    // Preparing twice must do no harm: the call below still counts as one compiled call and gives
    // the eager result.
    residual->prepareCompiledPath();
    residual->prepareCompiledPath();
    residual->setParityCapture(true);
    const Qwen4ExpGatedResidualOutput compiled = (*residual)(streams);
    // The counter is what proves the route taken, as both routes give nearly the same numbers. It
    // must stay at 1 after the eager call further down.
    EXPECT_EQ(residual->compiledPathCalls(), 1u);
    EXPECT_TRUE(residual->lastParityCapture().empty());
    EXPECT_TRUE(mx::allclose(compiled.mixedInput, expected.mixedInput, 1e-6, 1e-7));
    EXPECT_TRUE(mx::allclose(compiled.injectionWeights, expected.injectionWeights, 1e-6, 1e-7));
    EXPECT_TRUE(compiled.original.sharesBufferWith(streams));

    // Any ablation but none and hyper runs eagerly, with the same result under `moe`.
    residual->setAblation(Qwen4ExpLayerBenchAblation::moe);
    const Qwen4ExpGatedResidualOutput moe = (*residual)(streams);
    EXPECT_EQ(residual->compiledPathCalls(), 1u);
    EXPECT_TRUE(mx::allclose(moe.mixedInput, compiled.mixedInput, 1e-6, 1e-7));

    // An active capture also runs eagerly.
    auto capturing = makeResidual(weights, "attn_");
    capturing->prepareCompiledPath();
    capturing->setParityCapture(true);
    (*capturing)(streams);
    EXPECT_EQ(capturing->compiledPathCalls(), 0u);
    EXPECT_EQ(capturing->lastParityCapture().size(), 3u);
}

// With the combine flag false the injection projection does not exist, so its weight is an unknown
// key and the update is refused by name. Mixing alone still works, whereas the full call and the
// compiled path, which both need injection weights, throw.
TEST_F(Qwen4ExpGatedResidualTests, WithoutCombineThereIsNoInjection) {
    Qwen4ExpGatedResidual mixer(test::smallTextConfiguration(H, S, R), eps, false, std::nullopt, "", Qwen4ExpLayerBenchAblation::none);
    EXPECT_EQ(mixer.module("block_inject_weight"), nullptr);
    const mx::ParameterMap complete = {{"hc_norm.weight", weights.norm},
                                       {"input_mix_weight_down.weight", weights.down},
                                       {"input_mix_weight_up.weight", weights.up}};
    mx::ParameterMap withInjection = complete;
    withInjection.emplace("block_inject_weight.weight", weights.inject);
    const auto error = thrownError<mx::ModuleUpdateError>([&] { mixer.update(withInjection); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), mx::ModuleUpdateError::Kind::unusedKey);
    EXPECT_EQ(error->key(), "block_inject_weight.weight");

    // The same module takes the complete set after the refused one.
    mixer.update(complete);
    test::expectCloseRelativeToLargest(mixer.mixedInput(streams), reference(streams, weights).mixed, 1e-5);
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { mixer(streams); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { mixer.prepareCompiledPath(); }));
}

TEST_F(Qwen4ExpGatedResidualTests, RefusesStreamsOfTheWrongShape) {
    auto residual = makeResidual(weights);
    // The three inputs miss the batch axis, have one channel too many (33 instead of 32), and
    // carry a single stream's 8 channels. The last goes to mixedInput, so both entry points are
    // covered.
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*residual)(mx::ones({3, C})); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*residual)(mx::ones({1, 3, C + 1})); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { residual->mixedInput(mx::ones({1, 3, H})); }));
}

}  // namespace
}  // namespace korvel::brightarc
