/*
 * Checks the module tree and the layers built on it. Constructors register parameters and children
 * under names, dotted paths reach into nested children, and update or replaceChildren swaps values
 * or whole children after verifying the request. A refused request must leave the module as it
 * was, so several tests read the state again after an error. The later tests load small weights
 * through update, call the layer and compare the output with values worked out by hand.
 */
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "ArrayTestSupport.h"
#include "KORVELArray/Linear.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Module.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::mx {
namespace {

// A two-level block as a decoder layer is built: a norm weight, a named child and a list.
class Block : public Module {
public:
    Block() {
        registerParameter("norm_weight", ones({4}));
        registerChild("proj", std::make_shared<Linear>(4, 3, false));
        // A list child gets its index as a path component, which makes these two reachable as
        // "experts.0" and "experts.1".
        registerChildren("experts", {std::make_shared<Linear>(3, 2), std::make_shared<Linear>(3, 2)});
    }
    // The last dimension of x must be 4 to match norm_weight. The projection takes it to 3 and
    // both experts take that to 2, so their outputs can be added.
    Array operator()(const Array& x) const {
        const Array projected = childAs<Linear>("proj")(x * parameter("norm_weight"));
        return childAs<Linear>("experts.0")(projected) + childAs<Linear>("experts.1")(projected);
    }
};

ParameterMap filledParameters(const Module& module) {
    ParameterMap values;
    int seed = 1;
    // The fill value follows the order of the keys: "experts.0.bias" gets 0.5, "experts.0.weight"
    // 1.0, and so on to "proj.weight", which is sixth and gets 3.0. The bfloat16 type differs from
    // the float32 a new Block has, so the dtype alone tells whether an update was applied.
    for (const auto& [key, value] : module.parameters()) values[key] = full(value.shape(), 0.5 * seed++, bfloat16);
    return values;
}

TEST(ModuleTest, ParametersUseDottedPathsAndCountBytes) {
    Block block;
    std::vector<std::string> keys;
    for (const auto& [key, value] : block.parameters()) keys.push_back(key);
    // The keys come out sorted by path, not in the order of registration, which began with
    // norm_weight.
    EXPECT_EQ(keys, (std::vector<std::string>{"experts.0.bias", "experts.0.weight", "experts.1.bias", "experts.1.weight",
                                              "norm_weight", "proj.weight"}));
    // The terms are norm_weight, the 3 × 4 projection without bias, and two experts with 6 weights
    // and 2 biases each: 32 values, or 128 bytes in float32.
    EXPECT_EQ(block.parameterCount(), 4u + 12u + 2 * (6u + 2u));
    EXPECT_EQ(block.parameterBytes(), 4 * block.parameterCount());
    // The lookup finds modules only. An index past the end of the list and a path that names a
    // parameter both give null.
    EXPECT_NE(block.module("experts.1"), nullptr);
    EXPECT_EQ(block.module("experts.2"), nullptr);
    EXPECT_EQ(block.module("proj.weight"), nullptr);
}

TEST(ModuleTest, VerifiedUpdateNamesWhatDoesNotFit) {
    Block block;
    const ParameterMap good = filledParameters(block);
    struct Case {
        const char* name;
        std::function<void(ParameterMap&)> change;
        ModuleUpdateError::Kind kind;
        std::string description;
    };
    const Case cases[] = {
        {"missing", [](ParameterMap& m) { m.erase("experts.1.bias"); }, ModuleUpdateError::Kind::missingKey,
         "The parameter update has no value for \"experts.1.bias\"."},
        {"unused", [](ParameterMap& m) { m["experts.2.bias"] = zeros({2}); }, ModuleUpdateError::Kind::unusedKey,
         "The parameter update has a value for \"experts.2.bias\", which the module does not have."},
        {"shape", [](ParameterMap& m) { m["proj.weight"] = zeros({4, 3}); }, ModuleUpdateError::Kind::shapeMismatch,
         "The parameter \"proj.weight\" has shape [3, 4] but the update gives shape [4, 3]."},
    };
    for (const auto& c : cases) {
        // Each case spoils a new copy of the good values, so exactly one thing is wrong at a time.
        // norm_weight stays valid throughout, and would turn to bfloat16 if an update were applied
        // in part before the error.
        ParameterMap values = good;
        c.change(values);
        try {
            block.update(values);
            FAIL() << c.name;
        } catch (const ModuleUpdateError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.description(), c.description) << c.name;
        }
        // A refused update changes nothing.
        EXPECT_EQ(block.parameters().at("norm_weight").dtype(), float32) << c.name;
    }
    block.update(good);
    // An update replaces the dtype along with the values; only keys and shapes are verified, so
    // bfloat16 may take the place of float32.
    EXPECT_EQ(block.parameters().at("experts.1.weight").dtype(), bfloat16);
    test::expectValues(block.parameters().at("proj.weight"), std::vector<double>(12, 3.0));

    // Without verification only the known keys are taken.
    block.update({{"norm_weight", zeros({4})}, {"nothing", zeros({1})}}, UpdateVerification::none);
    test::expectValues(block.parameters().at("norm_weight"), {0, 0, 0, 0});
}

TEST(ModuleTest, ChildReplacementAndFreezing) {
    Block block;
    // The new child brings its own set of parameters: a Linear without bias removes the key from
    // the parent's map, and one with bias adds it.
    block.replaceChild("experts.1", std::make_shared<Linear>(3, 2, false));
    EXPECT_EQ(block.parameters().count("experts.1.bias"), 0u);
    block.replaceChild("proj", std::make_shared<Linear>(4, 3, true));
    EXPECT_EQ(block.parameters().count("proj.bias"), 1u);
    // Replacement needs a child that already exists at the path; it neither extends a list nor
    // adds a new name.
    EXPECT_THROW(block.replaceChild("experts.5", std::make_shared<Linear>(1, 1)), ArrayError);
    EXPECT_THROW(block.replaceChild("missing", std::make_shared<Linear>(1, 1)), ArrayError);

    block.freeze();
    EXPECT_TRUE(block.trainable_parameters().empty());
    // Freezing the block reaches the parameters of nested children too.
    EXPECT_TRUE(block.isFrozen("experts.0.weight"));
    block.unfreeze();
    EXPECT_EQ(block.trainable_parameters().size(), block.parameters().size());
}

TEST(ModuleTest, UpdateRunsOnlyTheChecksItIsGiven) {
    Block block;
    ParameterMap values = filledParameters(block);
    // The map is wrong in three ways at once: a key is missing, one is unknown and one has the
    // wrong shape. The error that is reported then shows which checks ran and which came first.
    values.erase("experts.1.bias");
    values["extra"] = zeros({1});
    values["proj.weight"] = zeros({4, 3});
    struct Case {
        UpdateVerification checks;
        std::optional<ModuleUpdateError::Kind> refusal;
    };
    // With several checks active, a missing key is reported before an unused one, and an unused
    // one before a shape mismatch. An empty refusal means that the update must go through in spite
    // of all three.
    const Case cases[] = {
        {UpdateVerification::all, ModuleUpdateError::Kind::missingKey},
        {UpdateCheck::allModelKeysSet, ModuleUpdateError::Kind::missingKey},
        {UpdateCheck::noUnusedKeys, ModuleUpdateError::Kind::unusedKey},
        {UpdateCheck::shapeMismatch, ModuleUpdateError::Kind::shapeMismatch},
        {{UpdateCheck::noUnusedKeys, UpdateCheck::shapeMismatch}, ModuleUpdateError::Kind::unusedKey},
        {UpdateVerification::none, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new Block for each case keeps an accepted update from changing what the next case
        // starts with.
        Block fresh;
        const auto error = korvel::test::thrownError<ModuleUpdateError>([&] { fresh.update(values, c.checks); });
        // This must be an ASSERT: the comparison below dereferences both optionals, and that is
        // valid only if they agree on having a value.
        ASSERT_EQ(error.has_value(), c.refusal.has_value());
        if (error) {
            EXPECT_EQ(error->kind(), *c.refusal);
        }
    }
}

// A model that does more once every key is set, as a model extending the update may.
class Counting final : public Module {
public:
    Counting() { registerParameter("w", zeros({2})); }
    void update(const ParameterMap& values, UpdateVerification verification) override {
        Module::update(values, verification);
        // The base update throws when it refuses the values, so this line is reached, and the
        // update counted, only after one that was accepted.
        if (verification.contains(UpdateCheck::allModelKeysSet)) ++completeUpdates;
    }
    int completeUpdates = 0;
};

TEST(ModuleTest, UpdateIsVirtual) {
    Counting counting;
    // The calls go through the base type to show that the override runs. The one-argument call
    // also relies on it, since the default verification is declared in Module and not in the
    // override.
    Module& module = counting;
    module.update({{"w", ones({2})}}, UpdateVerification::none);
    EXPECT_EQ(counting.completeUpdates, 0);
    module.update({{"w", ones({2})}});
    EXPECT_EQ(counting.completeUpdates, 1);
}

TEST(ModuleTest, ReplacingChildrenChecksEveryPathIsTakenUp) {
    Block block;
    const auto replacement = std::make_shared<Linear>(4, 3, true);
    const auto error = korvel::test::thrownError<ModuleUpdateError>([&] {
        // One path exists and the other does not. The whole call must fail, so the valid "proj"
        // entry may not be put in place before "experts.7" has been checked.
        block.replaceChildren({{"proj", replacement}, {"experts.7", std::make_shared<Linear>(3, 2)}});
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ModuleUpdateError::Kind::unusedKey);
    EXPECT_EQ(error->key(), "experts.7");
    EXPECT_NE(block.module("proj"), replacement) << "a refused replacement changes nothing";

    // Without verification the unknown path is passed over and the known one is still replaced.
    block.replaceChildren({{"proj", replacement}, {"experts.7", std::make_shared<Linear>(3, 2)}}, UpdateVerification::none);
    EXPECT_EQ(block.module("proj"), replacement);
    // Children that the map does not mention are no error, even under the default verification.
    block.replaceChildren({{"experts.1", std::make_shared<Linear>(3, 2, false)}});
    EXPECT_EQ(block.parameters().count("experts.1.bias"), 0u);

    std::vector<std::string> paths;
    for (const auto& [path, module] : block.namedModules()) paths.push_back(path);
    // The modules are listed in the order of registration, unlike the sorted parameter keys, and
    // the block itself is not among them.
    EXPECT_EQ(paths, (std::vector<std::string>{"proj", "experts.0", "experts.1"}));
}

TEST(ModuleTest, PlaceholdersTakeNoMemoryAndReadAsZeros) {
    const std::size_t before = get_active_memory();
    std::vector<std::shared_ptr<Linear>> layers;
    for (int i = 0; i < 8; ++i) layers.push_back(std::make_shared<Linear>(8192, 8192));
    const Array huge = placeholder({1 << 20, 1 << 20}, bfloat16);
    // Stored in full, the eight 8192 × 8192 weights would need 2 GiB in float32 and huge would
    // need 2 TiB, so a growth below 4096 bytes shows that no element storage was allocated.
    EXPECT_LT(get_active_memory() - before, 4096u);
    EXPECT_EQ(huge.shape(), (Shape{1 << 20, 1 << 20}));
    EXPECT_EQ(huge.dtype(), bfloat16);
    EXPECT_FALSE(huge.ownsBuffer()) << "nothing may ever be written into a placeholder";

    Linear linear(3, 2);
    // A new Linear computes with zeros for weight and bias until an update supplies real values,
    // so its output is 0.
    test::expectValues(linear(ones({1, 3})), {0, 0});
    test::expectValues(placeholder({2, 2}, int64), {0, 0, 0, 0});
}

TEST(ModuleTest, SameTensorMeansSameBufferOffsetShapeStridesAndDtype) {
    const Array a = reshape(arange(0, 12, 1, float32), {3, 4});
    EXPECT_TRUE(isSameTensor(a, a));
    EXPECT_TRUE(isSameTensor(a, reshape(a, {3, 4})));
    EXPECT_FALSE(isSameTensor(a, copy(a)));
    // The buffer is shared here, but the shape differs, so sharing memory is not enough.
    EXPECT_FALSE(isSameTensor(a, reshape(a, {4, 3})));
    // Transposing twice restores the original shape and strides, so the result counts as the same
    // tensor although it went through two views.
    EXPECT_TRUE(isSameTensor(a, transpose(transpose(a))));
    EXPECT_FALSE(isSameTensor(a, slice(a, {1, 0}, {3, 4})));
    EXPECT_FALSE(isSameTensor(transpose(a), reshape(arange(0, 12, 1, float32), {4, 3})));
    // The view repeats a's shape, strides and offset on the same buffer, leaving the dtype as the
    // only difference.
    EXPECT_FALSE(isSameTensor(a, Array::view(a, a.shape(), a.strides(), 0, int32)));
}

TEST(ModuleTest, LinearAndEmbeddingCompute) {
    Linear linear(3, 2);
    // The weight is laid out as [out, in]. For the input (1, 1, 1) the outputs are 1 + 2 + 3 + 0.5
    // = 6.5 and -1 + 0 + 1 - 0.5 = -0.5.
    linear.update({{"weight", Array({1.0f, 2.0f, 3.0f, -1.0f, 0.0f, 1.0f}, {2, 3})}, {"bias", Array({0.5f, -0.5f})}});
    const Array x = Array({1.0f, 1.0f, 1.0f, 2.0f, 0.0f, -1.0f}, {1, 2, 3});
    const Array y = linear(x);
    EXPECT_EQ(y.shape(), (Shape{1, 2, 2}));
    test::expectValues(y, {6.5, -0.5, -0.5, -3.5});

    Embedding embedding(4, 2);
    embedding.update({{"weight", Array({0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f}, {4, 2})}});
    // Each id picks a row of the weight, and the row width is appended to the shape of the ids. Id
    // 3 gives 6, 7, and the repeated id 1 gives 2, 3 twice.
    const Array rows = embedding(Array(std::vector<std::int32_t>{3, 0, 1, 1}, {2, 2}));
    EXPECT_EQ(rows.shape(), (Shape{2, 2, 2}));
    test::expectValues(rows, {6, 7, 0, 1, 2, 3, 2, 3});
    // Used as an output layer, the embedding multiplies the input by each row of its weight; with
    // an input of ones these are the row sums 0 + 1, 2 + 3, 4 + 5 and 6 + 7.
    test::expectValues(embedding.as_linear(Array({1.0f, 1.0f})), {1, 5, 9, 13});

    Block block;
    block.update(filledParameters(block));
    EXPECT_EQ(block(ones({2, 4}, bfloat16)).shape(), (Shape{2, 2}));
}


TEST(ModuleTest, Conv1dDeclaresItsWeightAndConvolves) {
    // Depthwise, kernel 2, with bias: channel c of position l is w[c,0]·x[l−1,c] + w[c,1]·x[l,c] + b[c].
    Conv1d depthwise(2, 2, 2, 1, 0, 1, 2, true);
    // The weight's dimensions are output channels, kernel size, and input channels per group, here
    // 2 / 2 = 1.
    EXPECT_EQ(depthwise.parameter("weight").shape(), (Shape{2, 2, 1}));
    depthwise.update({{"weight", Array({1.0f, 10.0f, -1.0f, 2.0f}, {2, 2, 1})}, {"bias", Array({0.5f, 0.0f})}});
    const Array x = Array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {1, 3, 2});
    test::expectValues(depthwise(x), {1 + 30 + 0.5, -2 + 8, 3 + 50 + 0.5, -4 + 12});

    Conv1d dense(3, 4, 3, 1, 1, 1, 1, false);
    EXPECT_FALSE(dense.hasParameter("bias"));
    EXPECT_EQ(dense.parameter("weight").shape(), (Shape{4, 3, 3}));
    // Padding of 1 on both sides makes up for the kernel of 3, so the length stays 5 + 2 - 3 + 1 =
    // 5.
    EXPECT_EQ(dense(ones({2, 5, 3})).shape(), (Shape{2, 5, 4}));
    // Three input channels cannot be divided into two groups.
    EXPECT_THROW(Conv1d(3, 4, 3, 1, 0, 1, 2), ArrayError);
}

TEST(ModuleTest, LayerNormAndConv3dDeclareTheirWeightsAndCompute) {
    LayerNorm norm(4, 1e-6f);
    EXPECT_EQ(norm.parameters().size(), 2u);
    // Only the second weight and the last bias differ from the neutral 1 and 0, so the second
    // output is doubled and the last one is raised by 1.
    norm.update({{"weight", Array({1.0f, 2.0f, 1.0f, 1.0f})}, {"bias", Array({0.0f, 0.0f, 0.0f, 1.0f})}});
    // (x − 2.5) / √1.25 scaled and shifted.
    test::expectValues(norm(Array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4})),
                       {-1.5 / std::sqrt(1.25), -1.0 / std::sqrt(1.25), 0.5 / std::sqrt(1.25), 1.5 / std::sqrt(1.25) + 1}, 1e-5);
    EXPECT_TRUE(LayerNorm(4, 1e-6f, false).parameters().empty());
    EXPECT_THROW(LayerNorm(0), ArrayError);

    Conv3d patches(3, 2, {1, 2, 2}, true);
    EXPECT_EQ(patches.parameters().at("weight").shape(), (Shape{2, 1, 2, 2, 3}));
    // The kernel also serves as the stride, so the 4 × 2 plane splits into two separate 2 × 2
    // patches. Each sums 1 × 2 × 2 × 3 ones to 12, and the two biases turn that into 12.5 and 11.
    patches.update({{"weight", ones({2, 1, 2, 2, 3})}, {"bias", Array({0.5f, -1.0f})}});
    // Each output is the sum of a patch's 12 inputs plus the bias.
    test::expectValues(patches(ones({1, 1, 4, 2, 3})), {12.5, 11, 12.5, 11});
    EXPECT_THROW(Conv3d(3, 2, {0, 2, 2}), ArrayError);
}

}  // namespace
}  // namespace korvel::mx
