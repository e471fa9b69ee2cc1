/*
 * Pins down how checkpoint tensors are prepared before loading: names are rewritten or dropped,
 * shifted norm weights are brought back around zero, and an index lacking a required tensor is
 * refused. The tests call static functions on small hand-made inputs and share no state, so they
 * may run in any order. For the norm correction, the decision is made once for a whole map of
 * weights, from its `hc_norm` tensor, and then applied to the tensors whose names match the suffix
 * test.
 */
#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpWeightSanitizer.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

TEST(Qwen4ExpWeightSanitizerTests, NormalisesStoredNames) {
    struct Case {
        const char* stored;
        std::optional<std::string> expected;
    };
    // `std::nullopt` means the tensor is dropped. A shard number is split off only when it is all
    // digits and a further name part follows: `shards_127.scales` becomes `shards.127.scales`,
    // while `shards_7` at the end and `shards_7a.weight` stay as stored. A bare `model.` prefix
    // leaves nothing once removed, so it is dropped like the empty name.
    const Case cases[] = {
        {"model.language_model.layers.0.mlp.gate.weight", "language_model.model.layers.0.mlp.gate.weight"},
        {"language_model.layers.3.x", "language_model.model.layers.3.x"},
        {"language_model.model.embed_tokens.weight", "language_model.model.embed_tokens.weight"},
        {"model.x.y", "x.y"},
        {"a.ngram_embedding.shard_7.weight", "a.ngram_embedding.shards.7.weight"},
        {"a.ngram_embedding.shards_7.weight", "a.ngram_embedding.shards.7.weight"},
        {"a.ngram_embedding.shards_127.scales", "a.ngram_embedding.shards.127.scales"},
        {"a.ngram_embedding.shards_7", "a.ngram_embedding.shards_7"},
        {"a.ngram_embedding.shards_7a.weight", "a.ngram_embedding.shards_7a.weight"},
        {"vision_tower.blocks.0.attn.qkv.weight", "vision_tower.blocks.0.attn.qkv.weight"},
        {"language_model.model.rotary_emb.inv_freq", std::nullopt},
        {"layers.0.attn.rope.freqs", std::nullopt},
        {"", std::nullopt},
        {"model.", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Qwen4ExpWeightSanitizer::normalize(c.stored), c.expected) << c.stored;
}

TEST(Qwen4ExpWeightSanitizerTests, RemovesTheShiftFromZeroCenteredNorms) {
    // The `hc_norm` values lie near 1, which marks the whole map as shifted. The input layer norm
    // also holds 1.0 but is not a zero-centred norm, so it shows that names, not values, choose
    // what is corrected.
    const std::map<std::string, Array> shifted = {
        {"layers.0.attn_hc.hc_norm.weight", Array({1.0f, 1.04f}, Shape{2})},
        {"layers.0.self_attn.q_norm.weight", mx::astype(Array({1.5f, 2.0f}, Shape{2}), Dtype::bfloat16)},
        {"layers.0.linear_attn.norm_conv.weight", Array({3.0f}, Shape{1})},
        {"layers.0.input_layernorm.weight", Array({1.0f}, Shape{1})},
    };
    const auto corrected = Qwen4ExpWeightSanitizer::correctShiftedZeroCenteredNormWeights(shifted);
    EXPECT_TRUE(corrected.applied);
    // 1.04f minus 1 is not exactly 0.04f, hence an absolute tolerance of 1e-6 with no relative
    // one.
    EXPECT_TRUE(mx::allclose(corrected.weights.at("layers.0.attn_hc.hc_norm.weight"), Array({0.0f, 0.04f}, Shape{2}), 0, 1e-6));
    const Array& q = corrected.weights.at("layers.0.self_attn.q_norm.weight");
    // Subtracting 1 must not promote the tensor to float32. The values 1.5 and 2.0 and their
    // results 0.5 and 1.0 are exact in bfloat16, so the next check can use plain equality.
    EXPECT_EQ(q.dtype(), Dtype::bfloat16);
    EXPECT_EQ(q.toVector<float>(), (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(corrected.weights.at("layers.0.linear_attn.norm_conv.weight").toVector<float>(), std::vector<float>{2.0f});
    EXPECT_TRUE(corrected.weights.at("layers.0.input_layernorm.weight").sharesBufferWith(shifted.at("layers.0.input_layernorm.weight")));

    // A probe near zero, or none at all, changes nothing.
    std::map<std::string, Array> centred = shifted;
    centred.at("layers.0.attn_hc.hc_norm.weight") = Array({0.0f, 0.04f}, Shape{2});
    // The second map holds a `q_norm` of 1.5 without any `hc_norm`: a large value in another norm
    // is not enough to trigger the correction.
    for (const auto& weights : {centred, std::map<std::string, Array>{{"layers.0.self_attn.q_norm.weight", Array({1.5f}, Shape{1})}}}) {
        const auto unchanged = Qwen4ExpWeightSanitizer::correctShiftedZeroCenteredNormWeights(weights);
        EXPECT_FALSE(unchanged.applied);
        for (const auto& [name, array] : weights) EXPECT_TRUE(unchanged.weights.at(name).sharesBufferWith(array)) << name;
    }
}

TEST(Qwen4ExpWeightSanitizerTests, RecognisesTheTenNormSuffixes) {
    // `q_norm.weight` stands without a leading module path, so the match may not insist on a dot
    // before the suffix.
    for (const char* name : {"x.hc_norm.weight", "q_norm.weight", "a.k_norm.weight", "a.q_layernorm.weight", "a.k_layernorm.weight",
                             "a.norm_key.weight", "a.norm_query.weight", "a.norm_conv.weight", "a.pre_fc_norm_embedding.weight",
                             "a.pre_fc_norm_hidden.weight"}) {
        EXPECT_TRUE(Qwen4ExpWeightSanitizer::isShiftedZeroCenteredNormKey(name)) << name;
    }
    for (const char* name : {"a.input_layernorm.weight", "a.hc_norm.bias", "a.norm.weight", ""}) {
        EXPECT_FALSE(Qwen4ExpWeightSanitizer::isShiftedZeroCenteredNormKey(name)) << name;
    }
}

TEST(Qwen4ExpWeightSanitizerTests, IndexMustNameTheIndispensableTensors) {
    std::vector<std::string> names;
    // Entry n is the key reported while only the first n added names are present. The first is a
    // full tensor name; the other three are fragments found inside longer names.
    const char* expected[] = {"language_model.model.embed_tokens.weight", "linear_attn.in_proj_qkv", "hyper_connection_mixer",
                              "ngram_embedding.shards"};
    const char* added[] = {"language_model.model.embed_tokens.weight", "language_model.model.layers.0.linear_attn.in_proj_qkv.weight",
                           "language_model.model.hyper_connection_mixer.hc_norm.weight",
                           "language_model.model.layers.0.ple.ngram_embedding.shards.0.weight"};
    // Each pass checks first and then adds one name, so the error has to move on to the next
    // requirement. Step 0 runs with an empty index and reports the embedding weight, which also
    // fixes the order in which requirements are tested.
    for (int step = 0; step < 4; ++step) {
        const auto error = thrownError<Qwen4ExpWeightSanitizerError>([&] { Qwen4ExpWeightSanitizer::validateIndexKeys(names); });
        ASSERT_TRUE(error) << step;
        EXPECT_EQ(error->description(), std::string("Index Bright-Arc incomplet : clé requise absente (") + expected[step] + ").");
        names.emplace_back(added[step]);
    }
    EXPECT_NO_THROW(Qwen4ExpWeightSanitizer::validateIndexKeys(names));
}

}  // namespace
}  // namespace korvel::brightarc
