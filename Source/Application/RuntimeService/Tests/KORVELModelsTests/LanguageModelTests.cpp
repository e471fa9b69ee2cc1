/*
 * Exercises the non-virtual side of LanguageModel through two stub subclasses: cutting a prompt
 * into prefill windows, stopping on cancellation, and choosing which sanitize hook runs.
 * RecordingModel logs every forward call, so a test runs prepare and then reads back what it fed
 * the network. MetadataModel leaves a visible mark in the weights when its hook is reached.
 */
#include <gtest/gtest.h>

#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/ModelError.h"
#include "KORVELPlatform/Cancellation.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

// Records what the prefill hands to the forward pass.
class RecordingModel final : public LanguageModel {
public:
    // Mutable because forward is const. The three vectors grow together, so one index describes
    // the same call in each.
    mutable std::vector<std::vector<std::int32_t>> chunks;
    mutable std::vector<mx::Shape> shapes;
    mutable std::vector<bool> lastOnly;

    mx::Array forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly) const override {
        shapes.push_back(tokens.shape());
        chunks.push_back(tokens.toVector<std::int32_t>());
        lastOnly.push_back(lastPositionOnly);
        // Axis 2 is the sequence length, so each call moves every cache's offset on by the chunk's
        // token count, which the prefill test reads back.
        for (const auto& cache : caches) cache->update(mx::zeros({1, 1, tokens.shape(1), 2}), mx::zeros({1, 1, tokens.shape(1), 2}));
        return mx::zeros({tokens.shape(0), lastPositionOnly ? 1 : tokens.shape(1), 8});
    }
    // One cache is made per entry, hence the three that the prefill test expects.
    std::vector<int> kvHeads() const override { return {1, 1, 1}; }

protected:
    mx::ParameterMap sanitizeWeights(mx::ParameterMap weights) const override {
        weights.erase("rotary.inv_freq");
        return weights;
    }
};

// A model that reads the checkpoint's metadata itself.
class MetadataModel final : public LanguageModel {
public:
    mx::Array forward(const mx::Array&, const KVCacheList&, bool) const override { return {}; }
    std::vector<int> kvHeads() const override { return {}; }

protected:
    mx::ParameterMap sanitizeWithMetadata(mx::ParameterMap weights, const std::map<std::string, std::string>& metadata) const override {
        // Stores 1 or 0 for the key's presence, not its value; emplace would leave an existing
        // "format" entry as it is.
        weights.emplace("format", mx::Array(metadata.count("format") ? 1 : 0));
        return weights;
    }
};

TEST(LanguageModelTest, PrefillRunsWholeWindowsAndReturnsTheRest) {
    RecordingModel model;
    const KVCacheList caches = model.newCache();
    ASSERT_EQ(caches.size(), 3u);
    ASSERT_NE(dynamic_cast<KVCacheSimple*>(caches[0].get()), nullptr);

    LMInput input;
    input.text.tokens = mx::arange(1100, mx::int32);
    input.text.mask = mx::ones({1100}, mx::int8);
    // 1100 tokens in windows of 512 give two forward calls (0 to 511, 512 to 1023) and leave 76
    // starting at 1024. The chunks gain a batch axis, while the rest and its mask stay
    // one-dimensional like the input.
    const PrepareResult result = model.prepare(input, caches, 512);

    ASSERT_EQ(model.shapes, (std::vector<mx::Shape>{{1, 512}, {1, 512}}));
    EXPECT_EQ(model.chunks[1].front(), 512);
    EXPECT_EQ(model.chunks[1].back(), 1023);
    EXPECT_EQ(model.lastOnly, (std::vector<bool>{true, true}));
    EXPECT_EQ(caches[2]->offset(), 1024);
    ASSERT_FALSE(result.hasLogits());
    const LMInput::Text& rest = result.remainingTokens();
    EXPECT_EQ(rest.tokens.shape(), (mx::Shape{76}));
    EXPECT_EQ(rest.tokens.toVector<std::int32_t>().front(), 1024);
    EXPECT_EQ(rest.mask->shape(), (mx::Shape{76}));
    EXPECT_THROW(result.logits(), ModelError);

    // A batch [1, N] keeps its rank; a prompt of exactly one window runs nothing.
    RecordingModel batched;
    input.text.tokens = mx::reshape(mx::arange(512, mx::int32), {1, 512});
    // The old mask covers 1100 positions and would not fit these 512 tokens.
    input.text.mask.reset();
    EXPECT_EQ(batched.prepare(input, batched.newCache()).remainingTokens().tokens.shape(), (mx::Shape{1, 512}));
    EXPECT_TRUE(batched.shapes.empty());
    EXPECT_THROW(batched.prepare(input, {}, 0), ModelError);
}

TEST(LanguageModelTest, PrefillStopsBetweenChunksWhenCancelled) {
    RecordingModel model;
    LMInput input;
    input.text.tokens = mx::arange(40, mx::int32);
    std::stop_source source;
    // Requested before prepare starts: 40 tokens would otherwise run two windows of 16, so the
    // empty log shows that the token is checked ahead of the first chunk too.
    source.request_stop();
    EXPECT_THROW(model.prepare(input, model.newCache(), 16, source.get_token()), CancellationError);
    EXPECT_TRUE(model.shapes.empty());
}

TEST(LanguageModelTest, SanitizeWithMetadataCallsThePlainOneUnlessOverridden) {
    const mx::ParameterMap weights{{"rotary.inv_freq", mx::zeros({4})}, {"embed.weight", mx::zeros({2, 2})}};
    const std::map<std::string, std::string> metadata{{"format", "mlx"}};
    RecordingModel plain;
    EXPECT_EQ(plain.sanitize(weights, metadata).size(), 1u);
    EXPECT_EQ(plain.sanitize(weights).count("rotary.inv_freq"), 0u);
    MetadataModel reading;
    EXPECT_EQ(reading.sanitize(weights, metadata).at("format").item<int>(), 1);
    // Still two entries, since without metadata the override is not reached and no "format" is
    // added.
    EXPECT_EQ(reading.sanitize(weights).size(), 2u);
    EXPECT_TRUE(reading.loraLayers().empty());
    EXPECT_EQ(defaultLoRAKeys, (std::vector<std::string>{"q_proj", "v_proj"}));
}

}  // namespace
}  // namespace korvel::models
