#include <algorithm>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "Gemma4Reference.h"
#include "CacheTestSupport.h"
#include "Gemma4TestSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELModels/Gemma4Masks.h"
#include "KORVELModels/Gemma4MixtureOfExperts.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/LanguageModelInputProcessor.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/RotatingKVCache.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "ModelsTestSupport.h"

namespace korvel::models::test {
namespace {

std::vector<std::int32_t> randomTokens(std::size_t count, std::uint32_t seed, std::int32_t below = 500) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<std::int32_t> distribution(0, below - 1);
    std::vector<std::int32_t> tokens(count);
    for (auto& token : tokens) token = distribution(generator);
    return tokens;
}

std::vector<double> lastRow(const mx::Array& logits) { return logitRows(logits).back(); }

struct Variant {
    const char* name;
    nlohmann::json configuration;
};

std::vector<Variant> variants() {
    return {{"unified", gemma4UnifiedConfiguration()}, {"experts", gemma4ExpertsConfiguration()}, {"dense", gemma4DenseConfiguration()}};
}

// Logits of the reference, the decode path and split prefills, for each variant: one checkpoint
// each, packed as configured.
TEST(Gemma4ModelTest, MatchesTheReferenceAndItsOwnCachedSteps) {
    const Int16PathOnly int16;
    for (const Variant& variant : variants()) {
        SCOPED_TRACE(variant.name);
        korvel::test::TemporaryFolder folder;
        const mx::ParameterMap tensors = fixtures::writeCheckpoint(folder.path(), variant.configuration, gemma4CheckpointOptions());
        const auto model = loadGemma4(folder.path(), variant.configuration);
        const Gemma4Reference reference(variant.configuration, tensors);

        std::vector<std::int32_t> tokens = randomTokens(16, 11);
        const auto expected = reference.logits(tokens);
        expectLogitsClose(logitRows(model->forward(tokenRow(tokens), {})), expected, 1e-3);

        // 16 positions through the caches, then 8 single steps: each equals a full recompute.
        // Caches in the keys' own dtype, as the whole forward reads them (the 16-bit storage has
        // its own test).
        KVCacheList caches = cachesStoring(model->newCache(), std::nullopt);
        ASSERT_TRUE(dynamic_cast<RotatingKVCache*>(caches[0].get()));
        ASSERT_TRUE(dynamic_cast<KVCacheSimple*>(caches[2].get()));
        (void)model->forward(tokenRow(tokens), caches);
        const std::vector<std::int32_t> next = randomTokens(8, 12);
        for (const std::int32_t token : next) {
            tokens.push_back(token);
            const auto stepped = logitRows(model->forward(tokenRow({token}), caches));
            const auto whole = logitRows(model->forward(tokenRow(tokens), {}, true));
            expectLogitsClose(stepped, whole, 1e-3, TopToken::unlessNearTie);
        }

        // A prefill of 5 then 11 equals one pass.
        const std::vector<std::int32_t> prompt(tokens.begin(), tokens.begin() + 16);
        KVCacheList split = cachesStoring(model->newCache(), std::nullopt);
        (void)model->forward(tokenRow({prompt.begin(), prompt.begin() + 5}), split);
        const auto rest = logitRows(model->forward(tokenRow({prompt.begin() + 5, prompt.end()}), split));
        const auto onePass = logitRows(model->forward(tokenRow(prompt), {}));
        expectLogitsClose(rest, {onePass.begin() + 5, onePass.end()}, 1e-3, TopToken::unlessNearTie);
    }
}

// The 16-bit caches of the bfloat16 checkpoint, sliding (a window of 4, wrapped 16 times) and
// full, against float32 ones over 64 single steps: within 1 % of each step's largest |logit|,
// as for the Llama network (bfloat16 keeps each stored value within 0.4 %).
// The head's peak of the soft-capped logits, found while the product writes its ranges on the
// pool, comes with the logits `forward` answers, bit for bit, and names their first largest value,
// at the prompt's end and at each step, over a vocabulary the pool splits into many ranges.
TEST(Gemma4ModelTest, TheHeadsPeakComesWithTheSameSoftCappedLogits) {
    for (const Variant& variant : {variants()[0], variants()[2]}) {
        nlohmann::json configuration = variant.configuration;
        configuration["text_config"]["vocab_size"] = 8192;
        korvel::test::TemporaryFolder folder;
        fixtures::writeCheckpoint(folder.path(), configuration, gemma4CheckpointOptions());
        const auto model = loadGemma4(folder.path(), configuration);
        const KVCacheList plainCaches = model->newCache(), peakCaches = model->newCache();
        mx::Array input = tokenRow(randomTokens(9, 3));
        for (int step = 0; step < 4; ++step) {
            const mx::Array expected = model->forward(input, plainCaches, true);
            std::optional<LogitsPeak> peak;
            const mx::Array logits = model->forwardFindingPeak(input, peakCaches, peak);
            const std::string at = std::string(variant.name) + ", step " + std::to_string(step);
            ASSERT_EQ(logits.shape(), expected.shape()) << at;
            const std::vector<float> got = logits.toVector<float>(), want = expected.toVector<float>();
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << at;
            const auto first = static_cast<std::int32_t>(std::max_element(want.begin(), want.end()) - want.begin());
            ASSERT_TRUE(peak.has_value()) << at;
            EXPECT_EQ(peak->token, first) << at;
            EXPECT_EQ(peak->value, want[static_cast<std::size_t>(first)]) << at;
            input = tokenRow({first});
        }
    }
}

TEST(Gemma4ModelTest, SixteenBitCachesStayWithinOnePercentOfFloat32Caches) {
    const nlohmann::json configuration = gemma4UnifiedConfiguration();
    korvel::test::TemporaryFolder folder;
    (void)fixtures::writeCheckpoint(folder.path(), configuration, gemma4CheckpointOptions());
    const auto model = loadGemma4(folder.path(), configuration);
    ASSERT_EQ(model->cacheStorage(), mx::bfloat16);
    const KVCacheList caches = model->newCache();
    ASSERT_TRUE(dynamic_cast<RotatingKVCache*>(caches[0].get()));
    test::expectSixteenBitCachesFollowFloat32(caches, randomTokens(64, 21), mx::bfloat16, 0.01,
                                              [&](std::int32_t token, const KVCacheList& list) { return model->forward(tokenRow({token}), list); });
}

// Each variant on the fastest path of the packed prefill products against the reference, within
// the bound of the 8-bit rounding of x: about 0.6 % rms a product (`int8LogitTolerance`), here
// carried through six layers whose scores are not scaled down (attention scale 1, query and key
// norms near 0.3) and whose q and k are normed again after the product, so a product's error
// reaches the logits several times over: five times the two-layer Llama bound. (This is the
// loosest bound of the networks' tests; the int16 path holds 1e-3 above.)
TEST(Gemma4ModelTest, FastestPathStaysWithinItsRoundingBoundOfTheReference) {
    if (mx::kernels::quantized::fastestTilePath() == mx::kernels::quantized::TilePath::int16) GTEST_SKIP() << "no int8 path on this CPU";
    const FastestPathOnly fastest;
    for (const Variant& variant : variants()) {
        SCOPED_TRACE(variant.name);
        korvel::test::TemporaryFolder folder;
        const mx::ParameterMap tensors = fixtures::writeCheckpoint(folder.path(), variant.configuration, gemma4CheckpointOptions());
        const auto model = loadGemma4(folder.path(), variant.configuration);
        const std::vector<std::int32_t> tokens = randomTokens(16, 11);
        expectLogitsClose(logitRows(model->forward(tokenRow(tokens), {})), Gemma4Reference(variant.configuration, tensors).logits(tokens),
                          5 * int8LogitTolerance, TopToken::unlessNearTie);
    }
}

TEST(Gemma4ModelTest, RoutesEachTokenToTheReferencesExperts) {
    const nlohmann::json configuration = gemma4ExpertsConfiguration();
    korvel::test::TemporaryFolder folder;
    const mx::ParameterMap tensors = fixtures::writeCheckpoint(folder.path(), configuration, gemma4CheckpointOptions());
    const auto model = loadGemma4(folder.path(), configuration);
    const Gemma4Reference reference(configuration, tensors);
    std::mt19937 generator(5);
    const mx::Array x = randomArray({1, 32, 128}, generator);
    const std::vector<double> values = x.toVector<double>();
    ReferenceRows rows;
    for (std::size_t r = 0; r < 32; ++r) rows.emplace_back(values.begin() + r * 128, values.begin() + (r + 1) * 128);
    for (const std::int64_t layer : {0, 3}) {
        const auto router = std::dynamic_pointer_cast<Gemma4Router>(model->module("language_model.model.layers." + std::to_string(layer) + ".router"));
        ASSERT_TRUE(router);
        const Gemma4Routing routing = (*router)(x);
        ASSERT_EQ(routing.indices.shape(), (mx::Shape{1, 32, 2}));
        const std::vector<std::int32_t> experts = routing.indices.toVector<std::int32_t>();
        const std::vector<float> weights = routing.weights.toVector<float>();
        const auto expected = reference.route(layer, rows);
        for (std::size_t r = 0; r < 32; ++r) {
            for (std::size_t j = 0; j < 2; ++j) {
                EXPECT_EQ(experts[r * 2 + j], expected[r].experts[j]) << "token " << r;
                EXPECT_NEAR(weights[r * 2 + j], expected[r].weights[j], 1e-4) << "token " << r;
            }
        }
    }
}

TEST(Gemma4ModelTest, RouterTiesGoToTheLowerExpert) {
    Gemma4Router router(64, 4, 2, 1e-6f);
    // Expert 0 scores highest; experts 1 and 3 tie for the second place.
    std::vector<float> projection(4 * 64);
    for (int column = 0; column < 64; ++column) {
        projection[0 * 64 + column] = 1.0f;
        projection[1 * 64 + column] = 0.5f;
        projection[2 * 64 + column] = -0.5f;
        projection[3 * 64 + column] = 0.5f;
    }
    router.update({{"proj.weight", mx::Array(projection, {4, 64})},
                   {"scale", mx::ones({64})},
                   {"per_expert_scale", mx::Array({1.0f, 3.0f, 1.0f, 1.0f}, {4})}});
    router.resolve();
    const Gemma4Routing routing = router(mx::ones({1, 64}));
    EXPECT_EQ(routing.indices.toVector<std::int32_t>(), (std::vector<std::int32_t>{0, 1}));
    // The scores are 64 · (1 / √64) · 1 = 8 and 4; softmax over the chosen two, the second times
    // its per-expert scale 3.
    const double first = 1 / (1 + std::exp(-4.0));
    const std::vector<float> weights = routing.weights.toVector<float>();
    EXPECT_NEAR(weights[0], first, 1e-6);
    EXPECT_NEAR(weights[1], 3 * (1 - first), 1e-6);
}

TEST(Gemma4ModelTest, BothHeadSerialisationsAndBothExpertLayoutsLoadAlike) {
    const std::vector<std::int32_t> tokens = randomTokens(12, 21);

    // "per_layer_config" in place of the global head fields.
    {
        const nlohmann::json configuration = gemma4UnifiedConfiguration();
        korvel::test::TemporaryFolder folder;
        fixtures::writeCheckpoint(folder.path(), configuration, gemma4CheckpointOptions());
        nlohmann::json serialised = configuration;
        nlohmann::json& t = serialised["text_config"];
        t.erase("global_head_dim");
        t.erase("num_global_key_value_heads");
        t["per_layer_config"] = {{"02", {{"head_dim", 32}, {"num_key_value_heads", 1}}}, {"05", {{"head_dim", 32}, {"num_key_value_heads", 1}}}};
        const auto a = logitRows(loadGemma4(folder.path(), configuration)->forward(tokenRow(tokens), {}));
        const auto b = logitRows(loadGemma4(folder.path(), serialised)->forward(tokenRow(tokens), {}));
        EXPECT_EQ(a, b);
    }

    // The other layout: "model." prefixes, experts as one gate-and-up stack, a head and rotary
    // tables that are dropped.
    {
        const nlohmann::json configuration = unpacked(gemma4ExpertsConfiguration());
        korvel::test::TemporaryFolder folder;
        korvel::test::TemporaryFolder other;
        fixtures::CheckpointOptions options = gemma4CheckpointOptions();
        const mx::ParameterMap tensors = fixtures::writeCheckpoint(folder.path(), configuration, options);
        const auto baseline = logitRows(loadGemma4(folder.path(), configuration)->forward(tokenRow(tokens), {}));

        mx::ParameterMap converted;
        for (const auto& [key, tensor] : tensors) {
            std::string name = "model.language_model." + key.substr(std::string("language_model.model.").size());
            const std::size_t experts = name.find(".experts.switch_glu.");
            if (experts != std::string::npos) {
                const std::string prefix = name.substr(0, experts);
                const std::string part = name.substr(experts + std::string(".experts.switch_glu.").size());
                if (part == "gate_proj.weight") {
                    converted[prefix + ".experts.gate_up_proj"] =
                        mx::concatenate({tensor, tensors.at(key.substr(0, key.size() - part.size()) + "up_proj.weight")}, 1);
                } else if (part == "down_proj.weight") {
                    converted[prefix + ".experts.down_proj"] = tensor;
                }
                continue;
            }
            converted[name] = tensor;
        }
        converted["lm_head.weight"] = tensors.at("language_model.model.embed_tokens.weight");
        converted["model.language_model.layers.0.self_attn.rotary_emb.inv_freq"] = mx::ones({8});
        mx::save_safetensors(other.path() / "model.safetensors", converted, {});
        const auto loaded = logitRows(loadGemma4(other.path(), configuration)->forward(tokenRow(tokens), {}));
        EXPECT_EQ(loaded, baseline);
    }
}

// Positions 5 … 10 hold an image block, longer than the window of 4.
std::vector<std::int32_t> promptWithImageBlock() {
    std::vector<std::int32_t> tokens = randomTokens(16, 31);
    for (std::size_t i = 5; i <= 10; ++i) tokens[i] = 500;
    return tokens;
}

TEST(Gemma4ModelTest, ImageBlocksAttendBothWaysOnSlidingLayersWithinTheWindow) {
    const Int16PathOnly int16;
    const std::vector<std::int32_t> tokens = promptWithImageBlock();
    const std::vector<std::int32_t> blockIDs{500, 502};
    const mx::fast::AttentionMask mask = gemma4SlidingMask(tokenRow(tokens), 0, 4, blockIDs);
    ASSERT_TRUE(mask.array.valid());
    ASSERT_EQ(mask.array.shape(), (mx::Shape{1, 1, 16, 16}));
    const std::vector<bool> seen = mask.array.toVector<bool>();
    for (std::int64_t i = 0; i < 16; ++i) {
        for (std::int64_t j = 0; j < 16; ++j) {
            const bool inBlock = i >= 5 && i <= 10 && j >= 5 && j <= 10;
            const bool expected = (j <= i && j > i - 4) || (inBlock && j > i);
            EXPECT_EQ(seen[static_cast<std::size_t>(i * 16 + j)], expected) << i << ", " << j;
        }
    }
    // A step after cached keys: the new positions are the last of the keys.
    const std::vector<std::int32_t> step{7, 500, 500, 500};
    const mx::fast::AttentionMask later = gemma4SlidingMask(tokenRow(step), 3, 4, blockIDs);
    EXPECT_EQ(later.array.toVector<bool>(), (std::vector<bool>{
                                                true, true, true, true, false, false, false,    //
                                                false, true, true, true, true, true, true,      //
                                                false, false, true, true, true, true, true,     //
                                                false, false, false, true, true, true, true}));  //
    EXPECT_FALSE(gemma4SlidingMask(tokenRow({1, 500, 2, 500}), 0, 4, blockIDs).array.valid());

    const nlohmann::json configuration = gemma4UnifiedConfiguration();
    korvel::test::TemporaryFolder folder;
    const mx::ParameterMap tensors = fixtures::writeCheckpoint(folder.path(), configuration, gemma4CheckpointOptions());
    const auto model = loadGemma4(folder.path(), configuration);
    const auto onePass = logitRows(model->forward(tokenRow(tokens), {}));
    expectLogitsClose(onePass, Gemma4Reference(configuration, tensors).logits(tokens), 1e-3);

    // Prefill in steps of 3: the step that reaches into the block runs to its end.
    LMInput input;
    input.text.tokens = mx::Array(tokens, {16});
    KVCacheList caches = cachesStoring(model->newCache(), std::nullopt);
    const PrepareResult prepared = model->prepare(input, caches, 3);
    EXPECT_EQ(caches[0]->offset(), 14);  // [0, 3), [3, 11), [11, 14)
    const mx::Array rest = prepared.remainingTokens().tokens;
    ASSERT_EQ(rest.shape(), (mx::Shape{2}));
    const auto stepped = logitRows(model->forward(mx::expand_dims(rest, 0), caches, true));
    expectLogitsClose(stepped, {onePass.back()}, 1e-3, TopToken::unlessNearTie);

    // Cutting the block in two loses its backward attention: the logits differ.
    KVCacheList cut = model->newCache();
    (void)model->forward(tokenRow({tokens.begin(), tokens.begin() + 8}), cut);
    EXPECT_NE(lastRow(model->forward(tokenRow({tokens.begin() + 8, tokens.end()}), cut, true)), onePass.back());
}

TEST(Gemma4ModelTest, TextOnlyProcessorWritesTypedContentAndRefusesMedia) {
    const auto model = Gemma4Model::create(gemma4DenseConfiguration().dump());
    const auto generator = model->messageGenerator();
    Chat::Message user = Chat::Message::user("Look", {DecodedImage{}, DecodedImage{}}, {std::filesystem::path("clip.mp4")});
    EXPECT_EQ(generator->message(user), (nlohmann::json{{"role", "user"},
                                                        {"content", {{{"type", "image"}}, {{"type", "image"}}, {{"type", "video"}},
                                                                     {{"type", "text"}, {"text", "Look"}}}}}));
    EXPECT_EQ(generator->message(Chat::Message::system("Be brief")), (nlohmann::json{{"role", "system"}, {"content", "Be brief"}}));

    LMInput input;
    input.text.tokens = mx::Array(std::vector<std::int32_t>{1, 2}, {2});
    input.image = LMInput::ProcessedImage{mx::zeros({1, 4}), std::nullopt, {}};
    EXPECT_TRUE(korvel::test::thrownError<ModelError>([&] { (void)model->prepare(input, model->newCache()); }));
}

}  // namespace
}  // namespace korvel::models::test
