/*
 * Checks the mixture-of-experts block against a per-token reference and its faster paths against
 * the slower ones. makeBlock builds a block with random weights and keeps those weights, so a test
 * can feed the same values to the reference, convert them to another dtype or load them into a
 * second block. Two process-wide switches turn the fast paths off for a comparison, and each test
 * turns its switch back on afterwards. Intermediate results are read through the parity capture,
 * which has to be enabled before the block is called.
 */
#include <gtest/gtest.h>

#include "BrightArcReference.h"
#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpDecoderLayer.h"
#include "KORVELBrightArcNative/Qwen4ExpRouting.h"
#include "KORVELBrightArcNative/Qwen4ExpSparseMoE.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;
using Ablation = Qwen4ExpLayerBenchAblation;

// Small sizes keep the double loop quick. The hidden size of 64 fixes the last axis of the inputs
// passed to these blocks.
Qwen4ExpTextConfiguration moeConfiguration(std::int64_t experts = 8, std::int64_t topK = 2) {
    Qwen4ExpTextConfiguration text;
    text.hiddenSize = 64;
    text.numExperts = experts;
    text.numExpertsPerToken = topK;
    text.moeIntermediateSize = 32;
    text.sharedExpertIntermediateSize = 64;
    return text;
}

// Groups of 32 values at 4 bits each.
const Qwen4ExpQuantizationSpec fourBit(32, 4, mx::QuantizationMode::affine);

// The weights are kept beside the module because the reference computes from them directly and
// some tests reload them in another dtype.
struct Block {
    std::unique_ptr<Qwen4ExpSparseMoE> moe;
    mx::ParameterMap weights;
};

// The module is built first because the random weights are drawn to fit its parameters. The draws
// advance the caller's generator, so inputs drawn afterwards depend on the packing too.
Block makeBlock(std::mt19937& generator, std::optional<Qwen4ExpQuantizationSpec> packing, bool normalize = true, std::int64_t topK = 2,
                std::shared_ptr<Qwen4ExpMoEStageProfiler> profiler = nullptr) {
    Block block;
    block.moe = std::make_unique<Qwen4ExpSparseMoE>(moeConfiguration(8, topK), normalize, packing, std::nullopt, Qwen4ExpFusionLevel::none,
                                                    Ablation::none, std::move(profiler), std::nullopt);
    block.weights = test::randomModuleWeights(*block.moe, packing, std::nullopt, generator, 0.5f);
    block.moe->update(block.weights);
    return block;
}

TEST(Qwen4ExpSparseMoETests, EqualsAPerTokenDoubleLoop) {
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "4-bit g32" : "float");
        std::mt19937 generator(109);
        const auto packing = packed ? std::optional(fourBit) : std::nullopt;
        Block block = makeBlock(generator, packing);
        const Array x = test::randomArray({2, 3, 64}, generator);
        const reference::Weights weights{block.weights, packing, std::nullopt, ""};
        reference::Vector expected;
        // Each of the 2 · 3 tokens is computed on its own, and the outputs are appended in row
        // order, giving 384 values that line up with the flattened block output.
        for (const auto& row : reference::rowsOf(x)) {
            const reference::Vector out = reference::mixtureOfExperts(row, weights, "", moeConfiguration(), 2);
            expected.insert(expected.end(), out.begin(), out.end());
        }
        const Array y = (*block.moe)(x);
        ASSERT_EQ(y.shape(), x.shape());
        // KORVELArray's packed product rounds its input to 16-bit codes per group (about 3e-5 of
        // each product's largest value), twice over in the experts.
        test::expectCloseRelativeToLargest(y, expected, packed ? 2e-4 : 1e-5);
    }
}

// The output with its write-back made in the pass that adds the routed and shared experts is the
// output of the block on its own and the decoder layer's write-back of it, bit for bit, in each
// dtype and for a few tokens; float experts, or the path switched off, leave it to the caller.
TEST(Qwen4ExpSparseMoETests, WriteBackWithTheCombineEqualsTheWriteBackAfterIt) {
    struct Case {
        const char* name;
        Shape x;
        std::int64_t streams;
        Dtype dtype;
        bool packed;
    };
    const Case cases[] = {{"bfloat16, one token", {1, 1, 64}, 4, Dtype::bfloat16, true},
                          {"float16, two rows, three streams", {2, 1, 64}, 3, Dtype::float16, true},
                          {"float32, three positions", {1, 3, 64}, 4, Dtype::float32, true},
                          {"float experts", {1, 1, 64}, 4, Dtype::float32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 generator(113);
        Block block = makeBlock(generator, c.packed ? std::optional(fourBit) : std::nullopt);
        mx::ParameterMap typed;
        // The uint32 entries hold packed codes, so converting them to a float dtype would destroy
        // them. The other parameters take the dtype under test.
        for (const auto& [key, value] : block.weights) typed.emplace(key, value.dtype() == Dtype::uint32 ? value : mx::astype(value, c.dtype));
        block.moe->update(typed);
        const Array x = mx::astype(test::randomArray(c.x, generator), c.dtype);
        // The last axis holds the streams side by side, 64 channels each: three streams make 192.
        // `weights` has one value per stream for each token.
        const Array streams = mx::astype(test::randomArray({c.x[0], c.x[1], c.streams * 64}, generator, 2.0f), c.dtype);
        const Array weights = mx::astype(mx::add(test::randomArray({c.x[0], c.x[1], c.streams}, generator), 1.0f), c.dtype);
        // Starts out empty and is filled by the call when the block makes the write-back itself.
        Array written;
        const Array output = (*block.moe)(x, {streams, weights}, written);
        const Array alone = (*block.moe)(x);
        EXPECT_TRUE(mx::array_equal(output, alone));
        // An invalid array tells the caller that the write-back is still its own job, as it is
        // with float experts.
        ASSERT_EQ(written.valid(), c.packed);
        if (c.packed) {
            // The expected value starts from the output of the separate call, so it does not
            // depend on the combined pass.
            const Array expected = Qwen4ExpDecoderLayer::inject(alone, streams, weights);
            EXPECT_EQ(written.dtype(), c.dtype);
            EXPECT_TRUE(mx::array_equal(written, expected));
        }
        // The switch is static and so applies to every block; it is turned back on before the next
        // case.
        Qwen4ExpSparseMoE::allowWriteBackWithCombine(false);
        (void)(*block.moe)(x, {streams, weights}, written);
        // In the packed cases `written` still held the earlier result, so this also shows that the
        // call clears it when it makes no write-back.
        EXPECT_FALSE(written.valid());
        Qwen4ExpSparseMoE::allowWriteBackWithCombine(true);
    }
}

// The route made in one pass over the logits is, bit for bit, the route of the array operations:
// the same indices in the same order and the same scores, in each dtype, with ties (ordered by
// index), −∞ logits, every expert chosen, and without renormalising; other inputs are refused.
TEST(Qwen4ExpSparseMoETests, RouteFromTheLogitsIsTheRouteOfTheArrayOperations) {
    // The slow route: softmax, partition, then the last topK positions, which hold the largest
    // probabilities. The order within those positions is whatever the partition leaves, and the
    // fast route has to reproduce it.
    const auto arrayRoute = [](const Array& logits, std::int64_t topK, bool normalize) {
        const Array probabilities = mx::softmax(logits, -1);
        const Shape& shape = probabilities.shape();
        Shape first(shape.size(), 0);
        // The slice starts at zero on every axis but the last: for logits of shape {4, 64} and
        // topK 5 it starts at {0, 59}. With every expert chosen it starts at 0 and keeps the whole
        // axis.
        first.back() = shape.back() - topK;
        const Array indices = mx::slice(mx::argpartition(probabilities, static_cast<int>(shape.back() - topK), -1), first, shape);
        Array scores = mx::take_along_axis(probabilities, indices, -1);
        if (normalize) scores = mx::divide(scores, mx::sum(scores, -1, true));
        return Qwen4ExpRoute{indices, scores};
    };
    std::mt19937 generator(117);
    // Doubling and flooring leaves whole numbers, so that logits within a row coincide and the
    // order among equals matters.
    const Array tied = mx::astype(mx::floor(mx::multiply(test::randomArray({4, 64}, generator), 2.0f)), Dtype::bfloat16);
    // A logit of −∞ becomes a probability of exactly 0, which must neither upset the sum nor
    // change the choice.
    const Array blocked = mx::where(mx::greater(test::randomArray({3, 32}, generator), 0.5f), -INFINITY, test::randomArray({3, 32}, generator, 4.0f));
    struct Case {
        const char* name;
        Array logits;
        std::int64_t topK;
        bool normalize;
    };
    const Case cases[] = {{"bfloat16, 3 tokens of 128 experts, 8", mx::astype(test::randomArray({3, 1, 128}, generator, 6.0f), Dtype::bfloat16), 8, true},
                          {"float16, 2 tokens, 4, not renormalised", mx::astype(test::randomArray({2, 64}, generator, 6.0f), Dtype::float16), 4, false},
                          {"float32, every expert chosen", test::randomArray({1, 1, 256}, generator, 6.0f), 256, true},
                          {"bfloat16 ties", tied, 5, true},
                          {"float32 with −∞ logits", blocked, 3, true},
                          {"float32, one expert of 1024", test::randomArray({2, 1024}, generator, 6.0f), 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The function returns nothing for inputs it does not handle, so the value is checked
        // before it is used.
        const std::optional<Qwen4ExpRoute> route = qwen4ExpRoute(c.logits, c.topK, c.normalize);
        ASSERT_TRUE(route.has_value());
        const Qwen4ExpRoute expected = arrayRoute(c.logits, c.topK, c.normalize);
        EXPECT_EQ(route->indices.dtype(), Dtype::uint32);
        EXPECT_TRUE(mx::array_equal(route->indices, expected.indices));
        EXPECT_EQ(route->scores.dtype(), c.logits.dtype());
        EXPECT_TRUE(mx::array_equal(route->scores, expected.scores, true));
    }
    const Array wide = test::randomArray({2, 64}, generator);
    // One refusal for each limit: the float64 dtype, a transposed layout (its last axis is 2, so a
    // count of 2 is still in range), 1025 experts where 1024 are accepted above, and counts of 0
    // and 65 for 64 experts.
    EXPECT_FALSE(qwen4ExpRoute(mx::astype(wide, Dtype::float64), 2, true));
    EXPECT_FALSE(qwen4ExpRoute(mx::transpose(wide), 2, true));
    EXPECT_FALSE(qwen4ExpRoute(test::randomArray({1, 1025}, generator), 2, true));
    EXPECT_FALSE(qwen4ExpRoute(wide, 0, true));
    EXPECT_FALSE(qwen4ExpRoute(wide, 65, true));

    // The block's output is the same with either route.
    Block block = makeBlock(generator, fourBit);
    const Array x = mx::astype(test::randomArray({2, 3, 64}, generator), Dtype::bfloat16);
    mx::ParameterMap typed;
    for (const auto& [key, value] : block.weights) typed.emplace(key, value.dtype() == Dtype::uint32 ? value : mx::astype(value, Dtype::bfloat16));
    block.moe->update(typed);
    const Array output = (*block.moe)(x);
    // This switch is static as well. It is off for this one call only, and the block and its
    // weights stay the same, so the route is all that differs.
    Qwen4ExpSparseMoE::allowRoutingFromLogits(false);
    const Array old = (*block.moe)(x);
    Qwen4ExpSparseMoE::allowRoutingFromLogits(true);
    EXPECT_TRUE(mx::array_equal(output, old));
}

TEST(Qwen4ExpSparseMoETests, ScoresAreTheChosenProbabilitiesRenormalisedOrNot) {
    std::mt19937 generator(113);
    const Array x = test::randomArray({5, 64}, generator);
    for (const bool normalize : {true, false}) {
        // Reseeding in each pass gives both settings the same weights; with x shared as well, only
        // the renormalisation differs.
        std::mt19937 weightsGenerator(127);
        Block block = makeBlock(weightsGenerator, std::nullopt, normalize);
        // Capture has to be on before the call, because the call is what fills it.
        block.moe->setParityCapture(true);
        (*block.moe)(x);
        const auto& capture = block.moe->lastParityCapture();
        const auto probabilities = capture.at("moe_probabilities").toVector<float>();
        const auto indices = mx::astype(capture.at("moe_indices"), Dtype::int64).toVector<std::int64_t>();
        const auto scores = capture.at("moe_scores").toVector<float>();
        for (std::size_t token = 0; token < 5; ++token) {
            // Probabilities lie flat with 8 per token and indices with 2 per token: for token 3
            // and expert 5 the probability is at 3 · 8 + 5 = 29, and the token's indices are at 6
            // and 7.
            const float a = probabilities[token * 8 + static_cast<std::size_t>(indices[token * 2])];
            const float b = probabilities[token * 8 + static_cast<std::size_t>(indices[token * 2 + 1])];
            // With chosen probabilities of 0.5 and 0.3 the renormalised scores are 0.625 and
            // 0.375; without renormalising they stay 0.5 and 0.3.
            EXPECT_NEAR(scores[token * 2], normalize ? a / (a + b) : a, 1e-6);
            EXPECT_NEAR(scores[token * 2 + 1], normalize ? b / (a + b) : b, 1e-6);
            EXPECT_TRUE(!normalize || std::abs(scores[token * 2] + scores[token * 2 + 1] - 1.0f) < 1e-6f);
        }
    }
    // Every expert chosen: the scores are the whole softmax.
    std::mt19937 weightsGenerator(131);
    Block all = makeBlock(weightsGenerator, std::nullopt, true, 8);
    all.moe->setParityCapture(true);
    (*all.moe)(x);
    const auto& capture = all.moe->lastParityCapture();
    // The chosen probabilities already sum to 1, so renormalising changes them by rounding at
    // most. They are gathered through the indices because the route need not list the experts in
    // order.
    EXPECT_TRUE(mx::allclose(capture.at("moe_scores"), mx::take_along_axis(capture.at("moe_probabilities"), capture.at("moe_indices"), -1), 0, 1e-6));
    std::vector<std::string> keys;
    for (const auto& [key, value] : capture) keys.push_back(key);
    // The expected names are in alphabetical order, so the comparison also relies on the capture
    // being iterated by key.
    EXPECT_EQ(keys, (std::vector<std::string>{"moe_indices", "moe_output", "moe_probabilities", "moe_routed", "moe_scores", "moe_shared"}));
    // Switching capture off also drops what was captured.
    all.moe->setParityCapture(false);
    EXPECT_TRUE(all.moe->lastParityCapture().empty());
}

TEST(Qwen4ExpSparseMoETests, AblationsDropTheirParts) {
    std::mt19937 generator(137);
    Block block = makeBlock(generator, std::nullopt);
    const Array x = test::randomArray({4, 64}, generator);
    block.moe->setParityCapture(true);
    const Array full = (*block.moe)(x);
    // The two parts are taken out before the loop below calls the block again with capture still
    // on.
    const Array routed = block.moe->lastParityCapture().at("moe_routed");
    const Array shared = block.moe->lastParityCapture().at("moe_shared");
    struct Case {
        Ablation ablation;
        Array expected;
    };
    // Dropping the whole block returns the input unchanged, while dropping the routing gives
    // zeros, without even the shared part. The last two cases each leave the other part alone.
    const Case cases[] = {{Ablation::moe, x}, {Ablation::moeRouting, mx::zeros({4, 64})}, {Ablation::moeSwitchMLP, shared},
                          {Ablation::moeSharedExpert, routed}};
    for (const Case& c : cases) {
        // The ablation can be changed on a live block, and each setting replaces the previous one.
        block.moe->setAblation(c.ablation);
        EXPECT_TRUE(mx::array_equal((*block.moe)(x), c.expected)) << rawValue(c.ablation);
    }
    // With zero tolerance, the full output has to be exactly the sum of the two parts.
    EXPECT_TRUE(mx::allclose(mx::add(routed, shared), full, 0, 0));
}

TEST(Qwen4ExpSparseMoETests, RoutedExpertCountsOutsideTheExpertsAreRefused) {
    Qwen4ExpSparseMoE moe(moeConfiguration(256, 8), true, std::nullopt, std::nullopt, Qwen4ExpFusionLevel::none, Ablation::none, nullptr, std::nullopt);
    const auto error = thrownError<Qwen4ExpRoutedExpertCountError>([&] { moe.setRoutedExpertCount(0); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "routedExpertCount doit être compris entre 1 et 256 (nombre total d'experts du checkpoint) ; reçu 0.");
    // The refused count left the previous one in place. The accepted range includes its upper end,
    // 256.
    EXPECT_EQ(moe.topK(), 8);
    moe.setRoutedExpertCount(256);
    EXPECT_EQ(moe.topK(), 256);
    EXPECT_EQ(qwen4ExpResolveRoutedExpertCount(std::nullopt, 0, 8), 0);  // the default is not checked
    // The arguments are the requested count, the default and the number of experts. A request of 3
    // wins over the default of 10 and is checked against the 8 experts.
    EXPECT_EQ(qwen4ExpResolveRoutedExpertCount(3, 10, 8), 3);
    EXPECT_TRUE(thrownError<Qwen4ExpRoutedExpertCountError>([] { qwen4ExpResolveRoutedExpertCount(9, 10, 8); }));
    // A count passed to the constructor is checked too, here just outside 1 to 8 on either side,
    // and is reported as an ArrayError.
    for (const std::int64_t count : {0, 9}) {
        EXPECT_TRUE(thrownError<mx::ArrayError>([&] {
            Qwen4ExpSparseMoE(moeConfiguration(), true, std::nullopt, std::nullopt, Qwen4ExpFusionLevel::none, Ablation::none, nullptr, count);
        })) << count;
    }
    // The router and the shared gate are 8-bit whatever the layer's packing.
    const mx::ParameterMap parameters =
        Qwen4ExpSparseMoE(moeConfiguration(), true, fourBit, std::nullopt, Qwen4ExpFusionLevel::f4MoE, Ablation::none, nullptr, std::nullopt).parameters();
    // 64 inputs at 8 bits fill 64 · 8 / 32 = 16 words per row, with one row per expert.
    EXPECT_EQ(parameters.at("gate.weight").shape(), (Shape{8, 16}));
    // One scale for the single output row means that one group spans all 64 inputs; groups of 32
    // would give two.
    EXPECT_EQ(parameters.at("shared_expert_gate.scales").shape(), (Shape{1, 1}));
    // The experts follow the layer's 4-bit packing: 8 experts, 32 output rows, and 64 · 4 / 32 = 8
    // words per row.
    EXPECT_EQ(parameters.at("switch_mlp.gate_proj.weight").shape(), (Shape{8, 32, 8}));
}

TEST(Qwen4ExpSparseMoETests, TheProfiledPathTimesEachStageOnce) {
    std::mt19937 generator(139);
    Block plain = makeBlock(generator, std::nullopt);
    auto profiler = std::make_shared<Qwen4ExpMoEStageProfiler>();
    // The test keeps its own reference to the profiler so that it can read the totals after the
    // calls.
    Qwen4ExpSparseMoE profiled(moeConfiguration(), true, std::nullopt, std::nullopt, Qwen4ExpFusionLevel::none, Ablation::none, profiler,
                               std::nullopt);
    // Both blocks use the same weights, so their outputs can be compared directly.
    profiled.update(plain.weights);
    const Array x = test::randomArray({3, 64}, generator);
    EXPECT_TRUE(mx::allclose(profiled(x), (*plain.moe)(x), 0, 1e-6));
    profiled(x);
    EXPECT_EQ(profiler->callCount(), 2);
    // After two calls the list still holds ten stages: a stage is entered once, in the order of
    // first use, and later calls add to its total.
    EXPECT_EQ(profiler->stageOrder(), (std::vector<std::string>{"gate", "softmax", "argPartition", "takeAlong+normalize", "switchMLP",
                                                                "weightedExpertSum", "sharedExpertGate", "sharedExpert", "shared-combine", "add"}));
    // Timings vary from run to run, so only their sign is checked.
    for (const auto& [stage, seconds] : profiler->totalSeconds()) EXPECT_GE(seconds, 0.0) << stage;
}

}  // namespace
}  // namespace korvel::brightarc
