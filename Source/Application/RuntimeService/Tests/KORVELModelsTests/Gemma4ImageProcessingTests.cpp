/*
 * Checks the path of an image from decoded pixels to model input: reading the processor
 * configuration, choosing a target size within the soft token budget, and cutting the resized
 * picture into flat rows of RGB tiles. Synthetic gradients let single output values be traced back
 * to the source pixel they came from. The last test covers the checks on raw pixels before they
 * become an image.
 */
#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELMediaDecoding/ImageArrays.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELModels/Gemma4ImageProcessing.h"
#include "KORVELModels/Gemma4ProcessorConfiguration.h"
#include "KORVELModels/InputMedia.h"
#include "KORVELModels/ModelError.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::models::test {
namespace {

// A patch of 16 pooled by 3 makes tiles 48 pixels wide, and the small budget of 2 keeps images to
// two tiles in the tests below.
const char* const unifiedConfiguration = R"({
  "processor_class": "AnyProcessorName",
  "image_processor": {"patch_size": 16, "pooling_kernel_size": 3, "max_soft_tokens": 2, "image_mean": [0, 0, 0]},
  "audio_ms_per_token": 40
})";

TEST(Gemma4ProcessorConfigurationTest, RequiresTheClassAndTheImageSizesNamingTheKey) {
    const Gemma4ProcessorConfiguration decoded = Gemma4ProcessorConfiguration::decode(unifiedConfiguration);
    EXPECT_EQ(decoded.processorClass, "AnyProcessorName");
    EXPECT_EQ(decoded.imageProcessor.maxSoftTokens, 2);
    EXPECT_EQ(decoded.audioMsPerToken, 40);
    EXPECT_FALSE(decoded.imageProcessor.doNormalize);
    // Writing the decoded value out and reading it back must keep the mean, even though
    // normalisation is off.
    EXPECT_EQ(decodeJSON<Gemma4ProcessorConfiguration>(toJSON(decoded)).imageProcessor.imageMean, decoded.imageProcessor.imageMean);

    struct Case {
        const char* change;
        DecodingError::Kind kind;
        const char* path;
    };
    const Case cases[] = {
        {R"({"processor_class": null})", DecodingError::Kind::keyNotFound, "processor_class"},
        {R"({"image_processor": {"max_soft_tokens": null}})", DecodingError::Kind::keyNotFound,
         "image_processor.max_soft_tokens"},
        {R"({"image_processor": {"patch_size": "16"}})",
         DecodingError::Kind::typeMismatch, "image_processor.patch_size"},
    };
    for (const Case& c : cases) {
        JSON json = readJSON(unifiedConfiguration);
        // In a merge patch null removes a key, so the first two cases test missing keys and not
        // null values. The third puts a string where a number belongs.
        json.merge_patch(readJSON(c.change));
        const auto error = korvel::test::thrownError<DecodingError>([&] { Gemma4ProcessorConfiguration::decode(json.dump()); });
        ASSERT_TRUE(error) << c.change;
        EXPECT_EQ(error->kind(), c.kind) << c.change;
        // Finding the path at index 0 means the description begins with it; a path that turned up
        // later or not at all would fail.
        EXPECT_EQ(error->debugDescription().rfind(c.path, 0), 0u) << error->debugDescription();
    }
}

TEST(Gemma4ImageProcessingTest, TargetSizeFollowsTheSoftTokenBudget) {
    struct Case {
        std::int64_t height, width, budget;
        Gemma4ImageSize expected;
    };
    // A budget of 280 tiles covers 645,120 pixels. Scaled to that area, 480 × 640 would be about
    // 696 × 927, and the whole tiles below that give 672 × 912, which is 14 × 19 or 266 tiles. For
    // 10 × 2000 the aspect would ask for 200 tiles in a row, but the budget stops it at 70, or
    // 3360 pixels.
    const Case cases[] = {
        {1024, 1024, 280, {768, 768}},
        {480, 640, 280, {672, 912}},
        {96, 48, 2, {96, 48}},
        // A side that rounds to nothing becomes one tile; the other grows by the aspect, within the budget.
        {10, 2000, 70, {48, 3360}},
        {2000, 10, 70, {3360, 48}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gemma4TargetSize(c.height, c.width, c.budget, 16, 3), c.expected) << c.height << " x " << c.width;
        const Gemma4ImageSize size = gemma4TargetSize(c.height, c.width, c.budget, 16, 3);
        // Dividing by 48 counts tiles, since both sides are multiples of it. This holds the budget
        // apart from the exact sizes listed above.
        EXPECT_LE(size.height / 48 * (size.width / 48), c.budget) << c.height << " x " << c.width;
    }
}

// Red follows the row, green the column and blue their sum, so swapped axes or channels change the
// values. The pixel at row 5, column 7 is 10, 21, 12.
mx::Array gradient(std::int64_t height, std::int64_t width, std::uint8_t alpha = 255) {
    std::vector<std::uint8_t> pixels;
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(y * 2), static_cast<std::uint8_t>(x * 3 % 256),
                                         static_cast<std::uint8_t>((x + y) % 256), alpha});
        }
    }
    return mx::Array(pixels, {height, width, 4});
}

TEST(Gemma4ImageProcessingTest, TilesAreRasterOrderedRowsOfRGBScaledToUnity) {
    const Gemma4UnifiedImageProcessor processor(Gemma4ProcessorConfiguration::decode(unifiedConfiguration));
    // 96 × 48 is its own target size at a budget of 2: no resize, even with transparent pixels.
    const mx::Array pixels = gradient(96, 48, 0);
    const Gemma4ProcessedImages processed = processor({media::Image::fromPixels(pixels)});
    EXPECT_EQ(processed.softTokenCounts, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(processed.image.grids, (std::vector<LMInput::Grid>{{1, 2, 1}}));
    // Each position is column then row: the second tile lies below the first, at column 0, row 1.
    EXPECT_EQ(processed.image.patchPositions->toVector<std::int32_t>(), (std::vector<std::int32_t>{0, 0, 0, 1}));
    const std::vector<float> tiles = processed.image.pixels.toVector<float>();
    const std::vector<std::uint8_t> source = pixels.toVector<std::uint8_t>();
    // A tile is 48 × 48 × 3 = 6912 values. Stops the test here on a wrong size, as the loop below
    // indexes without a check.
    ASSERT_EQ(tiles.size(), 2u * 6912);
    // Includes the last pixel of the first tile and the first pixel of the second, where an error
    // in the cut would show.
    for (const auto& [y, x, c] : {std::tuple{0, 0, 0}, {5, 7, 1}, {47, 47, 2}, {48, 0, 0}, {95, 40, 1}}) {
        const std::size_t tile = static_cast<std::size_t>(y / 48);
        // The image is one tile wide, so the row alone picks the tile. Row 95, column 40, green is
        // tile 1, row 47, at 6912 + (47 × 48 + 40) × 3 + 1 = 13801. The source has four channels,
        // which puts the same value at 18401 there.
        const std::size_t at = tile * 6912 + static_cast<std::size_t>(((y % 48) * 48 + x) * 3 + c);
        EXPECT_FLOAT_EQ(tiles[at], static_cast<float>(source[static_cast<std::size_t>((y * 48 + x) * 4 + c)]) / 255.0f) << y << ", " << x;
    }

    // Another size is resized with the media library's bicubic, as RGB.
    const mx::Array small = gradient(60, 20);
    const Gemma4ProcessedImages resized = processor({media::Image::fromPixels(small), media::Image::fromPixels(pixels)});
    EXPECT_EQ(resized.softTokenCounts, (std::vector<std::int64_t>{2, 2}));
    // The resize takes width before height. Alpha is dropped first, so it has no part in the
    // interpolation.
    const mx::Array expected = media::rgbArray(media::imageFromArray(media::rgbArray(media::Image::fromPixels(small))).resized(48, 96));
    const std::vector<std::uint8_t> reference = expected.toVector<std::uint8_t>();
    const std::vector<float> values = resized.image.pixels.toVector<float>();
    // Row 0, column 10, green of the first image's second tile, which is row 48 of the whole
    // resized picture.
    EXPECT_FLOAT_EQ(values[6912 + 3 * 10 + 1], static_cast<float>(reference[(48 * 48 + 10) * 3 + 1]) / 255.0f);
    // The tiles of both images follow one another in a single array, two rows for each.
    EXPECT_EQ(resized.image.pixels.shape(), (mx::Shape{4, 6912}));
}

TEST(Gemma4ImageProcessingTest, DecodedPixelsMustFillTheirSizeWithinTheBounds) {
    EXPECT_EQ(media::rgbArray(mediaImage(DecodedImage{2, 1, 3, {1, 2, 3, 4, 5, 6}})).toVector<std::uint8_t>(),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(korvel::test::thrownError<ModelError>([] { mediaImage(DecodedImage{10, 10, 3, std::vector<std::uint8_t>(5)}); }));
    // The byte count fits the size here, so the refusal is for having two channels.
    EXPECT_TRUE(korvel::test::thrownError<ModelError>([] { mediaImage(DecodedImage{1, 1, 2, {0, 0}}); }));
    // A size whose product would wrap is refused before anything is multiplied.
    EXPECT_TRUE(korvel::test::thrownError<media::MediaDecodingError>(
        [] { mediaImage(DecodedImage{std::int64_t{1} << 62, 4, 3, std::vector<std::uint8_t>(48)}); }));
}

}  // namespace
}  // namespace korvel::models::test
