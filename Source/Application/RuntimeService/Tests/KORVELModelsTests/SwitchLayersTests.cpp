/*
 * Compares the mixture-of-experts layers with slower computations of the same result. One test
 * runs whole blocks, float and packed, against a matrix-vector loop in double over each (token,
 * expert) pair. Others check a single switched layer with sorted and unsorted expert indices, and
 * the sum of expert outputs weighted by scores. The last one checks the combined call that also
 * runs a packed side layer, which must match the separate calls bit for bit or return nothing.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/SwitchLayers.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

using test::randomArray;

// Packed layers here use groups of 64 along the input side of a weight. Both widths must stay
// multiples of 64, since the down projection reads the hidden width.
constexpr std::int64_t inputWidth = 64;
constexpr std::int64_t hiddenWidth = 128;
constexpr std::int64_t expertCount = 4;
constexpr std::int64_t topK = 2;

enum class Kind { gluSilu, gluGelu, mlpReluSquared };

// Written again in double so the expected values don't depend on the activations of the library.
double activate(Kind kind, double x) {
    switch (kind) {
    case Kind::gluSilu: return x / (1 + std::exp(-x));
    // This is the tanh approximation of GELU, matching the approximate variant that the block is
    // built with; the exact form would differ by more than the float tolerance.
    case Kind::gluGelu: return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
    case Kind::mlpReluSquared: return x > 0 ? x * x : 0;
    }
    return x;
}

// The experts' weights as the layers compute with them, [E, out, in] in double.
std::vector<double> effectiveWeight(const mx::Module& layer) {
    // A packed layer is compared through its dequantized weights. The rounding of the weights is
    // then the same on both sides, and only differences in the arithmetic remain.
    if (const auto* packed = dynamic_cast<const QuantizedSwitchLinear*>(&layer)) {
        return mx::dequantize(layer.parameter("weight"), layer.parameter("scales"), layer.parameter("biases"),
                              packed->settings().groupSize, packed->settings().bits, packed->settings().mode, mx::float32)
            .toVector<double>();
    }
    return layer.parameter("weight").toVector<double>();
}

// out = W[e] · x for one expert of a stack [E, rows, columns].
std::vector<double> expertTimes(const std::vector<double>& w, std::int64_t e, std::int64_t rows, std::int64_t columns,
                                const std::vector<double>& x) {
    std::vector<double> out(static_cast<std::size_t>(rows), 0.0);
    for (std::int64_t r = 0; r < rows; ++r) {
        // The stack is flat in row-major order. For expert 1 of 128 rows and 64 columns, row 2 and
        // column 3 sit at (1 × 128 + 2) × 64 + 3 = 8323.
        for (std::int64_t c = 0; c < columns; ++c) out[static_cast<std::size_t>(r)] += w[static_cast<std::size_t>((e * rows + r) * columns + c)] * x[static_cast<std::size_t>(c)];
    }
    return out;
}

// The order of the names matters: the reference takes the first layer as the one that is activated
// and the last as the one that leads back to the input width.
struct Block {
    std::shared_ptr<mx::Module> module;
    std::vector<std::string> layers;  // gate, up, down or fc1, fc2
};

// Random weights are set on the float block first and packed afterwards, because the packed layers
// are made from the float weights found at that moment.
Block makeBlock(Kind kind, bool quantized, std::mt19937& generator) {
    Block block;
    if (kind == Kind::mlpReluSquared) {
        block.module = std::make_shared<SwitchMLP>(inputWidth, hiddenWidth, expertCount, ExpertActivation::reluSquared);
        block.layers = {"fc1", "fc2"};
    } else {
        const auto activation = kind == Kind::gluSilu ? ExpertActivation::silu : ExpertActivation::geluApproximate;
        block.module = std::make_shared<SwitchGLU>(inputWidth, hiddenWidth, expertCount, activation);
        block.layers = {"gate_proj", "up_proj", "down_proj"};
    }
    mx::ParameterMap weights;
    for (const auto& [key, value] : block.module->parameters()) weights[key] = mx::multiply(randomArray(value.shape(), generator), 0.2);
    block.module->update(weights);
    if (quantized) {
        for (const std::string& name : block.layers) {
            // A cast to a reference throws if the child has another type. The packed copy is
            // complete before the float child is replaced, so this reference is not read after the
            // swap.
            const auto& plain = dynamic_cast<const SwitchLinear&>(*block.module->module(name));
            block.module->replaceChild(name, QuantizedSwitchLinear::from_switch_linear(plain, {64, 4}));
        }
    }
    return block;
}

// Each token through each of its experts, one matrix-vector product at a time.
std::vector<double> perTokenReference(Kind kind, const Block& block, const mx::Array& x, const std::vector<std::int64_t>& experts) {
    std::vector<std::vector<double>> w;
    for (const std::string& name : block.layers) w.push_back(effectiveWeight(*block.module->module(name)));
    const std::vector<double> xs = x.toVector<double>();
    std::vector<double> out;
    for (std::size_t pair = 0; pair < experts.size(); ++pair) {
        // Pairs run token by token with topK entries each, so pair 7 belongs to token 3. The flat
        // view also covers tokens of shape {2, 20}, which count as 40 rows.
        const std::size_t token = pair / topK;
        const std::vector<double> row(xs.begin() + static_cast<std::ptrdiff_t>(token * inputWidth),
                                      xs.begin() + static_cast<std::ptrdiff_t>((token + 1) * inputWidth));
        const std::int64_t e = experts[pair];
        std::vector<double> hidden = expertTimes(w[0], e, hiddenWidth, inputWidth, row);
        if (kind == Kind::mlpReluSquared) {
            for (double& h : hidden) h = activate(kind, h);
        } else {
            const std::vector<double> up = expertTimes(w[1], e, hiddenWidth, inputWidth, row);
            // In the gated form only the gate passes through the activation; the up projection
            // scales it element by element.
            for (std::size_t i = 0; i < hidden.size(); ++i) hidden[i] = activate(kind, hidden[i]) * up[i];
        }
        // The two-layer and the three-layer block both end in the projection back to the input
        // width, so the last weight serves for both.
        const std::vector<double> y = expertTimes(w.back(), e, inputWidth, hiddenWidth, hidden);
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

TEST(SwitchLayersTest, BlocksEqualAPerTokenLoopForFloatAndPackedExpertsBelowAndAboveTheSortThreshold) {
    const ::korvel::models::test::Int16PathOnly int16;
    struct Case { Kind kind; bool quantized; mx::Shape tokens; };
    // 5 tokens give 10 (token, expert) pairs; 2 × 20 tokens give 80, which are sorted by expert.
    const Case cases[] = {
        {Kind::gluSilu, false, {5}}, {Kind::gluSilu, false, {2, 20}}, {Kind::gluSilu, true, {5}}, {Kind::gluSilu, true, {2, 20}},
        {Kind::gluGelu, false, {5}}, {Kind::gluGelu, true, {2, 20}},
        {Kind::mlpReluSquared, false, {5}}, {Kind::mlpReluSquared, false, {2, 20}},
        {Kind::mlpReluSquared, true, {5}}, {Kind::mlpReluSquared, true, {2, 20}},
    };
    std::mt19937 generator(21);
    for (const Case& c : cases) {
        const Block block = makeBlock(c.kind, c.quantized, generator);
        mx::Shape xShape = c.tokens;
        xShape.push_back(inputWidth);
        const mx::Array x = randomArray(xShape, generator);
        const std::int64_t tokenCount = mx::elementCount(c.tokens);
        std::vector<std::int32_t> chosen;
        for (std::int64_t t = 0; t < tokenCount; ++t) {
            const auto first = static_cast<std::int32_t>(generator() % expertCount);
            // The offset from the first expert is 1 to 3, never a multiple of 4, so a token gets
            // two different experts. With first = 3 and a remainder of 1, the second is (3 + 1 +
            // 1) % 4 = 1.
            const auto second = static_cast<std::int32_t>((first + 1 + generator() % (expertCount - 1)) % expertCount);
            chosen.insert(chosen.end(), {first, second});
        }
        mx::Shape indexShape = c.tokens;
        indexShape.push_back(topK);
        const mx::Array indices(chosen, indexShape);

        // The casts are unchecked and rely on makeBlock creating a SwitchMLP for exactly this kind
        // and a SwitchGLU for the others.
        const mx::Array y = c.kind == Kind::mlpReluSquared ? static_cast<const SwitchMLP&>(*block.module)(x, indices)
                                                            : static_cast<const SwitchGLU&>(*block.module)(x, indices);
        // The block returns one vector for each (token, expert) pair and does not sum them: tokens
        // {2, 20} give {2, 20, 2, 64}.
        mx::Shape expectedShape = indexShape;
        expectedShape.push_back(inputWidth);
        EXPECT_EQ(y.shape(), expectedShape);
        SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(c.kind) << " packed " << c.quantized << " tokens "
                                          << tokenCount);
        // The reference lists its results in the order of the pairs, so a block that sorts them by
        // expert must also put the results back. Packed experts get the wider tolerance.
        test::expectClose(y, perTokenReference(c.kind, block, x, {chosen.begin(), chosen.end()}), c.quantized ? 1e-3 : 1e-5);
    }
}

TEST(SwitchLayersTest, SortedRunsEqualSwitchedRowsAndBiasFollowsTheExpert) {
    std::mt19937 generator(22);
    SwitchLinear plain(64, 8, 3, true);
    plain.update({{"weight", randomArray({3, 8, 64}, generator)}, {"bias", randomArray({3, 8}, generator)}});
    const auto packed = QuantizedSwitchLinear::from_switch_linear(plain, {64, 8});
    EXPECT_EQ(packed->inputDimensions(), 64);
    EXPECT_EQ(packed->numExperts(), 3);
    const mx::Array x = randomArray({6, 64}, generator);
    // The experts are already in ascending order, as the sorted call requires, with runs of two,
    // one and three rows.
    const mx::Array sortedExperts({0, 0, 1, 2, 2, 2});
    // Both layers are called through the base type, so the packed one must answer with its own
    // weights behind the same interface.
    for (const SwitchLinear* layer : {static_cast<const SwitchLinear*>(&plain), static_cast<const SwitchLinear*>(packed.get())}) {
        const mx::Array runs = (*layer)(x, sortedExperts, true);
        const mx::Array rows = (*layer)(x, sortedExperts, false);
        EXPECT_TRUE(mx::allclose(runs, rows, 1e-5, 1e-5));
        // Row 3 went through expert 2: its weight row product plus expert 2's bias.
        const mx::Array expected = mx::add(mx::matmul(mx::slice(x, {3, 0}, {4, 64}), mx::transpose(mx::squeeze(mx::slice(plain.parameter("weight"), {2, 0, 0}, {3, 8, 64}), {0}))),
                                           mx::slice(plain.parameter("bias"), {2, 0}, {3, 8}));
        // The expected row uses the float weights for both layers, so the tolerance has to cover
        // the rounding of the packed ones.
        EXPECT_TRUE(mx::allclose(mx::slice(runs, {3, 0}, {4, 8}), expected, 0.02, 0.02));
        // Three experts allow the indices 0 to 2, so 3 must be refused. The next line passes two
        // indices for six rows.
        EXPECT_THROW((*layer)(x, mx::Array({0, 0, 1, 3, 2, 2}), false), ModelError);
        EXPECT_THROW((*layer)(x, mx::Array({0, 1}), false), ModelError);
    }
    // A width of 48 cannot be divided into groups of 64.
    EXPECT_THROW(QuantizedSwitchLinear(48, 8, 3, false, {64, 4}), mx::ArrayError);
}

TEST(SwitchLayersTest, WeightedExpertSumWeighsEachExpertsOutput) {
    // Two tokens, two experts each, outputs of width 2, in bfloat16.
    const mx::Array y = mx::astype(mx::Array({1.0f, 2.0f, 3.0f, 4.0f, -1.0f, 0.5f, 2.0f, 8.0f}, {2, 2, 2}), mx::bfloat16);
    const mx::Array scores({0.25f, 0.75f, 0.5f, 0.5f}, {2, 2});
    const mx::Array sum = weightedExpertSum(y, scores);
    EXPECT_EQ(sum.dtype(), mx::bfloat16);
    // The first token gives 0.25 × 1 + 0.75 × 3 = 2.5 and 0.25 × 2 + 0.75 × 4 = 3.5. These sums
    // are exact in bfloat16, so they can be compared without a tolerance.
    EXPECT_EQ(sum.toVector<float>(), (std::vector<float>{2.5f, 3.5f, 0.5f, 4.25f}));
    EXPECT_THROW(weightedExpertSum(y, mx::Array({1.0f, 2.0f, 3.0f}, {1, 3})), ModelError);

    // Ten experts over a width that is no multiple of the inner runs, in each float dtype: the
    // float32 products summed over the experts, bit for bit, as the array operations give them.
    std::mt19937 generator(23);
    for (const mx::Dtype dtype : {mx::bfloat16, mx::float16, mx::float32}) {
        const mx::Array outputs = randomArray({3, 10, 300}, generator, dtype);
        const mx::Array weights = randomArray({3, 10}, generator, mx::bfloat16);
        // Both factors are widened first and the sum is rounded to the output dtype once, at the
        // end. Rounding after each expert would give other bits in the two narrow dtypes.
        const mx::Array expected =
            mx::astype(mx::sum(mx::multiply(mx::astype(outputs, mx::float32), mx::expand_dims(mx::astype(weights, mx::float32), -1)), -2), dtype);
        const mx::Array got = weightedExpertSum(outputs, weights);
        EXPECT_EQ(got.dtype(), dtype);
        EXPECT_EQ(got.shape(), (mx::Shape{3, 300}));
        EXPECT_EQ(got.toVector<float>(), expected.toVector<float>());
    }
}

// The experts' block, its weighted sum and a packed layer beside it in one call equal the three
// computed on their own, bit for bit: widths, groups, expert counts and dtypes off the usual ones.
TEST(SwitchLayersTest, WeightedWithAlongsideEqualsTheBlockSumAndLayerOnTheirOwn) {
    struct Case {
        std::int64_t tokens, k, input, hidden, sideInput;
        int group;
        mx::Dtype dtype;
    };
    std::mt19937 generator(24);
    // The group size has to divide the input, hidden and side input widths, as each is the row
    // length of some packed weight. The cases have at most 10 pairs, few enough to stay unsorted.
    for (const Case& c : {Case{1, 10, 128, 64, 192, 32, mx::bfloat16}, Case{3, 3, 192, 128, 64, 64, mx::float32},
                          Case{2, 1, 128, 256, 128, 128, mx::float16}, Case{1, 4, 320, 96, 32, 32, mx::bfloat16}}) {
        SCOPED_TRACE(::testing::Message() << c.tokens << " tokens, k " << c.k << ", " << c.input << " -> " << c.hidden << ", group " << c.group);
        const std::int64_t experts = c.k + 3;
        SwitchGLU block(c.input, c.hidden, experts);
        mx::ParameterMap weights;
        for (const auto& [key, value] : block.parameters()) weights[key] = mx::multiply(randomArray(value.shape(), generator), 0.2);
        block.update(weights);
        // Scales and biases in the activations' dtype, as a checkpoint's: every product is then
        // rounded to it, and so is each step between them.
        const auto typed = [&](mx::Module& packed) {
            packed.update({{"weight", packed.parameter("weight")},
                           {"scales", mx::astype(packed.parameter("scales"), c.dtype)},
                           {"biases", mx::astype(packed.parameter("biases"), c.dtype)}});
        };
        for (const std::string name : {"gate_proj", "up_proj", "down_proj"}) {
            const auto packed = QuantizedSwitchLinear::from_switch_linear(dynamic_cast<const SwitchLinear&>(*block.module(name)), {c.group, 4});
            typed(*packed);
            block.replaceChild(name, packed);
        }
        // The side layer ends in the block's input width, so its output has the same shape as the
        // weighted sum.
        mx::Linear plainSide(c.sideInput, c.input, false);
        plainSide.update({{"weight", mx::multiply(randomArray({c.input, c.sideInput}, generator), 0.2)}});
        const auto side = mx::QuantizedLinear::from_linear(plainSide, {c.group, 4});
        typed(*side);
        const mx::Array x = mx::astype(randomArray({c.tokens, c.input}, generator), c.dtype);
        const mx::Array sideInput = mx::astype(randomArray({c.tokens, c.sideInput}, generator), c.dtype);
        std::vector<std::int32_t> chosen;
        for (std::int64_t t = 0; t < c.tokens; ++t) {
            // Stepping by 2 gives a token distinct experts in these four cases. Token 1 with k = 3
            // and 6 experts gets 1, 3 and 5.
            for (std::int64_t j = 0; j < c.k; ++j) chosen.push_back(static_cast<std::int32_t>((t + 2 * j) % experts));
        }
        const mx::Array indices(chosen, {c.tokens, c.k});
        const mx::Array scores = mx::astype(randomArray({c.tokens, c.k}, generator), c.dtype);

        // Returns an optional pair: the weighted sum of the experts first, the side layer's output
        // second.
        const auto together = block.weightedWithAlongside(x, indices, scores, *side, sideInput);
        ASSERT_TRUE(together.has_value());
        const mx::Array sum = weightedExpertSum(block(x, indices), scores);
        const mx::Array beside = (*side)(sideInput);
        EXPECT_EQ(together->first.dtype(), sum.dtype());
        EXPECT_EQ(together->second.dtype(), beside.dtype());
        // Exact equality means that the combined path must round at the same points as the
        // separate calls; a step carried out at higher precision would already show here.
        EXPECT_TRUE(mx::array_equal(together->first, sum));
        EXPECT_TRUE(mx::array_equal(together->second, beside));
    }
    // Float experts, or pairs enough to be sorted by expert, leave both to the caller.
    SwitchGLU plain(64, 64, 4);
    const auto side = mx::QuantizedLinear::from_linear(mx::Linear(64, 64, false), {64, 4});
    EXPECT_FALSE(plain.weightedWithAlongside(randomArray({1, 64}, generator), mx::Array({0, 1}, {1, 2}), mx::ones({1, 2}), *side,
                                             randomArray({1, 64}, generator)));
    SwitchGLU packed(64, 64, 4);
    for (const std::string name : {"gate_proj", "up_proj", "down_proj"}) {
        packed.replaceChild(name, QuantizedSwitchLinear::from_switch_linear(dynamic_cast<const SwitchLinear&>(*packed.module(name)), {64, 4}));
    }
    // Two experts for each of expertSortThreshold tokens give twice the threshold in pairs. The
    // experts are packed this time, so the number of pairs is the reason for the empty result.
    std::vector<std::int32_t> many(static_cast<std::size_t>(2 * expertSortThreshold));
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int32_t>(i % 4);
    EXPECT_FALSE(packed.weightedWithAlongside(randomArray({expertSortThreshold, 64}, generator), mx::Array(many, {expertSortThreshold, 2}),
                                              mx::ones({expertSortThreshold, 2}), *side, randomArray({expertSortThreshold, 64}, generator)));
}

}  // namespace
}  // namespace korvel::models
