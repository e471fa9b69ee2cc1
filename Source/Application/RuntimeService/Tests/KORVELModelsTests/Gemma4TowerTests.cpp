/*
 * Follows images from pixels to logits: the processor tests check how a picture becomes padded
 * patches, positions and placeholder tokens, and which processor a configuration gets, and the
 * tower test compares the model with the double-precision reference. In that last test, model and
 * reference share the checkpoint's tensors and the processor's patches, so a difference in the
 * logits comes from the tower, the merging of soft tokens or the decoder. The patch size and
 * pooling given to the processor must equal those in the model's configuration.
 */
#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "Gemma4Reference.h"
#include "Gemma4TestSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELMediaDecoding/ImageArrays.h"
#include "KORVELModelFixtures/Gemma4Fixtures.h"
#include "KORVELModels/Gemma4Processor.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/LanguageModelInputProcessor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "ModelFixtureSupport.h"

namespace korvel::models::test {
namespace {

// `budget` limits the soft tokens of one image. Each soft token pools `pooling` × `pooling`
// patches, so an image occupies budget × pooling² patch rows, padding included: 280 × 9 = 2520, or
// 4 × 4 = 16 in the tower test.
Gemma4ProcessorConfiguration patchConfiguration(std::int64_t patch, std::int64_t pooling, std::int64_t budget) {
    Gemma4ProcessorConfiguration configuration;
    configuration.processorClass = "Gemma4Processor";
    configuration.imageProcessor.patchSize = patch;
    configuration.imageProcessor.poolingKernelSize = pooling;
    configuration.imageProcessor.maxSoftTokens = budget;
    return configuration;
}

// The first channel follows the row, the second the column and the third their product, so swapped
// axes or patches out of order change the values. The pixel at y = 2, x = 3 is (14, 33, 6). The
// remainder is taken before the cast to keep each value within a byte.
media::Image gradientImage(std::int64_t height, std::int64_t width) {
    std::vector<std::uint8_t> pixels;
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(y * 7 % 256), static_cast<std::uint8_t>(x * 11 % 256),
                                         static_cast<std::uint8_t>((x * y) % 256)});
        }
    }
    return media::imageFromArray(mx::Array(pixels, {height, width, 3}));
}

// A side must be a multiple of 16 × 3 = 48 pixels. 17 such blocks would need 289 soft tokens, over
// the budget of 280, so the square shrinks to 16 blocks, 768 pixels, which give 48 × 48 = 2304
// patches and 2304 / 9 = 256 soft tokens.
TEST(Gemma4ProcessorTest, ASheetAtTheDefaultBudgetBecomes256SoftTokensOfPaddedPatches) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    const Gemma4Processor processor(patchConfiguration(16, 3, 280), fixtures::sharedGemma4TokenizerLoader().load({}));
    const DecodedImage sheet{1024, 1024, 3, std::vector<std::uint8_t>(1024 * 1024 * 3, 77)};
    const LMInput input = processor.prepareNow(UserInput({Chat::Message::user("Describe.", {sheet})}));
    ASSERT_TRUE(input.image);
    EXPECT_EQ(input.image->grids, (std::vector<LMInput::Grid>{{1, 48, 48}}));  // 768 × 768 in patches of 16
    // The rows fill the whole budget of 2520, leaving 216 of padding after the 2304 real patches.
    // A row holds 16 × 16 × 3 = 768 values.
    EXPECT_EQ(input.image->pixels.shape(), (mx::Shape{2520, 768}));
    const std::vector<std::int32_t> positions = input.image->patchPositions->toVector<std::int32_t>();
    // Positions lie flat, two numbers to a patch. Patch 2303 is the last real one, at column and
    // row 47, and from patch 2304 on the padding carries −1.
    EXPECT_EQ(positions[2 * 2303], 47);
    EXPECT_EQ(positions[2 * 2303 + 1], 47);
    EXPECT_EQ(positions[2 * 2304], -1);
    EXPECT_EQ(positions.back(), -1);
    const std::vector<std::int32_t> tokens = input.text.tokens.toVector<std::int32_t>();
    EXPECT_EQ(input.text.tokens.shape(), (mx::Shape{1, static_cast<std::int64_t>(tokens.size())}));
    EXPECT_EQ(input.text.mask->dtype(), mx::int8);
    // The search skips whatever the chat template puts before the image. The run is one opening
    // token, 256 placeholders and one closing token, hence 258.
    const auto begin = std::find(tokens.begin(), tokens.end(), 255999);
    std::vector<std::int32_t> expected{255999};
    expected.insert(expected.end(), 256, 258880);
    expected.push_back(258882);
    ASSERT_LE(static_cast<std::size_t>(tokens.end() - begin), tokens.size());
    EXPECT_EQ(std::vector<std::int32_t>(begin, begin + 258), expected);

    // Videos must become images first; a plain prompt has no placeholder for its image.
    EXPECT_TRUE(korvel::test::thrownError<ModelError>(
        [&] { processor.prepareNow(UserInput(std::string("Watch."), {}, {std::filesystem::path("clip.mp4")})); }));
    EXPECT_TRUE(korvel::test::thrownError<ModelError>([&] { processor.prepareNow(UserInput(std::string("Look."), {sheet})); }));
}

// The steps depend on their order: the tower configuration has to fail while the folder is still
// empty, and succeeds only once processor_config.json is written there. The text-only
// configuration needs no such file.
TEST(Gemma4ProcessorTest, TheRegistryGivesTowerModelsTheirProcessorFromTheFolder) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    const auto tokenizer = fixtures::sharedGemma4TokenizerLoader().load({});
    korvel::test::TemporaryFolder folder;
    const nlohmann::json textOnly = gemma4DenseConfiguration();
    EXPECT_TRUE(std::dynamic_pointer_cast<const LanguageModelInputProcessor>(Gemma4Processor::create(folder.path(), textOnly, tokenizer, nullptr)));
    nlohmann::json tower = textOnly;
    tower["vision_config"] = {{"hidden_size", 64}};
    EXPECT_TRUE(korvel::test::thrownError<ModelLoadingError>([&] { Gemma4Processor::create(folder.path(), tower, tokenizer, nullptr); }));
    korvel::test::writeFile(folder / "processor_config.json", toJSON(patchConfiguration(16, 3, 280)).dump());
    EXPECT_TRUE(std::dynamic_pointer_cast<const Gemma4Processor>(Gemma4Processor::create(folder.path(), tower, tokenizer, nullptr)));
}

// Adds a small tower to the dense text model. Its 2 heads of 32 make up the hidden size of 64, and
// `patch_size` 4 with `pooling_kernel_size` 2 must stay equal to the values the test gives the
// image processor.
nlohmann::json towerConfiguration() {
    nlohmann::json c = gemma4DenseConfiguration();
    c["vision_config"] = {{"hidden_size", 64},
                          {"intermediate_size", 128},
                          {"num_hidden_layers", 2},
                          {"num_attention_heads", 2},
                          {"num_key_value_heads", 2},
                          {"head_dim", 32},
                          {"patch_size", 4},
                          {"pooling_kernel_size", 2},
                          {"position_embedding_size", 64},
                          {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 100.0}}},
                          {"standardize", true},
                          {"use_clipped_linears", false}};
    return c;
}

// Copies the rows from `begin` up to but not including `end`. Patches of 4 × 4 × 3 values have a
// width of 48, so row 16, the first of the second image, starts at value 768.
ReferenceRows patchRows(const mx::Array& pixels, std::int64_t begin, std::int64_t end) {
    const std::vector<double> values = pixels.toVector<double>();
    const std::int64_t width = pixels.shape(1);
    ReferenceRows rows;
    for (std::int64_t r = begin; r < end; ++r) {
        rows.emplace_back(values.begin() + r * width, values.begin() + (r + 1) * width);
    }
    return rows;
}

TEST(Gemma4TowerTest, ImagePromptsMatchTheReferenceTowerAndDecoder) {
    // The object is named so that it lives until the test ends; a temporary would be gone before
    // the model runs.
    const ::korvel::models::test::Int16PathOnly int16;
    const nlohmann::json configuration = towerConfiguration();
    fixtures::CheckpointOptions options = gemma4CheckpointOptions();
    // The tower stays float, as the checkpoints keep it.
    for (const auto& [path, module] : Gemma4Model::create(configuration.dump())->namedModules()) {
        // A search that may start only at 0 finds the prefix at the beginning of the path or not
        // at all. The empty packing entry exempts that module from the 4-bit packing the
        // configuration asks for elsewhere.
        if (path.rfind("vision_tower.", 0) == 0) options.packing[path] = std::nullopt;
    }
    korvel::test::TemporaryFolder folder;
    const mx::ParameterMap tensors = fixtures::writeCheckpoint(folder.path(), configuration, options);
    const auto model = loadGemma4(folder.path(), configuration);
    // Loading neither packs nor widens the tower, and keeps the ".linear" level of its projections.
    const mx::ParameterMap loaded = model->parameters();
    for (const char* key : {"vision_tower.encoder.layers.1.self_attn.q_proj.linear.weight", "vision_tower.encoder.layers.0.mlp.down_proj.linear.weight",
                            "vision_tower.patch_embedder.position_embedding_table"}) {
        // Stops on a missing key before `at` would throw.
        ASSERT_EQ(loaded.count(key), 1u) << key;
        EXPECT_EQ(loaded.at(key).dtype(), mx::bfloat16) << key;
    }

    // Two images: 16 × 8 (4 × 2 patches, padded to 16 rows, 2 soft tokens) and 8 × 8 (resized to
    // 16 × 16: 4 × 4 patches, 4 soft tokens).
    const Gemma4PatchImageProcessor images(patchConfiguration(4, 2, 4));
    const Gemma4ProcessedImages processed = images({gradientImage(16, 8), gradientImage(8, 8)});
    ASSERT_EQ(processed.softTokenCounts, (std::vector<std::int64_t>{2, 4}));
    // The runs of 500 must be as long as the soft token counts, 2 and 4, each between an opening
    // 503 and a closing 504. The ids are those of the configuration, not of the real tokenizer
    // used above.
    std::vector<std::int32_t> tokens{2, 105, 17, 503, 500, 500, 504, 23, 503, 500, 500, 500, 500, 504, 31, 106};
    LMInput input;
    input.text.tokens = tokenRow(tokens);
    input.image = processed.image;

    // The reference keeps only a reference to `tensors`, so the map has to outlive it.
    const Gemma4Reference reference(configuration, tensors);
    const std::vector<std::int32_t> positions = processed.image.patchPositions->toVector<std::int32_t>();
    ReferenceRows soft;
    // Both images share one pixel array, 16 rows each whatever their size. The reference tower
    // gets one image at a time, its padding rows included, with the grid telling it how many
    // patches are real: 4 × 2 for the first, 4 × 4 for the second.
    for (std::int64_t image = 0; image < 2; ++image) {
        std::vector<std::pair<int, int>> at;
        for (std::int64_t r = image * 16; r < (image + 1) * 16; ++r) {
            at.emplace_back(positions[static_cast<std::size_t>(2 * r)], positions[static_cast<std::size_t>(2 * r + 1)]);
        }
        const LMInput::Grid& grid = processed.image.grids[static_cast<std::size_t>(image)];
        for (auto& row : reference.towerImageRows(patchRows(processed.image.pixels, image * 16, (image + 1) * 16), at, grid.h, grid.w)) {
            soft.push_back(std::move(row));
        }
    }
    std::map<std::size_t, std::vector<double>> replaced;
    std::size_t next = 0;
    // Placeholders take the soft rows in prompt order: tokens 4 and 5 get the first image's two,
    // tokens 9 to 12 the second's four. `at` throws if there are too few rows, and the check after
    // the loop catches any left over.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] == 500) replaced[i] = soft.at(next++);
    }
    ASSERT_EQ(next, soft.size());
    const ReferenceRows expected = reference.logits(tokens, replaced);
    // The model merges its own soft tokens in `embedInputs`, while the reference was handed its
    // own tower's rows, so tower errors show up here as logit errors. The tolerance allows a
    // thousandth of each row's largest logit, and the top token must agree.
    expectLogitsClose(logitRows(model->languageModel().forward(model->embedInputs(input), input.text.tokens, {}, false)), expected, 1e-3);
    EXPECT_TRUE(model->suppressedTokenIDs().empty());

    // A video needs turning into images first.
    LMInput video = input;
    // Apart from the video this is the input that was embedded successfully above, so the error
    // can only come from the video.
    video.video = processed.image;
    EXPECT_TRUE(korvel::test::thrownError<ModelError>([&] { model->embedInputs(video); }));
}

}  // namespace
}  // namespace korvel::models::test
