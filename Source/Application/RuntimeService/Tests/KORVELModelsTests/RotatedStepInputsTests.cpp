#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "KORVELArray/Fast.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/RotatedStepInputs.h"
#include "KORVELModels/SharedInputProducts.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

using test::randomArray;
using test::sameBits;

constexpr std::int64_t hidden = 1024;
constexpr std::int64_t queryHeads = 6;
constexpr std::int64_t keyValueHeads = 2;
constexpr std::int64_t dimensions = 32;

// An attention block's packed q, k and v projections, with scales and biases of `scaleType`:
// rows enough that the products' ranges (a few dozen rows each) fall across the heads.
class Projections final : public mx::Module {
public:
    Projections(mx::Dtype scaleType, std::mt19937& generator) {
        for (const auto& [name, heads] : {std::pair{"q_proj", queryHeads}, std::pair{"k_proj", keyValueHeads}, std::pair{"v_proj", keyValueHeads}}) {
            mx::Linear plain(hidden, heads * dimensions, false);
            plain.update({{"weight", mx::multiply(randomArray({heads * dimensions, hidden}, generator), 0.2)}});
            const auto packed = mx::QuantizedLinear::from_linear(plain, {64, 4});
            packed->update({{"weight", packed->parameter("weight")},
                            {"scales", mx::astype(packed->parameter("scales"), scaleType)},
                            {"biases", mx::astype(packed->parameter("biases"), scaleType)}});
            registerChild(name, packed);
        }
    }
};

// [1, 1, heads · D] → [1, heads, 1, D]
mx::Array headsOf(const mx::Array& x, std::int64_t heads) { return mx::transpose(mx::reshape(x, {1, 1, heads, dimensions}), {0, 2, 1, 3}); }

// The step the products' threads take over, bit for bit: for float32 and 16-bit results, into
// caches of 16-bit and float32 storage, over three steps that grow the cache past 256 positions.
// The second step's input is normalised where the products prepare it, the third's first (a norm
// weight of another dtype), each as the products of rms_norm's array.
TEST(RotatedStepInputsTest, EqualsTheProductsRotationAndUpdateBitForBit) {
    const struct {
        const char* name;
        mx::Dtype x, scales, held;
        std::optional<mx::Dtype> storage;
    } cases[] = {{"float32 into bfloat16", mx::float32, mx::bfloat16, mx::bfloat16, mx::bfloat16},
                 {"float32 into float16", mx::float32, mx::bfloat16, mx::float16, mx::float16},
                 {"float32 kept", mx::float32, mx::float32, mx::float32, std::nullopt},
                 {"bfloat16 kept", mx::bfloat16, mx::bfloat16, mx::bfloat16, std::nullopt},
                 {"bfloat16 widened", mx::bfloat16, mx::bfloat16, mx::float32, std::nullopt}};
    std::mt19937 generator(3);
    const mx::Array periods = mx::multiply(mx::add(randomArray({dimensions / 2}, generator), 1.5), 40.0);
    const mx::Array normWeight = mx::add(randomArray({hidden}, generator), 1.0);
    const mx::RmsNormedInput norms[] = {{normWeight, 1e-5f}, {mx::astype(normWeight, mx::bfloat16), 1e-5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Projections block(c.scales, generator);
        const SharedInputProducts projections(block, {"q_proj", "k_proj", "v_proj"});
        const mx::Array held = randomArray({1, keyValueHeads, 255, dimensions}, generator, c.held);
        KVCacheSimple fused(c.storage), reference(c.storage);
        fused.setState({held, held});
        reference.setState({held, held});
        for (int step = 0; step < 3; ++step) {
            const std::int64_t offset = fused.offset();
            const mx::Array x = randomArray({1, 1, hidden}, generator, c.x);
            const float* angles = mx::fast::rope_angles(dimensions, std::nullopt, 1.0f, offset, periods);
            const mx::RmsNormedInput* norm = step == 0 ? nullptr : &norms[step - 1];
            const std::optional<AttentionInputs> got =
                rotatedStepInputs(projections, x, {queryHeads, keyValueHeads, dimensions}, angles, fused, norm);
            ASSERT_TRUE(got.has_value()) << "step " << step;

            const std::vector<mx::Array> qkv = projections(norm == nullptr ? x : mx::fast::rms_norm(x, norm->weight, norm->eps));
            const mx::Array queries = mx::fast::rope(headsOf(qkv[0], queryHeads), dimensions, false, std::nullopt, 1.0f, offset, periods);
            const mx::Array keys = mx::fast::rope(headsOf(qkv[1], keyValueHeads), dimensions, false, std::nullopt, 1.0f, offset, periods);
            const auto [allKeys, allValues] = reference.update(keys, headsOf(qkv[2], keyValueHeads));
            EXPECT_TRUE(sameBits(got->queries, queries)) << "step " << step;
            EXPECT_TRUE(sameBits(got->keys, allKeys)) << "step " << step;
            EXPECT_TRUE(sameBits(got->values, allValues)) << "step " << step;
        }
        EXPECT_EQ(fused.offset(), 258);
        EXPECT_EQ(fused.capacity(), 512);
    }
}

// Where the threads cannot write what the update would store, nothing is computed and the cache
// takes no position: a 16-bit result into a cache of the other 16-bit dtype, other head shapes,
// a cache that hands out no rows, a projection that is not packed, more than one position.
TEST(RotatedStepInputsTest, LeavesWhatItCannotWriteToTheUpdate) {
    std::mt19937 generator(4);
    const Projections block(mx::bfloat16, generator);
    const SharedInputProducts projections(block, {"q_proj", "k_proj", "v_proj"});
    const mx::Array periods = mx::add(randomArray({dimensions / 2}, generator), 2.0);
    const float* angles = mx::fast::rope_angles(dimensions, std::nullopt, 1.0f, 0, periods);
    const mx::Array row = randomArray({1, 1, hidden}, generator, mx::bfloat16);
    const ProjectedHeads heads{queryHeads, keyValueHeads, dimensions};

    KVCacheSimple halves(mx::float16);
    EXPECT_FALSE(rotatedStepInputs(projections, row, heads, angles, halves).has_value());
    EXPECT_FALSE(rotatedStepInputs(projections, row, {queryHeads, keyValueHeads, 2 * dimensions}, angles, halves).has_value());
    EXPECT_FALSE(rotatedStepInputs(projections, randomArray({1, 2, hidden}, generator), heads, angles, halves).has_value());
    EXPECT_EQ(halves.offset(), 0);

    class Rowless final : public KVCache {
    public:
        std::int64_t offset() const override { return 0; }
        std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override { return {keys, values}; }
        std::vector<mx::Array> state() const override { return {}; }
        void setState(std::vector<mx::Array>) override {}
        mx::fast::AttentionMask makeMask(std::int64_t, std::optional<std::int64_t>) const override { return {}; }
        std::shared_ptr<KVCache> copy() const override { return nullptr; }
    } rowless;
    EXPECT_FALSE(rotatedStepInputs(projections, row, heads, angles, rowless).has_value());
    EXPECT_THROW(rowless.commitStep(), ModelError);

    class Plain final : public mx::Module {
    public:
        Plain() {
            registerChild("q_proj", std::make_shared<mx::Linear>(hidden, queryHeads * dimensions, false));
            registerChild("k_proj", std::make_shared<mx::Linear>(hidden, keyValueHeads * dimensions, false));
            registerChild("v_proj", std::make_shared<mx::Linear>(hidden, keyValueHeads * dimensions, false));
        }
    } plain;
    KVCacheSimple cache;
    EXPECT_FALSE(rotatedStepInputs(SharedInputProducts(plain, {"q_proj", "k_proj", "v_proj"}), row, heads, angles, cache).has_value());
    EXPECT_EQ(cache.offset(), 0);
}

}  // namespace
}  // namespace korvel::models
