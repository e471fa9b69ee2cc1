/*
 * Checks that image, video and audio features take the place of their placeholder tokens in a
 * Gemma 4 prompt. A small checkpoint is written, and the same tensors feed both the model and a
 * plain reference, whose logits must agree for the whole prompt and for a windowed prefill. Other
 * checks cover a placeholder id outside the embedding table and a count that doesn't match. A stub
 * model then shows that the generation loop leaves out the tokens a model suppresses.
 */
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "Gemma4Reference.h"
#include "Gemma4TestSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/TokenIterator.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "ModelsTestSupport.h"

namespace korvel::models::test {
namespace {

// The unified model at the reviewed media sizes (tiles of 48 pixels, frames of 640 samples), with
// a hidden width of 64 and the real vocabulary and marker ids.
nlohmann::json reviewedUnifiedConfiguration() {
    nlohmann::json c = gemma4UnifiedConfiguration();
    // Refers into c, so the sizes set through it are part of what is returned.
    nlohmann::json& t = c["text_config"];
    t["hidden_size"] = 64;
    t["intermediate_size"] = 128;
    t["num_attention_heads"] = 2;
    t["num_key_value_heads"] = 1;
    t["head_dim"] = 32;
    t["global_head_dim"] = 64;
    t["vocab_size"] = 262144;
    c["vision_config"] = {{"model_patch_size", 48}, {"patch_size", 16}, {"pooling_kernel_size", 3}, {"mm_embed_dim", 64},
                          {"mm_posemb_size", 16}, {"output_proj_dims", 64}};
    c["audio_config"] = {{"audio_embed_dim", 640}, {"audio_samples_per_token", 640}, {"output_proj_dims", 640}};
    c["image_token_id"] = 258880;
    c["audio_token_id"] = 258881;
    c["video_token_id"] = 258884;
    c["boi_token_id"] = 255999;
    c["eoi_token_id"] = 258882;
    c["boa_token_id"] = 256000;
    c["eoa_token_index"] = 258883;
    return c;
}

// Cuts along the last axis and runs all leading axes together: a 4 × 6912 array becomes 4 rows of
// 6912. The reference works on these rows of doubles.
ReferenceRows rowsOf(const mx::Array& array) {
    const std::vector<double> values = array.toVector<double>();
    const std::int64_t width = array.shape(-1);
    ReferenceRows rows;
    for (std::size_t start = 0; start < values.size(); start += static_cast<std::size_t>(width)) {
        rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(start), values.begin() + static_cast<std::ptrdiff_t>(start) + width);
    }
    return rows;
}

struct MediaPrompt {
    // Kept as a plain list beside the input's token array, so that tests can look for placeholders
    // by index and build changed prompts.
    std::vector<std::int32_t> tokens;
    LMInput input;
};

// Text, a 2 × 2 image, a two-frame video of 1 × 2 tiles each and a 2-frame audio clip.
MediaPrompt mediaPrompt() {
    MediaPrompt prompt;
    const auto add = [&](std::int32_t id, int count = 1) { prompt.tokens.insert(prompt.tokens.end(), count, id); };
    add(2), add(105), add(1000), add(107);
    // One placeholder for each tile of the 2 × 2 grid, between a begin and an end marker.
    add(255999), add(258880, 4), add(258882), add(2000);
    // Each video frame has its own pair of markers around its two placeholders, although all four
    // tiles arrive in one pixel array.
    add(255999), add(258884, 2), add(258882), add(3000), add(255999), add(258884, 2), add(258882);
    add(256000), add(258881, 2), add(258883), add(4000), add(106), add(105), add(5000);
    std::mt19937 generator(17);
    const auto uniform = [&](const mx::Shape& shape, float low, float high) {
        // Maps -1 to low and 1 to high. For the audio range of -0.5 to 0.5 a draw of 0 stays 0,
        // while for pixels it becomes 0.5.
        return mx::add(mx::multiply(mx::add(randomArray(shape, generator), 1.0f), (high - low) / 2), low);
    };
    prompt.input.text.tokens = mx::Array(prompt.tokens, {1, static_cast<std::int64_t>(prompt.tokens.size())});
    // Positions are column then row, in raster order, so the second tile is at column 1, row 0.
    prompt.input.image = LMInput::ProcessedImage{uniform({4, 6912}, 0, 1), mx::Array({0, 0, 1, 0, 0, 1, 1, 1}, {4, 2}), {{1, 2, 2}}};
    // Positions start again at 0, 0 for the second frame, and each frame has a grid of its own.
    prompt.input.video = LMInput::ProcessedImage{uniform({4, 6912}, 0, 1), mx::Array({0, 0, 1, 0, 0, 0, 1, 0}, {4, 2}), {{1, 1, 2}, {1, 1, 2}}};
    prompt.input.audio = LMInput::ProcessedAudio{uniform({1, 2, 640}, -0.5f, 0.5f), mx::Array(std::vector<bool>{true, true}, {1, 2})};
    return prompt;
}

TEST(Gemma4MediaTest, SoftTokensOfEveryKindTakeTheirPlaceholdersAsTheReferenceDoes) {
    const ::korvel::models::test::Int16PathOnly int16;
    const nlohmann::json configuration = reviewedUnifiedConfiguration();
    korvel::test::TemporaryFolder folder;
    // Returns the tensors it wrote, which the reference takes below, so the two sides differ only
    // in how they compute.
    const mx::ParameterMap tensors = fixtures::writeCheckpoint(folder.path(), configuration, gemma4CheckpointOptions());
    const auto model = loadGemma4(folder.path(), configuration);
    const MediaPrompt prompt = mediaPrompt();

    const Gemma4Reference reference(configuration, tensors);
    // The coordinates repeat the prompt's own patch positions and must be kept in step with them.
    const ReferenceRows image = reference.unifiedImageRows(rowsOf(prompt.input.image->pixels), {{0, 0}, {1, 0}, {0, 1}, {1, 1}});
    const ReferenceRows video = reference.unifiedImageRows(rowsOf(prompt.input.video->pixels), {{0, 0}, {1, 0}, {0, 0}, {1, 0}});
    const ReferenceRows audio = reference.unifiedAudioRows(rowsOf(mx::reshape(prompt.input.audio->features, {2, 640})));
    // Maps a prompt index to the row that replaces its embedding; indices not in it keep their
    // text embedding.
    std::map<std::size_t, std::vector<double>> replaced;
    std::size_t images = 0, videos = 0, audios = 0;
    for (std::size_t i = 0; i < prompt.tokens.size(); ++i) {
        // Each kind has its own counter, so rows are handed out in prompt order within a kind. A
        // placeholder with no row left makes at throw instead of reading past the end.
        if (prompt.tokens[i] == 258880) replaced[i] = image.at(images++);
        if (prompt.tokens[i] == 258884) replaced[i] = video.at(videos++);
        if (prompt.tokens[i] == 258881) replaced[i] = audio.at(audios++);
    }
    const ReferenceRows expected = reference.logits(prompt.tokens, replaced);

    const mx::Array rows = model->embedInputs(prompt.input);
    // Runs without caches and keeps the logits of every position, so a soft token put in the wrong
    // place shows at that position and not only at the end.
    expectLogitsClose(logitRows(model->languageModel().forward(rows, prompt.input.text.tokens, {}, false)), expected, 1e-3);

    // Through the prefill in windows of 3, which runs each block whole and returns the last logits.
    KVCacheList caches = ::korvel::models::test::cachesStoring(model->newCache(), std::nullopt);
    // The image's four placeholders are longer than a window of 3, so cutting strictly by window
    // would split them.
    const PrepareResult prepared = model->prepare(prompt.input, caches, 3);
    ASSERT_TRUE(prepared.hasLogits());
    // Every prompt token counts once in the cache, soft tokens included.
    EXPECT_EQ(caches[0]->offset(), static_cast<std::int64_t>(prompt.tokens.size()));
    expectLogitsClose(logitRows(prepared.logits()), {expected.back()}, 1e-3, TopToken::unlessNearTie);

    // These are the end markers for image and audio set in the configuration above.
    EXPECT_EQ(model->suppressedTokenIDs(), (std::vector<std::int32_t>{258882, 258883}));

    // Placeholders are not text: one past the 262,144-row table is filled from the image alone.
    EXPECT_EQ(model->mediaPlaceholderTokenIDs(), (std::vector<std::int32_t>{258880, 258881, 258884}));
    nlohmann::json beyond = configuration;
    // Table rows run from 0 to 262143, so this is the first id without one, and looking it up as
    // text would read past the table.
    beyond["image_token_id"] = 262144;
    MediaPrompt past = mediaPrompt();
    std::vector<std::int32_t> pastTokens = past.tokens;
    std::replace(pastTokens.begin(), pastTokens.end(), 258880, 262144);
    past.input.text.tokens = mx::Array(pastTokens, {1, static_cast<std::int64_t>(pastTokens.size())});
    // The same checkpoint serves, as only the id in the configuration differs. The rows must match
    // exactly, which shows that the placeholder's own id leaves no trace in them.
    EXPECT_EQ(loadGemma4(folder.path(), beyond)->embedInputs(past.input).toVector<float>(), rows.toVector<float>());

    // Soft tokens and placeholders must agree.
    MediaPrompt fewer = mediaPrompt();
    std::vector<std::int32_t> tokens = fewer.tokens;
    // Removes only the first image placeholder, which leaves 3 for 4 rows while video and audio
    // still agree.
    tokens.erase(std::find(tokens.begin(), tokens.end(), 258880));
    fewer.input.text.tokens = mx::Array(tokens, {1, static_cast<std::int64_t>(tokens.size())});
    const auto error = korvel::test::thrownError<ModelError>([&] { model->embedInputs(fewer.input); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("3 image placeholders for 4"), std::string::npos) << error->description();
}

// The generation loop never samples what a model suppresses.
class PreferringModel final : public LanguageModel {
public:
    mx::Array forward(const mx::Array&, const KVCacheList&, bool) const override {
        // Token 2 scores highest with 9, and token 3 comes next with 8.
        return mx::Array(std::vector<float>{0, 1, 9, 8, 2}, {1, 1, 5});
    }
    std::vector<int> kvHeads() const override { return {}; }
    // Token 7 lies beyond the five logits, so the loop must also cope with a suppressed id that
    // has no entry.
    std::vector<std::int32_t> suppressedTokenIDs() const override { return {2, 7}; }
};

TEST(Gemma4MediaTest, SuppressedTokensAreNeverSampled) {
    const PreferringModel model;
    GenerateParameters parameters;
    // Temperature 0 makes the choice greedy, so the result doesn't depend on a random draw.
    parameters.temperature = 0;
    LMInput input;
    input.text.tokens = mx::Array(std::vector<std::int32_t>{1}, {1});
    TokenIterator iterator(input, model, {}, parameters);
    // With token 2 ruled out, the 8 of token 3 is the best score left.
    EXPECT_EQ(iterator.next(), 3);
}

}  // namespace
}  // namespace korvel::models::test
