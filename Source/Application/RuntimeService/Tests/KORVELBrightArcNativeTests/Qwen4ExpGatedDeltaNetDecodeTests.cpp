/*
 * Holds the shortcuts of single-position decoding to the results of the plain path, with exact
 * equality instead of a tolerance. Both tests build a small layer from seeded random weights and
 * run it over two caches, one for each path. Each path goes on from its own cache, so a difference
 * in the window or the recurrent state also reaches later steps. The paths are chosen by switches
 * on the layer or on its class, which have to be set before the call they are meant for.
 */
#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELBrightArcNative/Qwen4ExpDecoderLayer.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaNet.h"

namespace korvel::brightarc {
namespace {

using mx::Array;
using mx::Dtype;

// One layer geometry with its dtypes. The value heads must divide evenly among the key heads: 6
// over 2 gives three value heads for each key head.
struct DecodeCase {
    const char* name;
    std::int64_t batch, keyHeads, valueHeads, keyDim, valueDim, kernel;
    Dtype dtype;
    Dtype convDtype;  // the convolution weight's: float32 beside 16-bit inputs widens the steps after it
    const char* gate;
};

// Builds an unquantised layer for one case. The matrices and the norm weight take the case's dtype
// and the convolution weight its own, while dt_bias and A_log are drawn without naming either. The
// weights are drawn before the test's input from the same generator, so changing a shape here
// changes the input as well.
std::unique_ptr<Qwen4ExpGatedDeltaNet> makeLayer(const DecodeCase& c, std::mt19937& generator) {
    constexpr std::int64_t hidden = 48;
    Qwen4ExpTextConfiguration text;
    text.hiddenSize = hidden;
    text.linearNumKeyHeads = c.keyHeads;
    text.linearNumValueHeads = c.valueHeads;
    text.linearKeyHeadDim = c.keyDim;
    text.linearValueHeadDim = c.valueDim;
    text.linearConvKernelDim = c.kernel;
    text.outputGateType = c.gate;
    auto layer = std::make_unique<Qwen4ExpGatedDeltaNet>(text, 1e-6f, std::nullopt, Qwen4ExpLayerBenchAblation::none);
    // The convolution runs over queries, keys and values side by side, hence twice the key width
    // plus the value width. The first case gives 2 * 2 * 16 + 6 * 16 = 160 channels.
    const std::int64_t valueWidth = c.valueHeads * c.valueDim, convDim = 2 * c.keyHeads * c.keyDim + valueWidth;
    layer->update({{"conv1d.weight", test::randomArray({convDim, c.kernel, 1}, generator, 0.5f, c.convDtype)},
                   {"in_proj_qkv.weight", test::randomArray({convDim, hidden}, generator, 0.3f, c.dtype)},
                   {"in_proj_z.weight", test::randomArray({valueWidth, hidden}, generator, 0.3f, c.dtype)},
                   {"in_proj_b.weight", test::randomArray({c.valueHeads, hidden}, generator, 0.3f, c.dtype)},
                   {"in_proj_a.weight", test::randomArray({c.valueHeads, hidden}, generator, 0.3f, c.dtype)},
                   {"dt_bias", test::randomArray({c.valueHeads}, generator, 1.0f)},
                   {"A_log", test::randomArray({c.valueHeads}, generator, 1.0f)},
                   {"norm.weight", test::randomArray({c.valueDim}, generator, 1.0f, c.dtype)},
                   {"out_proj.weight", test::randomArray({hidden, valueWidth}, generator, 0.3f, c.dtype)}});
    return layer;
}

// Decode steps on the fused kernel give the bits of the array operations: each step's output, the
// window and the recurrent state, from an empty cache and after a prefill, over head widths that
// are and are not multiples of the vector lanes, the dtypes and both gates.
TEST(Qwen4ExpGatedDeltaNetDecodeTests, FusedStepsEqualTheArrayOperationsBitForBit) {
    const DecodeCase cases[] = {
        {"bfloat16, two rows, three value heads a key head", 2, 2, 6, 16, 16, 4, Dtype::bfloat16, Dtype::bfloat16, "silu"},
        {"float16, odd widths, sigmoid gate", 1, 3, 3, 12, 20, 3, Dtype::float16, Dtype::float16, "sigmoid"},
        {"float32, wide heads, kernel 2", 1, 1, 2, 136, 72, 2, Dtype::float32, Dtype::float32, "silu"},
        {"bfloat16 inputs, float32 convolution", 2, 1, 4, 24, 8, 4, Dtype::bfloat16, Dtype::float32, "silu"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded anew for each case, so adding, removing or reordering cases leaves the numbers of
        // the others as they were.
        std::mt19937 generator(71);
        auto layer = makeLayer(c, generator);
        const Array x = test::randomArray({c.batch, 9, 48}, generator, 1.0f, c.dtype);
        // An empty cache gives nine single steps, and a prefill of four positions leaves five. The
        // first pass ends with the fused switch off, so in the second pass both caches are
        // prefilled under the same setting.
        for (const std::int64_t prefill : {0, 4}) {
            SCOPED_TRACE(prefill);
            models::ArraysCache fused(4), plain(4);
            if (prefill > 0) {
                const Array first = mx::slice(x, {0, 0, 0}, {c.batch, prefill, 48});
                (*layer)(first, Array(), &fused);
                (*layer)(first, Array(), &plain);
            }
            // Each step passes one position, t to t + 1, to the same layer twice. Only the switch
            // and the cache differ between the two calls, so the weights cannot explain a
            // mismatch.
            for (std::int64_t t = prefill; t < 9; ++t) {
                const Array position = mx::slice(x, {0, t, 0}, {c.batch, t + 1, 48});
                layer->setFusedDecode(true);
                const Array viaKernel = (*layer)(position, Array(), &fused);
                layer->setFusedDecode(false);
                const Array viaOperations = (*layer)(position, Array(), &plain);
                // The dtype is compared separately because equal values alone do not settle it.
                // The assertions end the test at the first mismatch, so the step named in the
                // message is where the paths parted and not a later consequence.
                ASSERT_EQ(viaKernel.dtype(), viaOperations.dtype());
                ASSERT_TRUE(mx::array_equal(viaKernel, viaOperations)) << "step " << t;
                // Slot 0 is the convolution window and slot 1 the recurrent state. A path could
                // return the right output and still store something else, which would show only in
                // a later step.
                ASSERT_EQ(fused[0].dtype(), plain[0].dtype());
                ASSERT_TRUE(mx::array_equal(fused[0], plain[0])) << "window after step " << t;
                ASSERT_TRUE(mx::array_equal(fused[1], plain[1])) << "state after step " << t;
                EXPECT_EQ(fused.offset(), plain.offset());
            }
        }
    }
}

// A decode step whose output product writes the branch back into the streams gives the branch of
// a plain step and the streams of the decoder layer's write-back after it, bit for bit: packed
// output products in each dtype, several streams and rows. Float weights, or the path switched
// off, leave the write-back to the caller.
TEST(Qwen4ExpGatedDeltaNetDecodeTests, WriteBackByTheOutputProductEqualsTheWriteBackAfterIt) {
    struct Case {
        const char* name;
        std::int64_t batch, streams;
        int group;
        Dtype dtype;
        bool packed;
    };
    // Weight rows are 64 wide, so group 32 packs two groups a row and group 64 a single one. The
    // last case keeps float weights and expects no write-back.
    const Case cases[] = {{"bfloat16, four streams", 1, 4, 32, Dtype::bfloat16, true},
                          {"float16, two rows, three streams", 2, 3, 32, Dtype::float16, true},
                          {"float32, group 64", 1, 4, 64, Dtype::float32, true},
                          {"bfloat16, float weights", 1, 4, 32, Dtype::bfloat16, false}};
    // These give a value width of 4 * 16 = 64 and 2 * 2 * 16 + 64 = 128 convolution channels.
    constexpr std::int64_t hidden = 64, keyHeads = 2, valueHeads = 4, keyDim = 16, valueDim = 16, kernel = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 generator(73);
        Qwen4ExpTextConfiguration text;
        text.hiddenSize = hidden;
        text.linearNumKeyHeads = keyHeads;
        text.linearNumValueHeads = valueHeads;
        text.linearKeyHeadDim = keyDim;
        text.linearValueHeadDim = valueDim;
        text.linearConvKernelDim = kernel;
        text.outputGateType = "silu";
        // The group size and the 4 bits must match those given to mx::quantize below, since the
        // layer is built for this packing before it receives the packed arrays.
        const std::optional<Qwen4ExpQuantizationSpec> packing =
            c.packed ? std::optional(Qwen4ExpQuantizationSpec(c.group, 4, mx::QuantizationMode::affine)) : std::nullopt;
        Qwen4ExpGatedDeltaNet layer(text, 1e-6f, packing, Qwen4ExpLayerBenchAblation::none);
        const std::int64_t valueWidth = valueHeads * valueDim, convDim = 2 * keyHeads * keyDim + valueWidth;
        mx::ParameterMap parameters{{"conv1d.weight", test::randomArray({convDim, kernel, 1}, generator, 0.5f, c.dtype)},
                                    {"dt_bias", test::randomArray({valueHeads}, generator, 1.0f)},
                                    {"A_log", test::randomArray({valueHeads}, generator, 1.0f)},
                                    {"norm.weight", test::randomArray({valueDim}, generator, 1.0f, c.dtype)}};
        // Draws one projection matrix and files it under the names its form needs: a single weight
        // for float, or weight, scales and biases when packed. Each call advances the shared
        // generator, so the order of the calls below is part of the test data.
        const auto weight = [&](const std::string& name, std::int64_t out, std::int64_t in) {
            const Array values = test::randomArray({out, in}, generator, 0.3f, c.dtype);
            if (!c.packed) return void(parameters.insert({name + ".weight", values}));
            const mx::QuantizedWeight packed = mx::quantize(values, c.group, 4);
            parameters.insert({{name + ".weight", packed.weight}, {name + ".scales", packed.scales}, {name + ".biases", packed.biases}});
        };
        weight("in_proj_qkv", convDim, hidden);
        weight("in_proj_z", valueWidth, hidden);
        weight("in_proj_b", valueHeads, hidden);
        weight("in_proj_a", valueHeads, hidden);
        weight("out_proj", hidden, valueWidth);
        layer.update(parameters);
        models::ArraysCache together(4), apart(4);
        for (int step = 0; step < 3; ++step) {
            SCOPED_TRACE(step);
            const Array x = test::randomArray({c.batch, 1, hidden}, generator, 1.0f, c.dtype);
            // The streams lie side by side in the last axis, 4 * 64 = 256 values for four streams,
            // with one weight for each stream and row.
            const Array streams = test::randomArray({c.batch, 1, c.streams * hidden}, generator, 2.0f, c.dtype);
            const Array weights = mx::astype(mx::add(test::randomArray({c.batch, 1, c.streams}, generator, 1.0f), 1.0f), c.dtype);
            // Starts empty and is the layer's answer as well as its result: a valid array means
            // the write-back is done, and an invalid one leaves it to the caller.
            Array written;
            const Array branch = layer(x, &together, {streams, weights}, written);
            const Array plain = layer(x, Array(), &apart);
            ASSERT_TRUE(mx::array_equal(branch, plain));
            EXPECT_EQ(branch.dtype(), plain.dtype());
            // The recurrent state must not depend on who does the write-back, or the two caches
            // would drift apart over the three steps.
            ASSERT_TRUE(mx::array_equal(together[1], apart[1]));
            ASSERT_EQ(written.valid(), c.packed);
            if (c.packed) {
                // The expected streams are built from the plain step's branch, so the reference
                // takes nothing from the call under test.
                const Array expected = Qwen4ExpDecoderLayer::inject(plain, streams, weights);
                EXPECT_TRUE(mx::array_equal(written, expected));
                EXPECT_EQ(written.dtype(), expected.dtype());
            }
        }
        // The switch belongs to the class and not to this layer, so it has to be turned on again
        // before the next case. The check in between is an EXPECT, which lets the run go on to
        // that line even when it fails.
        Qwen4ExpGatedDeltaNet::allowWriteBackWithOutput(false);
        Array written;
        const Array x = test::randomArray({c.batch, 1, hidden}, generator, 1.0f, c.dtype);
        (void)layer(x, &together, {test::randomArray({c.batch, 1, c.streams * hidden}, generator, 2.0f, c.dtype),
                                   mx::astype(test::randomArray({c.batch, 1, c.streams}, generator, 1.0f), c.dtype)},
                    written);
        EXPECT_FALSE(written.valid());
        Qwen4ExpGatedDeltaNet::allowWriteBackWithOutput(true);
    }
}

}  // namespace
}  // namespace korvel::brightarc
