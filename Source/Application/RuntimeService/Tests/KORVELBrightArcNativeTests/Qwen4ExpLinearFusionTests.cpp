/*
 * Checks that several linear layers taking the same input can be merged into one whose output is
 * theirs laid side by side. Plain layers are compared through their outputs and merged bias;
 * quantised ones also through their packed tensors, which must be joined without requantising.
 * Lists that cannot be merged must throw.
 */
#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELBrightArcNative/Qwen4ExpLinearFusion.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::QuantizationMode;
using mx::Shape;

// Weights are laid out as outputs by inputs, so merging layers means stacking rows along axis 0.
std::shared_ptr<mx::Linear> plain(std::int64_t in, std::int64_t out, bool bias, std::mt19937& generator) {
    auto layer = std::make_shared<mx::Linear>(in, out, bias);
    mx::ParameterMap values{{"weight", test::randomArray({out, in}, generator)}};
    if (bias) values.emplace("bias", test::randomArray({out}, generator));
    layer->update(values);
    return layer;
}

// Packs random weights and loads the three parts into an empty quantised layer, giving the fusion
// a layer with real packed data.
std::shared_ptr<mx::Linear> quantised(std::int64_t in, std::int64_t out, const Qwen4ExpQuantizationSpec& packing, std::mt19937& generator) {
    auto layer = qwen4ExpLinear(in, out, false, packing);
    const mx::QuantizedWeight packed = mx::quantize(test::randomArray({out, in}, generator, 1.0f, Dtype::bfloat16), packing.groupSize, packing.bits);
    layer->update({{"weight", packed.weight}, {"scales", packed.scales}, {"biases", packed.biases}});
    return layer;
}

// Takes output columns from the first bound up to, but not including, the second.
Array columns(const Array& y, std::int64_t from, std::int64_t to) { return mx::slice(y, {0, 0, from}, {y.shape(0), y.shape(1), to}); }

TEST(Qwen4ExpLinearFusionTests, PlainLayersFuseSideBySide) {
    std::mt19937 generator(31);
    // Widths 4, 2 and 2 land in columns 0 to 4, 4 to 6 and 6 to 8. The middle layer has no bias on
    // purpose.
    const std::vector<std::shared_ptr<mx::Linear>> layers = {plain(6, 4, true, generator), plain(6, 2, false, generator),
                                                              plain(6, 2, true, generator)};
    const auto fused = qwen4ExpFuseLinear(layers);
    EXPECT_EQ(fused->outputDimensions(), 8);
    const Array x = test::randomArray({2, 3, 6}, generator);
    const Array y = (*fused)(x);
    EXPECT_TRUE(mx::allclose(columns(y, 0, 4), (*layers[0])(x), 1e-6, 1e-6));
    EXPECT_TRUE(mx::allclose(columns(y, 4, 6), (*layers[1])(x), 1e-6, 1e-6));
    EXPECT_TRUE(mx::allclose(columns(y, 6, 8), (*layers[2])(x), 1e-6, 1e-6));

    const auto bias = qwen4ExpFusedLinearBias(layers);
    ASSERT_TRUE(bias);
    EXPECT_EQ(bias->dtype(), Dtype::float32);
    // A layer without bias gets zeros in its share of the merged bias, so its output is unchanged.
    EXPECT_EQ(mx::slice(*bias, {4}, {6}).toVector<float>(), (std::vector<float>{0, 0}));
    // When no layer has a bias, none is made up, and the fused layer has no such parameter.
    EXPECT_FALSE(qwen4ExpFusedLinearBias({layers[1], plain(6, 3, false, generator)}));
    EXPECT_FALSE(qwen4ExpFuseLinear({layers[1], plain(6, 3, false, generator)})->hasParameter("bias"));
}

TEST(Qwen4ExpLinearFusionTests, QuantisedLayersFuseTheirPackedParts) {
    std::mt19937 generator(37);
    const Qwen4ExpQuantizationSpec packing = Qwen4ExpQuantizationSpec::eightBit();
    const std::vector<std::shared_ptr<mx::Linear>> layers = {quantised(128, 16, packing, generator), quantised(128, 8, packing, generator)};
    const auto fused = qwen4ExpFuseLinear(layers);
    const auto* packed = dynamic_cast<const mx::QuantizedLinear*>(fused.get());
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->settings().bits, 8);
    for (const char* key : {"weight", "scales", "biases"}) {
        // Exact equality: the packed rows are copied as they are, in list order.
        EXPECT_TRUE(mx::array_equal(fused->parameter(key), mx::concatenate({layers[0]->parameter(key), layers[1]->parameter(key)}, 0))) << key;
    }
    const Array x = test::randomArray({1, 2, 128}, generator, 1.0f, Dtype::bfloat16);
    // The first layer fills 16 columns, so the second starts at 16.
    EXPECT_TRUE(mx::array_equal(columns((*fused)(x), 16, 24), (*layers[1])(x)));
}

TEST(Qwen4ExpLinearFusionTests, RefusesListsItCannotFuse) {
    std::mt19937 generator(41);
    const auto a = plain(128, 4, false, generator);
    const auto eight = quantised(128, 4, Qwen4ExpQuantizationSpec::eightBit(), generator);
    const auto four = quantised(128, 4, Qwen4ExpQuantizationSpec(64, 4, QuantizationMode::affine), generator);
    // In order: a single layer, an empty list, plain mixed with quantised, 8-bit with 4-bit, and
    // input widths of 128 and 64.
    const std::vector<std::vector<std::shared_ptr<mx::Linear>>> lists = {
        {a}, {}, {a, eight}, {eight, four}, {a, plain(64, 4, false, generator)}};
    for (const auto& list : lists) EXPECT_TRUE(thrownError<mx::ArrayError>([&] { qwen4ExpFuseLinear(list); })) << list.size();
}

}  // namespace
}  // namespace korvel::brightarc
