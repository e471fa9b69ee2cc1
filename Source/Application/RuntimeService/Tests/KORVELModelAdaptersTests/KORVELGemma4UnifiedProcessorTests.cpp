/*
 * Checks how the Gemma 4 processor turns chat input with images, audio and video into token ids,
 * masks and pixel or sample arrays, and how it refuses input it cannot use. A test writes a small
 * model folder, builds a processor from it and passes user input through prepareNow, then compares
 * the tokens and tensors with values worked out by hand. Configuration faults surface while the
 * processor is being built, media faults while the prompt is being prepared. The model folder has
 * to exist before the processor is built, and tests that need the tokenizer are skipped when no
 * fixtures folder is set.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELModelAdapters/KORVELGemma4MessageGenerator.h"
#include "KORVELModelAdapters/KORVELGemma4UnifiedProcessor.h"
#include "KORVELModelFixtures/Gemma4Fixtures.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/MessageGenerator.h"
#include "KORVELModels/ModelError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {
namespace {

using Processor = KORVELGemma4UnifiedProcessor;
using ProcessorError = KORVELGemma4UnifiedProcessor::ProcessorError;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body; inside a helper it would leave only the helper and the test would run on. The
// do/while wrapper makes it a single statement that takes a semicolon.
#define REQUIRE_FIXTURES()                                                                        \
    do {                                                                                          \
        if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";       \
    } while (false)

// Returned by value, so a test can spoil one entry without touching the others' copy. The token
// ids are the same numbers the tests below look for in the prompts, and the patch sizes agree with
// one another: 16 · 3 = 48.
nlohmann::json reviewedConfiguration() {
    return {{"model_type", "gemma4_unified"},
            {"image_token_id", 258880},
            {"audio_token_id", 258881},
            {"video_token_id", 258884},
            {"boi_token_id", 255999},
            {"boa_token_id", 256000},
            {"eoi_token_id", 258882},
            {"eoa_token_index", 258883},
            {"audio_config", {{"audio_embed_dim", 640}, {"audio_samples_per_token", 640}, {"output_proj_dims", 640}}},
            {"vision_config", {{"model_patch_size", 48}, {"patch_size", 16}, {"pooling_kernel_size", 3}}}};
}

// The model's own image settings: a budget of 8 soft tokens keeps test images small.
nlohmann::json imageConfiguration() {
    // The budget of 8 governs still images only: the video test below gets 64 soft tokens a frame
    // under this same setting.
    return {{"processor_class", "Gemma4UnifiedProcessor"},
            {"image_processor", {{"patch_size", 16}, {"pooling_kernel_size", 3}, {"max_soft_tokens", 8}, {"do_rescale", true}}}};
}

std::shared_ptr<const models::Tokenizer> gemma4Tokenizer() { return models::fixtures::sharedGemma4TokenizerLoader().load({}); }

struct ModelFolder {
    test::TemporaryFolder folder;
    // Both files are written here, so a processor can be built as soon as the constructor returns.
    // The folder member is declared first and is therefore ready before the body writes into it.
    explicit ModelFolder(const nlohmann::json& configuration = reviewedConfiguration(), const nlohmann::json& images = imageConfiguration()) {
        test::writeFile(folder / "config.json", configuration.dump());
        test::writeFile(folder / "processor_config.json", images.dump());
    }
    // The files are read when this is called, not when the folder is made, so a test may alter or
    // remove one in between and see the effect on the next processor.
    Processor processor(std::shared_ptr<const models::Tokenizer> tokenizer = gemma4Tokenizer()) const {
        return Processor(folder.path(), std::move(tokenizer));
    }
};

// Builds a processor from the given configuration and returns the text of its ProcessorError. An
// accepted configuration gives "no refusal", which matches none of the expected texts, so a
// missing check fails the comparison instead of crashing on an empty result.
std::string refusal(const nlohmann::json& configuration) {
    ModelFolder model(configuration);
    const auto error = test::thrownError<ProcessorError>([&] { model.processor(); });
    return error ? error->description() : "no refusal";
}

// The tokenizer, without one of the texts it knows.
class TokenizerWithout final : public models::Tokenizer {
public:
    TokenizerWithout(std::shared_ptr<const models::Tokenizer> base, std::string hidden) : base_(std::move(base)), hidden_(std::move(hidden)) {}
    std::vector<std::int32_t> encode(std::string_view text, bool special) const override { return base_->encode(text, special); }
    std::string decode(std::span<const std::int32_t> ids, bool skip) const override { return base_->decode(ids, skip); }
    std::optional<std::int32_t> tokenToID(std::string_view token) const override {
        // Only the lookup from text to id is hidden. Encoding, decoding and the lookup from id to
        // text still go to the base tokenizer, so a refusal can come only from asking for this
        // token's id.
        return token == hidden_ ? std::nullopt : base_->tokenToID(token);
    }
    std::optional<std::string> idToToken(std::int32_t id) const override { return base_->idToToken(id); }
    std::optional<std::string> bosToken() const override { return base_->bosToken(); }
    std::optional<std::string> eosToken() const override { return base_->eosToken(); }
    std::optional<std::string> unknownToken() const override { return base_->unknownToken(); }
    std::optional<std::int32_t> bosTokenID() const override { return base_->bosTokenID(); }
    std::optional<std::int32_t> eosTokenID() const override { return base_->eosTokenID(); }
    std::optional<std::int32_t> unknownTokenID() const override { return base_->unknownTokenID(); }
    std::vector<std::int32_t> applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                                const nlohmann::ordered_json& context) const override {
        return base_->applyChatTemplate(messages, tools, context);
    }

private:
    // Shared ownership keeps the wrapped tokenizer alive for as long as the processor holds this
    // one.
    std::shared_ptr<const models::Tokenizer> base_;
    std::string hidden_;
};

TEST(KORVELGemma4UnifiedProcessorTest, RefusesModelsThatDifferFromTheReviewedValues) {
    REQUIRE_FIXTURES();
    const std::string prefix = "The installed Gemma 4 model configuration is not compatible with KORVEL's reviewed Unified adapter: ";
    nlohmann::json wrongType = reviewedConfiguration();
    wrongType["model_type"] = "gemma4";
    EXPECT_EQ(refusal(wrongType), prefix + "model_type");
    nlohmann::json wrongAudio = reviewedConfiguration();
    // A nested value is named together with its section, "audio output_proj_dims", unlike the
    // top-level keys.
    wrongAudio["audio_config"]["output_proj_dims"] = 1536;
    EXPECT_EQ(refusal(wrongAudio), prefix + "audio output_proj_dims");
    // The first failing condition names the refusal.
    wrongAudio["vision_config"]["pooling_kernel_size"] = 2;
    // Three values are now wrong at once: the audio projection from above, the pooling size and
    // this id. The id is the one reported, so it is checked ahead of the audio and vision
    // sections.
    wrongAudio["boi_token_id"] = 1;
    EXPECT_EQ(refusal(wrongAudio), prefix + "boi_token_id");

    nlohmann::json otherKey = reviewedConfiguration();
    // The end-of-audio entry is spelled with "index" where the other ids end in "id". Moving the
    // value to the regular spelling must fail as a missing key, a DecodingError rather than a
    // ProcessorError, which shows the regular spelling is not taken as a substitute.
    otherKey["eoa_token_id"] = otherKey["eoa_token_index"];
    otherKey.erase("eoa_token_index");
    ModelFolder missing(otherKey);
    const auto decoding = test::thrownError<DecodingError>([&] { missing.processor(); });
    ASSERT_TRUE(decoding);
    EXPECT_EQ(decoding->kind(), DecodingError::Kind::keyNotFound);
    EXPECT_NE(decoding->debugDescription().find("eoa_token_index"), std::string::npos) << decoding->debugDescription();

    ModelFolder model;
    const auto tokenizer = test::thrownError<ProcessorError>(
        [&] { model.processor(std::make_shared<TokenizerWithout>(gemma4Tokenizer(), "<|video|>")); });
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->description(), "The installed Gemma 4 tokenizer does not expose the expected <|video|> token.");

    // With config.json still in place and the normal tokenizer, the absent image settings are the
    // only cause left for the FileError.
    std::filesystem::remove(model.folder / "processor_config.json");
    EXPECT_TRUE(test::thrownError<FileError>([&] { model.processor(); }));
}

// The tokens have shape [1, n]; this gives the n ids as a flat list.
std::vector<std::int32_t> tokensOf(const models::LMInput& input) { return input.text.tokens.toVector<std::int32_t>(); }

// The tokens between the first `begin` and the next `end`.
std::vector<std::int32_t> between(const std::vector<std::int32_t>& tokens, std::int32_t begin, std::int32_t end, std::size_t from = 0) {
    // Without a begin token both searches end at tokens.end() and the result is empty.
    const auto first = std::find(tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.end(), begin);
    const auto last = std::find(first, tokens.end(), end);
    // The end token is included by stepping one past it. When it is absent, last is already
    // tokens.end() and must not be advanced, so the result runs to the end of the prompt and the
    // comparison fails visibly.
    return {first, last == tokens.end() ? last : last + 1};
}

TEST(KORVELGemma4UnifiedProcessorTest, ExpandsAnImageIntoItsSoftTokensBetweenMarkers) {
    REQUIRE_FIXTURES();
    ModelFolder model;
    const Processor processor = model.processor();
    // 20 × 30 at a budget of 8: f = √(8·9·256/600) ≈ 5.54, so 96 × 144, 2 × 3 tiles.
    const models::DecodedImage image{30, 20, 3, std::vector<std::uint8_t>(20 * 30 * 3, 128)};
    const models::LMInput input = processor.prepareNow(models::UserInput({models::Chat::Message::user("What is this?", {image})}));
    const std::vector<std::int32_t> tokens = tokensOf(input);
    // One prompt makes a batch of one, and with nothing to pad, the mask is ones over the full
    // expanded length, soft tokens included.
    ASSERT_EQ(input.text.tokens.shape(), (mx::Shape{1, static_cast<std::int64_t>(tokens.size())}));
    ASSERT_TRUE(input.text.mask);
    EXPECT_EQ(input.text.mask->dtype(), mx::int8);
    EXPECT_TRUE(mx::array_equal(*input.text.mask, mx::ones({1, static_cast<std::int64_t>(tokens.size())}, mx::int8)));
    std::vector<std::int32_t> expected{255999};
    // One soft token per tile: 2 × 3 = 6, between the begin and end markers.
    expected.insert(expected.end(), 6, 258880);
    expected.push_back(258882);
    EXPECT_EQ(between(tokens, 255999, 258882), expected);
    ASSERT_TRUE(input.image);
    // One row per tile, and 48 · 48 pixels · 3 channels = 6912 values in a row. The row count has
    // to equal the number of soft tokens in the prompt.
    EXPECT_EQ(input.image->pixels.shape(), (mx::Shape{6, 6912}));
    EXPECT_EQ(input.image->grids, (std::vector<models::LMInput::Grid>{{1, 2, 3}}));
    // Offset 5 leaves room for just one <bos> before the user turn, and the image marker follows
    // the turn header directly, ahead of the question's text.
    EXPECT_EQ(gemma4Tokenizer()->decode(tokens).find("<|turn>user\n<|image>"), 5u);
}

TEST(KORVELGemma4UnifiedProcessorTest, AnImageWithoutItsPlaceholderIsRefused) {
    REQUIRE_FIXTURES();
    ModelFolder model;
    const Processor processor = model.processor();
    const models::DecodedImage image{8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 9)};
    const std::string expected = "The Gemma 4 prompt does not contain the expected image media placeholder.";
    // A plain string prompt carries no image entry for the template to write out, so the attached
    // image has no place to expand into. It must be refused rather than silently dropped.
    const auto plain = test::thrownError<ProcessorError>([&] { processor.prepareNow(models::UserInput(std::string("Describe."), {image})); });
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->description(), expected);

    // A system message keeps its text as a string: its image has no placeholder.
    models::Chat::Message system = models::Chat::Message::system("Be brief.");
    system.images.push_back(image);
    EXPECT_EQ(KORVELGemma4MessageGenerator::shared()->message(system), (nlohmann::json{{"role", "system"}, {"content", "Be brief."}}));
    // The user message is valid and has no media, so the refusal comes from the system message's
    // image alone.
    const auto chat = test::thrownError<ProcessorError>(
        [&] { processor.prepareNow(models::UserInput({system, models::Chat::Message::user("Hello")})); });
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->description(), expected);
}

// The sample count is part of the name, so clips of different lengths can share a folder; asking
// twice for one length writes the same path again.
std::filesystem::path audioFile(const test::TemporaryFolder& folder, std::int64_t samples) {
    const std::filesystem::path path = folder / ("clip-" + std::to_string(samples) + ".wav");
    // The length is given in seconds at 16000 samples a second, so 641 samples become 0.0400625 s.
    // The limit tests rely on this giving back the exact count, since a single sample decides
    // between acceptance and refusal.
    media::test::writeAudio(path, {16000, 1, static_cast<double>(samples) / 16000.0, 440, 0.5});
    return path;
}

models::LMInput withAudio(const Processor& processor, const std::vector<std::filesystem::path>& files) {
    std::vector<models::InputAudio> audio(files.begin(), files.end());
    return processor.prepareNow(models::UserInput({models::Chat::Message::user("Listen.", {}, {}, audio)}));
}

TEST(KORVELGemma4UnifiedProcessorTest, AudioTakesOneTokenPer640SamplesUpTo30Seconds) {
    REQUIRE_FIXTURES();
    ModelFolder model;
    const Processor processor = model.processor();
    test::TemporaryFolder folder;

    // 480000 samples are exactly 30 s, and the limit is inclusive: 480000 / 640 = 750 tokens.
    const models::LMInput full = withAudio(processor, {audioFile(folder, 480000)});
    std::vector<std::int32_t> expected{256000};
    expected.insert(expected.end(), 750, 258881);
    expected.push_back(258883);
    EXPECT_EQ(between(tokensOf(full), 256000, 258883), expected);

    // One sample over the limit is enough for a refusal; the clip is not trimmed to fit.
    const auto tooLong = test::thrownError<ProcessorError>([&] { withAudio(processor, {audioFile(folder, 480001)}); });
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->description(), "Gemma 4 audio input is limited to 30 seconds.");
    // A minute is refused alike: decoding stops one sample past the limit.
    const auto minute = test::thrownError<ProcessorError>([&] { withAudio(processor, {audioFile(folder, 960000)}); });
    ASSERT_TRUE(minute);
    EXPECT_EQ(minute->description(), "Gemma 4 audio input is limited to 30 seconds.");

    const models::LMInput odd = withAudio(processor, {audioFile(folder, 641)});
    ASSERT_TRUE(odd.audio);
    // A started token counts in full: 641 / 640 rounds up to 2. The second row holds one real
    // sample at flat index 640 and 639 zeros after it.
    EXPECT_EQ(odd.audio->features.shape(), (mx::Shape{1, 2, 640}));
    const std::vector<float> features = odd.audio->features.toVector<float>();
    EXPECT_NE(features[640], 0.0f);  // the last sample
    EXPECT_TRUE(std::all_of(features.begin() + 641, features.end(), [](float v) { return v == 0.0f; }));
    // The mask marks tokens, not samples, so the second token is true although nearly all of its
    // row is padding.
    EXPECT_EQ(odd.audio->mask->toVector<bool>(), (std::vector<bool>{true, true}));

    // 600 samples need 1 token and 1500 need 3. The shorter clip is padded to the longest in the
    // batch, and its two filler rows are false in the mask, which reads clip by clip.
    const models::LMInput two = withAudio(processor, {audioFile(folder, 600), audioFile(folder, 1500)});
    EXPECT_EQ(two.audio->features.shape(), (mx::Shape{2, 3, 640}));
    EXPECT_EQ(two.audio->mask->toVector<bool>(), (std::vector<bool>{true, false, false, true, true, true}));

    const auto empty = test::thrownError<ProcessorError>([&] { withAudio(processor, {audioFile(folder, 0)}); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->description(), "The selected audio file contains no decodable samples.");
}

// The expanded prompt is the template's text with each placeholder replaced where it stands:
// nothing left over at the end (a buffer sized too long) and nothing cut short.
TEST(KORVELGemma4UnifiedProcessorTest, ExpandedPromptIsTheTemplateTextWithEachPlaceholderReplaced) {
    REQUIRE_FIXTURES();
    ModelFolder model;
    const Processor processor = model.processor();
    const auto tokenizer = gemma4Tokenizer();
    test::TemporaryFolder folder;
    const models::DecodedImage image{30, 20, 3, std::vector<std::uint8_t>(20 * 30 * 3, 128)};  // 6 soft tokens
    // An image and a clip in one message, after a system turn, check that the two expansions do
    // not disturb each other or the surrounding text.
    const models::UserInput input(
        {models::Chat::Message::system("Be brief."),
         models::Chat::Message::user("What is this?", {image}, {}, {models::InputAudio(audioFile(folder, 1280))})});

    const auto text = [&](std::int32_t id) { return tokenizer->idToToken(id).value(); };
    const auto repeated = [&](std::int32_t id, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += text(id);
        return out;
    };
    // The expected text starts from the same message generator and chat template, with the
    // placeholders still single, so only the expansion itself is worked out by hand.
    const std::vector<nlohmann::json> messages = models::templateMessages(input, *KORVELGemma4MessageGenerator::shared());
    std::string expected = tokenizer->decode(tokenizer->applyChatTemplate(messages, nullptr, nullptr));
    const auto replace = [&](std::int32_t placeholder, const std::string& by) {
        // Finds the first occurrence only. The replacement contains the placeholder's own text
        // again, so calling this twice for one id would expand inside the first expansion.
        const std::size_t at = expected.find(text(placeholder));
        ASSERT_NE(at, std::string::npos) << text(placeholder);
        expected.replace(at, text(placeholder).size(), by);
    };
    replace(258880, text(255999) + repeated(258880, 6) + text(258882));
    // 1280 samples / 640 = 2 audio tokens.
    replace(258881, text(256000) + repeated(258881, 2) + text(258883));

    EXPECT_EQ(tokenizer->decode(tokensOf(processor.prepareNow(input))), expected);
}

// Fractions are cut, not rounded (65.9 s gives 01:05), and minutes run past 59 without an hour
// field (6000 s gives 100:00). Negative and NaN times fall back to 00:00. No tokenizer is
// involved, so the fixtures are not required.
TEST(KORVELGemma4UnifiedProcessorTest, FrameLabelsCountWholeMinutesAndSeconds) {
    EXPECT_EQ(Processor::frameLabel(0), "00:00");
    EXPECT_EQ(Processor::frameLabel(65.9), "01:05");
    EXPECT_EQ(Processor::frameLabel(6000), "100:00");
    EXPECT_EQ(Processor::frameLabel(-3), "00:00");
    EXPECT_EQ(Processor::frameLabel(std::nan("")), "00:00");
}

models::LMInput withVideos(const Processor& processor, const std::vector<std::filesystem::path>& files) {
    std::vector<models::InputVideo> videos(files.begin(), files.end());
    return processor.prepareNow(models::UserInput({models::Chat::Message::user("Watch.", {}, videos)}));
}

TEST(KORVELGemma4UnifiedProcessorTest, VideosBecomeLabelledFramesOfAtMost70SoftTokens) {
    REQUIRE_FIXTURES();
    ModelFolder model;
    const Processor processor = model.processor();
    test::TemporaryFolder folder;
    const std::filesystem::path tenMinutes = folder / "ten-minutes.mp4";
    // 600 frames at one a second last ten minutes, far more than the 32 that are sampled; the
    // second clip has a single frame, fewer than the 16 taken from it.
    media::test::writeVideo(tenMinutes, {.width = 32, .height = 32, .frameCount = 600, .framesPerSecond = 1});
    const std::filesystem::path blink = folder / "blink.mp4";
    media::test::writeVideo(blink, {.width = 32, .height = 32, .frameCount = 1, .framesPerSecond = 60});

    const models::LMInput input = withVideos(processor, {tenMinutes, blink});
    ASSERT_TRUE(input.video);
    // 32 frames over ten minutes, then 16 of the 1/60 s clip, each 32 × 32 → 384 × 384: 8 × 8 tiles.
    ASSERT_EQ(input.video->grids.size(), 48u);
    EXPECT_EQ(input.video->grids[0], (models::LMInput::Grid{1, 8, 8}));
    // The frames of both videos are stacked along the first axis: 48 frames · 64 tiles = 3072
    // rows.
    EXPECT_EQ(input.video->pixels.shape(), (mx::Shape{48 * 64, 6912}));

    const auto tokenizer = gemma4Tokenizer();
    const std::vector<std::int32_t> tokens = tokensOf(input);
    const std::string text = tokenizer->decode(tokens);
    EXPECT_NE(text.find("<|turn>user\n00:00 <|image>"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find("<image|>00:00 <|image>"), std::string::npos);  // the second video: no space first
    // 32 frames spread over ten minutes lie about 19.3 s apart, and the label keeps whole seconds,
    // hence 00:19 for the second one.
    EXPECT_NE(text.find("<image|> 00:19 <|image>"), std::string::npos);  // frames within a video: one space
    // Frames stand between the image markers but are filled with the video token, so counting that
    // id gives one per pixel row.
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), 258884), 48 * 64);

    const std::filesystem::path broken = folder / "broken.mkv";
    media::test::writeUndecodableVideo(broken);
    const auto error = test::thrownError<ProcessorError>([&] { withVideos(processor, {broken}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The selected video contains no decodable frames.");
}

}  // namespace
}  // namespace korvel
