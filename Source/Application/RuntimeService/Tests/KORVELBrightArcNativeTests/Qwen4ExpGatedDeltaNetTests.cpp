/*
 * Tests the gated delta layer against a slow reference written in plain double loops, and then
 * against itself under caching, masking, capture, ablation and fused projections. The fixture
 * draws one set of weights and one input, and the same weight map goes to the layer and to the
 * reference. Closeness with a tolerance is used where the arithmetic differs, and exact equality
 * where a path should leave the numbers untouched. In the caches, slot 0 carries the convolution
 * window and slot 1 the recurrent state, and both must pass from call to call for split input to
 * match a single call.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaNet.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNormGated.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;
using Ablation = Qwen4ExpLayerBenchAblation;

constexpr std::int64_t H = 64, Hk = 2, Hv = 4, Dk = 16, Dv = 16;
// The widths come to 32, 64 and 128. Of the 128 convolution channels, 0 to 31 are queries, 32 to
// 63 keys and 64 to 127 values; the reference indexes them by these offsets.
constexpr std::int64_t keyDim = Hk * Dk, valueDim = Hv * Dv, convDim = 2 * keyDim + valueDim;
// Goes to the layer and to the output norm of the reference. The query and key norms of the
// reference have 1e-6 written out, so a change here does not reach them.
constexpr float eps = 1e-6f;

// With no gate given, outputGateType stays empty and the layer has to find its activation by the
// fallback.
Qwen4ExpTextConfiguration configuration(std::int64_t kernel, std::optional<std::string> gate = std::nullopt) {
    Qwen4ExpTextConfiguration text;
    text.hiddenSize = H;
    text.linearNumKeyHeads = Hk;
    text.linearNumValueHeads = Hv;
    text.linearKeyHeadDim = Dk;
    text.linearValueHeadDim = Dv;
    text.linearConvKernelDim = kernel;
    text.outputGateType = std::move(gate);
    return text;
}

// Only the convolution weight depends on the kernel length. Entries of a braced list are evaluated
// in order, so the order of the lines decides which random numbers each weight gets.
mx::ParameterMap randomWeights(std::int64_t kernel, std::mt19937& generator) {
    return {{"conv1d.weight", test::randomArray({convDim, kernel, 1}, generator, 0.5f)},
            {"in_proj_qkv.weight", test::randomArray({convDim, H}, generator, 0.2f)},
            {"in_proj_z.weight", test::randomArray({valueDim, H}, generator, 0.2f)},
            {"in_proj_b.weight", test::randomArray({Hv, H}, generator, 0.2f)},
            {"in_proj_a.weight", test::randomArray({Hv, H}, generator, 0.2f)},
            {"dt_bias", test::randomArray({Hv}, generator, 1.0f)},
            {"A_log", test::randomArray({Hv}, generator, 1.0f)},
            {"norm.weight", test::randomArray({Dv}, generator, 1.0f)},
            {"out_proj.weight", test::randomArray({H, valueDim}, generator, 0.2f)}};
}

std::unique_ptr<Qwen4ExpGatedDeltaNet> makeLayer(const mx::ParameterMap& weights, std::int64_t kernel, std::optional<std::string> gate = std::nullopt,
                                                 Ablation ablation = Ablation::none) {
    auto layer = std::make_unique<Qwen4ExpGatedDeltaNet>(configuration(kernel, std::move(gate)), eps, std::nullopt, ablation);
    layer->update(weights);
    return layer;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The whole layer in double from zero history: projections, causal depthwise convolution with
// SiLU, per-head L2 norms, the gated delta rule, the gated norm and the output projection.
std::vector<double> doubleForward(const Array& xArray, const mx::ParameterMap& weights, std::int64_t kernel, bool sigmoidGate) {
    const std::int64_t B = xArray.shape(0), T = xArray.shape(1);
    const auto x = xArray.toVector<double>();
    auto w = [&](const char* key) { return weights.at(key).toVector<double>(); };
    const auto wqkv = w("in_proj_qkv.weight"), wz = w("in_proj_z.weight"), wb = w("in_proj_b.weight"), wa = w("in_proj_a.weight");
    const auto conv = w("conv1d.weight"), dtBias = w("dt_bias"), aLog = w("A_log"), normW = w("norm.weight"), wout = w("out_proj.weight");
    auto project = [&](const std::vector<double>& matrix, std::int64_t rows, std::int64_t b, std::int64_t t) {
        std::vector<double> out(rows, 0.0);
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t c = 0; c < H; ++c) out[r] += matrix[r * H + c] * x[(b * T + t) * H + c];
        }
        return out;
    };
    std::vector<double> result(B * T * H, 0.0);
    for (std::int64_t b = 0; b < B; ++b) {
        // All positions are projected first, since the convolution at t reads up to kernel - 1
        // earlier ones.
        std::vector<std::vector<double>> qkv(T);
        for (std::int64_t t = 0; t < T; ++t) qkv[t] = project(wqkv, convDim, b, t);
        // One Dv by Dk matrix for each value head, zeroed for each batch row so that no row sees
        // the history of another.
        std::vector<double> state(Hv * Dv * Dk, 0.0);
        for (std::int64_t t = 0; t < T; ++t) {
            std::vector<double> u(convDim, 0.0);
            for (std::int64_t ch = 0; ch < convDim; ++ch) {
                for (std::int64_t tap = 0; tap < kernel; ++tap) {
                    const std::int64_t source = t - (kernel - 1) + tap;  // tap K − 1 is the newest position
                    // Positions before the start count as zero. With kernel 4 at t = 1, taps 0 and
                    // 1 point to -2 and -1 and are skipped, while taps 2 and 3 read positions 0
                    // and 1.
                    if (source >= 0) u[ch] += conv[ch * kernel + tap] * qkv[source][ch];
                }
                u[ch] = u[ch] * sigmoid(u[ch]);
            }
            // Scales one head of u to unit length times scale. The small term inside the root
            // makes an all-zero head come out as zeros instead of dividing by zero.
            auto normalised = [&](std::int64_t from, double scale) {
                double squares = 0;
                for (std::int64_t i = 0; i < Dk; ++i) squares += u[from + i] * u[from + i];
                std::vector<double> out(Dk);
                for (std::int64_t i = 0; i < Dk; ++i) out[i] = u[from + i] / std::sqrt(squares + 1e-6) * scale;
                return out;
            };
            const auto z = project(wz, valueDim, b, t), bb = project(wb, Hv, b, t), aa = project(wa, Hv, b, t);
            std::vector<double> y(valueDim);
            for (std::int64_t h = 0; h < Hv; ++h) {
                // Neighbouring value heads share a key head: with 4 over 2, heads 0 and 1 use key
                // head 0, and heads 2 and 3 use key head 1.
                const std::int64_t kh = h / (Hv / Hk);
                const auto q = normalised(kh * Dk, 1.0 / std::sqrt(static_cast<double>(Dk)));
                const auto k = normalised(keyDim + kh * Dk, 1.0);
                // The decay factor is exp(-exp(A_log) * softplus(a + dt_bias)), which lies between
                // 0 and 1. With A_log = 0 and a + dt_bias = 0 it is exp(-log 2) = 0.5.
                const double g = std::exp(-std::exp(aLog[h]) * std::log1p(std::exp(aa[h] + dtBias[h])));
                const double beta = sigmoid(bb[h]);
                std::vector<double> o(Dv);
                for (std::int64_t i = 0; i < Dv; ++i) {
                    double* s = &state[(h * Dv + i) * Dk];
                    double predicted = 0;
                    // Reads what the decayed state already answers for this key. The sum must be
                    // complete before the loop below overwrites s, so the two loops cannot be
                    // merged.
                    for (std::int64_t j = 0; j < Dk; ++j) predicted += g * s[j] * k[j];
                    const double delta = (u[2 * keyDim + h * Dv + i] - predicted) * beta;
                    o[i] = 0;
                    for (std::int64_t j = 0; j < Dk; ++j) {
                        // Writes only the part of the value that the state got wrong. For a key of
                        // unit length and beta = 1, reading the new state with the same key gives
                        // predicted + (value - predicted), the value itself. The output is read
                        // after the write, so a position sees its own update.
                        s[j] = g * s[j] + k[j] * delta;
                        o[i] += s[j] * q[j];
                    }
                }
                double squares = 0;
                for (double value : o) squares += value * value;
                // The mean square is taken over the Dv values of one head, so each head is
                // normalised separately before its weight and gate apply.
                const double factor = 1.0 / std::sqrt(squares / Dv + eps);
                for (std::int64_t i = 0; i < Dv; ++i) {
                    const double gate = z[h * Dv + i];
                    y[h * Dv + i] = o[i] * factor * normW[i] * (sigmoidGate ? sigmoid(gate) : gate * sigmoid(gate));
                }
            }
            for (std::int64_t r = 0; r < H; ++r) {
                for (std::int64_t c = 0; c < valueDim; ++c) result[(b * T + t) * H + r] += wout[r * valueDim + c] * y[c];
            }
        }
    }
    return result;
}

// Cuts out positions from up to but not including to, for all batch rows.
Array positionsOf(const Array& x, std::int64_t from, std::int64_t to) { return mx::slice(x, {0, from, 0}, {x.shape(0), to, x.shape(2)}); }

// GoogleTest builds a new fixture for each test, so all of them start from the same weights and
// input. Members are initialised in the order of declaration: the generator must stay first, and
// the draws a test makes itself follow those for x.
class Qwen4ExpGatedDeltaNetTests : public ::testing::Test {
protected:
    std::mt19937 generator{53};
    mx::ParameterMap weights = randomWeights(4, generator);
    Array x = test::randomArray({2, 11, H}, generator);
};

TEST_F(Qwen4ExpGatedDeltaNetTests, EqualsTheDoubleForward) {
    // Only "sigmoid" selects the sigmoid reference, so "gelu" is held to the SiLU result, just
    // like "silu".
    for (const char* gate : {"sigmoid", "silu", "gelu"}) {
        auto layer = makeLayer(weights, 4, gate);
        SCOPED_TRACE(gate);
        test::expectCloseRelativeToLargest((*layer)(x), doubleForward(x, weights, 4, std::string(gate) == "sigmoid"), 1e-5);
    }
    // Without output_gate_type the activation falls back to hidden_act, then to "silu".
    Qwen4ExpTextConfiguration text = configuration(4);
    // Differs from the final "silu" default on purpose: a layer that ignored hidden_act would miss
    // the sigmoid reference.
    text.hiddenAct = "sigmoid";
    Qwen4ExpGatedDeltaNet fallback(text, eps, std::nullopt, Ablation::none);
    fallback.update(weights);
    test::expectCloseRelativeToLargest(fallback(x), doubleForward(x, weights, 4, true), 1e-5);
}

TEST_F(Qwen4ExpGatedDeltaNetTests, CallsInPiecesEqualOneCall) {
    auto layer = makeLayer(weights, 4);
    const Array whole = (*layer)(x);
    const std::vector<double> expected = whole.toVector<double>();
    // Both splits add up to 11 positions. They end in a single step and include pieces no longer
    // than the three-row window, so the window has to be put together from more than one call.
    for (const std::vector<std::int64_t>& pieces : {std::vector<std::int64_t>{10, 1}, std::vector<std::int64_t>{3, 3, 4, 1}}) {
        models::ArraysCache cache(4);
        std::vector<Array> outputs;
        std::int64_t from = 0;
        for (const std::int64_t piece : pieces) {
            outputs.push_back((*layer)(positionsOf(x, from, from + piece), Array(), &cache));
            from += piece;
        }
        EXPECT_EQ(cache.offset(), 11);
        test::expectCloseRelativeToLargest(mx::concatenate(outputs, 1), expected, 1e-5);
    }
    models::ArraysCache fresh(4);
    // An empty cache must act exactly like no cache, which is why this compares bits while the
    // split calls above get a tolerance.
    EXPECT_TRUE(mx::array_equal((*layer)(x, Array(), &fresh), whole));
}

TEST_F(Qwen4ExpGatedDeltaNetTests, KeepsTheLastConvolutionInputsAsItsWindow) {
    auto layer = makeLayer(weights, 4);
    models::ArraysCache cache(4);
    (*layer)(positionsOf(x, 0, 2), Array(), &cache);
    const Array before = cache[0];
    // Kernel 4 keeps 4 - 1 = 3 rows, and the window has that full length even though only two
    // positions have been seen.
    ASSERT_EQ(before.shape(), (Shape{2, 3, convDim}));
    auto capture = std::make_shared<Qwen4ExpVerificationCapture>();
    const Qwen4ExpVerificationSink sink{5, capture};
    (*layer)(positionsOf(x, 2, 4), Array(), &cache, &sink);
    // Entries are found by the sink's layer index, 5, and then by cache slot. Three window rows
    // and two new positions make the five rows of the source.
    const auto& window = std::get<Qwen4ExpVerificationCapture::Window>(capture->entries().at(5).at(0));
    EXPECT_EQ(window.length, 3);
    ASSERT_EQ(window.source.shape(), (Shape{2, 5, convDim}));
    // [state; inputs] is the source; the slot holds its last three rows, in a buffer of its own.
    EXPECT_TRUE(mx::array_equal(mx::slice(window.source, {0, 0, 0}, {2, 3, convDim}), before));
    EXPECT_TRUE(mx::array_equal(cache[0], mx::slice(window.source, {0, 2, 0}, {2, 5, convDim})));
    EXPECT_FALSE(cache[0].sharesBufferWith(window.source));
    const auto& states = std::get<Qwen4ExpVerificationCapture::StateAtIndex>(capture->entries().at(5).at(1));
    EXPECT_EQ(states.source.shape(), (Shape{2, 2, Hv, Dv, Dk}));
    // The capture holds the state after each of the two positions, and index 1, the last, must be
    // what the cache keeps. Both tolerances are zero, so this is an exact comparison.
    EXPECT_TRUE(mx::allclose(cache[1], mx::squeeze(mx::slice(states.source, {0, 1, 0, 0, 0}, {2, 2, Hv, Dv, Dk}), {1}), 0, 0));

    // Kernel 1 keeps no window: slot 0 stays empty and no window entry is recorded.
    std::mt19937 other(59);
    auto pointwise = makeLayer(randomWeights(1, other), 1);
    models::ArraysCache single(4);
    auto pointwiseCapture = std::make_shared<Qwen4ExpVerificationCapture>();
    const Qwen4ExpVerificationSink pointwiseSink{0, pointwiseCapture};
    (*pointwise)(x, Array(), &single, &pointwiseSink);
    EXPECT_FALSE(single[0].valid());
    EXPECT_EQ(pointwiseCapture->entries().at(0).count(0), 0u);
    EXPECT_EQ(pointwiseCapture->entries().at(0).count(1), 1u);
}

TEST_F(Qwen4ExpGatedDeltaNetTests, NormalisesQueriesAndKeysPerHead) {
    auto layer = makeLayer(weights, 4);
    layer->setParityCapture(true);
    // A zero input gives zero projections, and position 0 has no earlier inputs for the
    // convolution to bring in, so its queries and keys are zero. Position 1 already has input of
    // its own.
    const Array zeroFirst = mx::concatenate({mx::zeros({2, 1, H}), positionsOf(x, 1, 11)}, 1);
    (*layer)(zeroFirst);
    const Qwen4ExpParityCapture& capture = layer->lastParityCapture();
    const std::vector<double> queryLengths = mx::sqrt(mx::sum(mx::square(capture.at("q_normed")), -1)).toVector<double>();
    const std::vector<double> keyLengths = mx::sqrt(mx::sum(mx::square(capture.at("k_normed")), -1)).toVector<double>();
    for (std::size_t i = 0; i < keyLengths.size(); ++i) {
        // The lengths run over batch row, position and key head. For i = 22, 22 / 2 = 11 and 11 %
        // 11 = 0, which is position 0 of the second row.
        const bool zeroKey = (i / Hk) % 11 == 0;  // position 0 of each row saw only zeros
        EXPECT_NEAR(keyLengths[i], zeroKey ? 0.0 : 1.0, 1e-4) << i;
        // Queries carry an extra factor of 1 / sqrt(Dk), and 1 / sqrt(16) = 0.25.
        EXPECT_NEAR(queryLengths[i], zeroKey ? 0.0 : 0.25, 1e-4) << i;
    }
}

TEST_F(Qwen4ExpGatedDeltaNetTests, ParityCaptureHoldsTheSixStages) {
    auto layer = makeLayer(weights, 4);
    (*layer)(x);
    EXPECT_TRUE(layer->lastParityCapture().empty());
    layer->setParityCapture(true);
    const Array out = (*layer)(x);
    std::vector<std::string> keys;
    for (const auto& [key, value] : layer->lastParityCapture()) keys.push_back(key);
    // The comparison includes order, so iterating over the capture has to yield the names
    // alphabetically. Capturing is off until asked for, and switching it off drops what was held.
    EXPECT_EQ(keys, (std::vector<std::string>{"attn_branch", "gdn_output", "k_normed", "norm_output", "q_normed", "v"}));
    EXPECT_TRUE(mx::array_equal(layer->lastParityCapture().at("attn_branch"), out));
    layer->setParityCapture(false);
    EXPECT_TRUE(layer->lastParityCapture().empty());
}

TEST_F(Qwen4ExpGatedDeltaNetTests, AblationsBypassTheirParts) {
    const Array stored = test::randomArray({2, Hv, Dv, Dk}, generator, 0.5f);

    // Recurrence skipped: the output is out_proj(norm(v, z)) and the stored state stays.
    auto skipped = makeLayer(weights, 4, std::nullopt, Ablation::gdnRecurrence);
    skipped->setParityCapture(true);
    models::ArraysCache cache(4);
    cache.set(1, stored);
    const Array out = (*skipped)(x, Array(), &cache);
    const Array v = skipped->lastParityCapture().at("v");
    EXPECT_TRUE(mx::array_equal(skipped->lastParityCapture().at("gdn_output"), v));
    // Repeats the rest of the layer by hand with its own submodules. A dynamic_cast to a reference
    // throws if a module is of another type, so a wrong type cannot pass unnoticed.
    const Array z = mx::reshape(dynamic_cast<mx::Linear&>(*skipped->module("in_proj_z"))(x), {2, 11, Hv, Dv});
    const Array normed = dynamic_cast<Qwen4ExpRMSNormGated&>(*skipped->module("norm"))(v, z);
    const Array expected = dynamic_cast<mx::Linear&>(*skipped->module("out_proj"))(mx::reshape(normed, {2, 11, valueDim}));
    EXPECT_TRUE(mx::allclose(out, expected, 1e-6, 1e-7));
    // Sharing the buffer is stricter than equal values: the stored state must not even be replaced
    // by a copy. With an empty cache, the same ablation stores a state of zeros.
    EXPECT_TRUE(cache[1].sharesBufferWith(stored));
    models::ArraysCache empty(4);
    (*skipped)(x, Array(), &empty);
    EXPECT_TRUE(mx::array_equal(empty[1], mx::zeros({2, Hv, Dv, Dk})));

    // Projections skipped: the state only decays, the silu-gated output is exactly zero, and the
    // capture keeps what the last normal call left.
    auto unprojected = makeLayer(weights, 4);
    unprojected->setParityCapture(true);
    (*unprojected)(x);
    const Qwen4ExpParityCapture before = unprojected->lastParityCapture();
    unprojected->setAblation(Ablation::gdnProjections);
    models::ArraysCache decaying(4);
    decaying.set(1, stored);
    // With all projections zero, the SiLU gate is 0 * sigmoid(0) = 0 and wipes out the output. A
    // sigmoid gate would be 0.5 there, so it is the activation that makes the gate zero.
    EXPECT_TRUE(mx::array_equal((*unprojected)(positionsOf(x, 0, 3), Array(), &decaying), mx::zeros({2, 3, H})));
    // The decay of the reference with a = 0, where logaddexp(dt_bias, 0) is the softplus. A zero
    // key writes nothing, so three positions only multiply the state by g three times: g = 0.5
    // would leave 0.125 of it.
    const Array g = mx::exp(mx::negative(mx::multiply(mx::exp(weights.at("A_log")), mx::logaddexp(weights.at("dt_bias"), 0.0f))));
    const Array decay = mx::reshape(mx::power(g, 3.0f), {1, Hv, 1, 1});
    EXPECT_TRUE(mx::allclose(decaying[1], mx::multiply(stored, decay), 1e-5, 1e-7));
    EXPECT_EQ(decaying.offset(), 3);
    EXPECT_EQ(unprojected->lastParityCapture().size(), before.size());
    // A shared buffer shows that the entry is the one from the earlier call and not a recomputed
    // equal.
    EXPECT_TRUE(unprojected->lastParityCapture().at("attn_branch").sharesBufferWith(before.at("attn_branch")));

    // Norms skipped: no gate and no norm, but the recurrence and projections run.
    auto unnormalised = makeLayer(weights, 4, std::nullopt, Ablation::norms);
    unnormalised->setParityCapture(true);
    (*unnormalised)(x);
    const Qwen4ExpParityCapture& capture = unnormalised->lastParityCapture();
    EXPECT_TRUE(mx::array_equal(capture.at("norm_output"), capture.at("gdn_output")));
    EXPECT_FALSE(mx::allclose(capture.at("gdn_output"), capture.at("v")));
}

// A step writes the recurrent state into the cache's own buffer; an array read from the slot
// before keeps what it showed.
TEST_F(Qwen4ExpGatedDeltaNetTests, TheCachedStateIsUpdatedWhereItIs) {
    auto layer = makeLayer(weights, 4);
    models::ArraysCache cache(4);
    (*layer)(positionsOf(x, 0, 3), Array(), &cache);
    const Array shown = cache[1];
    // A real copy is needed as the witness: if the step wrote through to shown, comparing shown
    // with another view of the same buffer would still succeed.
    const Array seen = mx::copy(shown);
    (*layer)(positionsOf(x, 3, 4), Array(), &cache);
    EXPECT_TRUE(mx::array_equal(shown, seen));
    EXPECT_FALSE(mx::array_equal(cache[1], seen));
    const Shape shape{2, Hv, Dv, Dk};
    // Takes hold of the buffer behind the slot, unlike the read through cache[1] above. The next
    // step has to keep this buffer and change its contents, and both are checked.
    const Array buffer = cache.exclusiveSlot(1, shape);
    const Array beforeStep = mx::copy(buffer);
    (*layer)(positionsOf(x, 4, 5), Array(), &cache);
    EXPECT_TRUE(cache.exclusiveSlot(1, shape).sharesBufferWith(buffer));
    EXPECT_FALSE(mx::array_equal(buffer, beforeStep));
    // A state of another shape set from outside is refused as the layer's own error.
    models::ArraysCache wrong(4);
    wrong.set(1, mx::zeros({2, Hv, Dv, Dk + 1}));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*layer)(positionsOf(x, 0, 1), Array(), &wrong); }));
}

TEST_F(Qwen4ExpGatedDeltaNetTests, AMaskedPositionChangesNothing) {
    auto layer = makeLayer(weights, 4);
    models::ArraysCache cache(4);
    (*layer)(positionsOf(x, 0, 5), Array(), &cache);
    const Array window = cache[0];
    const Array state = cache[1];
    // One flag for each batch row and position, with false marking the position as masked in both
    // rows.
    const Array masked(std::vector<bool>{false, false}, Shape{2, 1});
    (*layer)(positionsOf(x, 5, 6), masked, &cache);
    // Exact equality means that a masked position does not even decay the state. The window still
    // moves on: its rows 1 and 2 become rows 0 and 1, and a row of zeros takes the last place.
    EXPECT_TRUE(mx::array_equal(cache[1], state));
    // The convolution saw zeros for the masked position.
    EXPECT_TRUE(mx::array_equal(mx::slice(cache[0], {0, 0, 0}, {2, 2, convDim}), mx::slice(window, {0, 1, 0}, {2, 3, convDim})));
    EXPECT_TRUE(mx::array_equal(mx::slice(cache[0], {0, 2, 0}, {2, 3, convDim}), mx::zeros({2, 1, convDim})));
}

TEST_F(Qwen4ExpGatedDeltaNetTests, FusedInputProjectionsGiveTheSameOutput) {
    auto layer = makeLayer(weights, 4);
    const Array unfused = (*layer)(x);
    layer->fuseInputProjections();
    ASSERT_TRUE(layer->hasFusedInputProjections());
    const Array fused = (*layer)(x);
    test::expectCloseRelativeToLargest(fused, unfused.toVector<double>(), 1e-5);
    // Fusing must not change the parameter list, so the nine weights are still counted one by one.
    EXPECT_EQ(layer->parameters().size(), weights.size());

    // A second call keeps the first fused layer, which new weights do not reach.
    mx::ParameterMap changed = weights;
    changed.at("in_proj_z.weight") = mx::zeros({valueDim, H});
    layer->update(changed);
    // The output stays that of the first fusion although in_proj_z is now zero. Weights therefore
    // have to be loaded before the projections are fused.
    layer->fuseInputProjections();
    EXPECT_TRUE(mx::array_equal((*layer)(x), fused));
}

// The refused inputs are an x without a batch axis, a mask of 3 positions for 11, and a cache with
// one slot where window and state need two. The last refusal comes from the constructor, since 4
// value heads do not divide among 3 key heads.
TEST_F(Qwen4ExpGatedDeltaNetTests, RefusesWhatItCannotTake) {
    auto layer = makeLayer(weights, 4);
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*layer)(mx::ones({11, H})); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*layer)(x, mx::ones({2, 3}, Dtype::bool_)); }));
    models::ArraysCache oneSlot(1);
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { (*layer)(x, Array(), &oneSlot); }));
    Qwen4ExpTextConfiguration uneven = configuration(4);
    uneven.linearNumKeyHeads = 3;
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { Qwen4ExpGatedDeltaNet(uneven, eps, std::nullopt, Ablation::none); }));
}

}  // namespace
}  // namespace korvel::brightarc
