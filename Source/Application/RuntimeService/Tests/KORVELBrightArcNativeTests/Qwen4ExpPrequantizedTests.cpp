/*
 * Checks the step from a checkpoint's quantisation record to layers whose parameters are already
 * packed. A record first becomes a spec of group size, bits and mode, or no spec at all, and that
 * optional spec then picks between a plain and a quantised layer. Shapes are held to the packing
 * arithmetic: `values × bits / 32` words and `values / group` scales per row. The embedding is
 * also filled with really packed weights and compared with their unpacked table, while the linear
 * and expert layers are checked as freshly built placeholders.
 */
#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::QuantizationMode;
using mx::Shape;

// The constructor itself refuses bad values, so a spec that exists can be used for the shape
// arithmetic below. Seven bits is refused although it lies between two accepted widths, so a plain
// range check would not do.
TEST(Qwen4ExpQuantizationSpecTests, AcceptsOnlySupportedBitsAndPositiveGroups) {
    for (std::int64_t bits : {2, 3, 4, 5, 6, 8}) EXPECT_NO_THROW(Qwen4ExpQuantizationSpec(32, bits, QuantizationMode::affine)) << bits;
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpQuantizationSpec(64, 1, QuantizationMode::affine); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpQuantizationSpec(64, 7, QuantizationMode::affine); }));
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpQuantizationSpec(0, 4, QuantizationMode::affine); }));
}

// `from` reads the record's main fields and `experts` prefers the override. With no override the
// experts take the main spec, and with no record both give no spec.
TEST(Qwen4ExpQuantizationSpecTests, DerivesMainAndExpertSpecsFromTheRecord) {
    const Qwen4ExpQuantizationSpec main(64, 4, QuantizationMode::affine);
    const Qwen4ExpQuantization withMode{64, 4, "affine", std::nullopt};
    EXPECT_EQ(Qwen4ExpQuantizationSpec::from(withMode), main);
    EXPECT_EQ(Qwen4ExpQuantizationSpec::experts(withMode), main);
    EXPECT_EQ(Qwen4ExpQuantizationSpec::from(std::nullopt), std::nullopt);
    EXPECT_EQ(Qwen4ExpQuantizationSpec::experts(std::nullopt), std::nullopt);
    // Group size and bits alone are not enough: a record without a mode means no packing.
    EXPECT_EQ(Qwen4ExpQuantizationSpec::from(Qwen4ExpQuantization{64, 4, std::nullopt, std::nullopt}), std::nullopt);
    // An unknown mode builds the layers unquantised instead of failing.
    EXPECT_EQ(Qwen4ExpQuantizationSpec::from(Qwen4ExpQuantization{64, 4, "int4", std::nullopt}), std::nullopt);
    // The mode string is matched by name, and the group size still comes from the record, here 32
    // instead of the 64 used above.
    EXPECT_EQ(Qwen4ExpQuantizationSpec::from(Qwen4ExpQuantization{32, 4, "mxfp4", std::nullopt}),
              Qwen4ExpQuantizationSpec(32, 4, QuantizationMode::mxfp4));

    // The override alone decides for the experts: without a mode there is no expert packing.
    const Qwen4ExpQuantization overridden{64, 4, "affine", Qwen4ExpQuantizationOverride{32, 2, std::nullopt}};
    // The main mode "affine" must not leak into the override. Falling back to it would build
    // packed experts where plain ones are expected.
    EXPECT_EQ(Qwen4ExpQuantizationSpec::experts(overridden), std::nullopt);
    EXPECT_EQ(Qwen4ExpQuantizationSpec::from(overridden), main);
    // Once the override names its mode, its group 32 and 2 bits replace the main 64 and 4 for the
    // experts.
    const Qwen4ExpQuantization withExpertMode{64, 4, "affine", Qwen4ExpQuantizationOverride{32, 2, "affine"}};
    EXPECT_EQ(Qwen4ExpQuantizationSpec::experts(withExpertMode), Qwen4ExpQuantizationSpec(32, 2, QuantizationMode::affine));
}

TEST(Qwen4ExpPrequantizedEmbeddingTests, DeclaresFrozenPlaceholdersOfTheCheckpointShapes) {
    const Qwen4ExpPrequantizedEmbedding embedding(3, 2560, Qwen4ExpQuantizationSpec::eightBit());
    // At 8 bits four values share one 32-bit word, so 2560 values take 2560 × 8 / 32 = 640 words.
    // The 40 scales and biases per row follow from groups of 64: 2560 / 64 = 40.
    EXPECT_EQ(embedding.parameter("weight").shape(), (Shape{3, 640}));
    EXPECT_EQ(embedding.parameter("weight").dtype(), Dtype::uint32);
    EXPECT_EQ(embedding.parameter("scales").shape(), (Shape{3, 40}));
    EXPECT_EQ(embedding.parameter("scales").dtype(), Dtype::bfloat16);
    EXPECT_EQ(embedding.parameter("biases").shape(), (Shape{3, 40}));
    // `shape()` reports the unpacked size, not the 640 words that are stored.
    EXPECT_EQ(embedding.shape(), (std::pair<std::int64_t, std::int64_t>{3, 2560}));
    // The packed words, scales and biases must stay out of the trainable set, or a training step
    // would treat them as ordinary weights.
    EXPECT_TRUE(embedding.trainable_parameters().empty());

    // The microscaling mode stores a scale per group but no bias, so the parameter must be absent,
    // not zero.
    const Qwen4ExpPrequantizedEmbedding microscaled(3, 64, Qwen4ExpQuantizationSpec(32, 4, QuantizationMode::mxfp4));
    EXPECT_FALSE(microscaled.hasParameter("biases"));
    EXPECT_TRUE(microscaled.hasParameter("scales"));
    // Built, but the array library's kernels refuse the microscaling modes when used.
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { microscaled(Array({0}, Shape{1})); }));

    // 3 bits × 10 values = 30 bits, not whole words.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpPrequantizedEmbedding(4, 10, Qwen4ExpQuantizationSpec(5, 3, QuantizationMode::affine)); }));
    // Here the words come out whole, 96 × 4 / 32 = 12, but 96 / 64 is one and a half groups. Both
    // conditions have to be checked.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { Qwen4ExpPrequantizedEmbedding(4, 96, Qwen4ExpQuantizationSpec(64, 4, QuantizationMode::affine)); }));
}

TEST(Qwen4ExpPrequantizedEmbeddingTests, LooksUpRowsAndServesAsTiedProjection) {
    std::mt19937 generator(7);
    const std::int64_t count = 6;
    const std::int64_t dimensions = 128;
    Qwen4ExpPrequantizedEmbedding embedding(count, dimensions, Qwen4ExpQuantizationSpec::eightBit());
    // Group 64 and 8 bits must agree with `eightBit()`. With other numbers the packed arrays would
    // not fit the placeholders that `update` replaces.
    const mx::QuantizedWeight packed = mx::quantize(test::randomArray({count, dimensions}, generator, 1.0f, Dtype::bfloat16), 64, 8);
    embedding.update({{"weight", packed.weight}, {"scales", packed.scales}, {"biases", packed.biases}});
    // Unpacked to float32 for the projection's reference, so that the table adds no bfloat16
    // rounding of its own. The lookup below needs a second table in the scales' type.
    const Array table = mx::dequantize(packed.weight, packed.scales, packed.biases, 64, 8, QuantizationMode::affine, Dtype::float32);

    // The ids include the first and last row, repeats and a second axis, so the lookup has to keep
    // the ids' shape and append the row dimension.
    const Array ids(std::vector<std::int32_t>{0, 5, 2, 2, 1, 3, 4, 0, 5, 1}, Shape{2, 5});
    const Array rows = embedding(ids);
    EXPECT_EQ(rows.shape(), (Shape{2, 5, dimensions}));
    const Array tableInScalesType = mx::dequantize(packed.weight, packed.scales, packed.biases, 64, 8);
    EXPECT_EQ(rows.dtype(), Dtype::bfloat16);
    // Bit equality is fair here because a lookup unpacks rows without summing anything.
    EXPECT_TRUE(mx::array_equal(rows, mx::take(tableInScalesType, ids, 0)));

    const Array x = test::randomArray({3, dimensions}, generator);
    // As a tied head the same table is used transposed: each output is the dot product of an input
    // row with one embedding row, giving [3, 6].
    const Array projected = embedding.asLinear(x);
    ASSERT_EQ(projected.shape(), (Shape{3, count}));
    const std::vector<double> table64 = table.toVector<double>();
    const std::vector<double> x64 = x.toVector<double>();
    std::vector<double> expected(3 * count, 0.0);
    for (std::int64_t r = 0; r < 3; ++r) {
        for (std::int64_t c = 0; c < count; ++c) {
            // Both operands are row-major, so input r starts at r × 128 and embedding row c at c ×
            // 128. Summing in double keeps the reference's error well below the tolerance.
            for (std::int64_t k = 0; k < dimensions; ++k) expected[r * count + c] += x64[r * dimensions + k] * table64[c * dimensions + k];
        }
    }
    test::expectCloseRelativeToLargest(projected, expected, 1e-5);
}

TEST(Qwen4ExpLinearFactoryTests, BuildsPlainOrQuantisedLayers) {
    const auto plain = qwen4ExpLinear(64, 16, true, std::nullopt);
    EXPECT_EQ(plain->parameter("weight").shape(), (Shape{16, 64}));
    EXPECT_EQ(plain->parameter("bias").shape(), (Shape{16}));
    // The factory returns a common base pointer, so the cast is what tells the two kinds of layer
    // apart.
    EXPECT_EQ(dynamic_cast<mx::QuantizedLinear*>(plain.get()), nullptr);
    EXPECT_FALSE(qwen4ExpLinear(64, 16, false, std::nullopt)->hasParameter("bias"));

    const auto quantised = qwen4ExpLinear(64, 16, true, Qwen4ExpQuantizationSpec(32, 4, QuantizationMode::affine));
    ASSERT_NE(dynamic_cast<mx::QuantizedLinear*>(quantised.get()), nullptr);
    const mx::ParameterMap parameters = quantised->parameters();
    // 64 inputs at 4 bits pack into 64 × 4 / 32 = 8 words, and groups of 32 give 2 scales per
    // output row.
    EXPECT_EQ(parameters.at("weight").shape(), (Shape{16, 8}));
    EXPECT_EQ(parameters.at("weight").dtype(), Dtype::uint32);
    EXPECT_EQ(parameters.at("scales").shape(), (Shape{16, 2}));
    // The floating placeholders start as bfloat16 zeros, including the plain bias, which belongs
    // to the layer and not to the packing.
    for (const char* key : {"scales", "biases", "bias"}) {
        EXPECT_EQ(parameters.at(key).dtype(), Dtype::bfloat16) << key;
        EXPECT_TRUE(mx::array_equal(parameters.at(key), mx::zeros(parameters.at(key).shape(), Dtype::bfloat16))) << key;
    }
    // The output size has to be known without unpacking, and a call on the placeholders already
    // has to give the right shape.
    EXPECT_EQ(quantised->outputDimensions(), 16);
    EXPECT_EQ((*quantised)(mx::ones({2, 3, 64})).shape(), (Shape{2, 3, 16}));

    const auto microscaled = qwen4ExpLinear(64, 16, false, Qwen4ExpQuantizationSpec(32, 4, QuantizationMode::mxfp4));
    EXPECT_FALSE(microscaled->hasParameter("biases"));
    EXPECT_FALSE(microscaled->hasParameter("bias"));
    // 48 inputs would fill 6 whole words but one and a half groups of 32, so the factory throws.
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { qwen4ExpLinear(48, 16, false, Qwen4ExpQuantizationSpec(32, 4, QuantizationMode::affine)); }));

    // The scales' shape follows the same group rule: 128 / 64 = 2 per row, while 100 is not a
    // multiple of 64 and is refused.
    EXPECT_EQ(qwen4ExpQuantizedScales(16, 128, Qwen4ExpQuantizationSpec::eightBit()).shape(), (Shape{16, 2}));
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { qwen4ExpQuantizedScales(16, 100, Qwen4ExpQuantizationSpec::eightBit()); }));
}


// An expert stack is the linear layout with a leading expert axis, so the per-row packing stays 8
// words and 2 scales for each of the 4 experts.
TEST(Qwen4ExpLinearFactoryTests, BuildsExpertStacks) {
    const auto plain = qwen4ExpSwitchLinear(64, 16, 4, std::nullopt);
    EXPECT_EQ(dynamic_cast<models::QuantizedSwitchLinear*>(plain.get()), nullptr);
    EXPECT_EQ(plain->parameter("weight").shape(), (Shape{4, 16, 64}));
    EXPECT_FALSE(plain->hasParameter("bias"));

    const auto packed = qwen4ExpSwitchLinear(64, 16, 4, Qwen4ExpQuantizationSpec(32, 4, QuantizationMode::affine));
    ASSERT_NE(dynamic_cast<models::QuantizedSwitchLinear*>(packed.get()), nullptr);
    EXPECT_EQ(packed->parameter("weight").shape(), (Shape{4, 16, 8}));
    EXPECT_EQ(packed->parameter("scales").shape(), (Shape{4, 16, 2}));
    EXPECT_TRUE(packed->hasParameter("biases"));
    EXPECT_EQ(packed->numExperts(), 4);
    // A mode without biases must leave them out of the stacked layer too.
    EXPECT_FALSE(qwen4ExpSwitchLinear(64, 16, 4, Qwen4ExpQuantizationSpec(32, 4, QuantizationMode::nvfp4))->hasParameter("biases"));
    EXPECT_TRUE(thrownError<mx::ArrayError>([] { qwen4ExpSwitchLinear(48, 16, 4, Qwen4ExpQuantizationSpec(32, 4, QuantizationMode::affine)); }));
}

}  // namespace
}  // namespace korvel::brightarc
