/*
 * Checks that thumbnails are an alpha-weighted area average of the source, fitted to a longest
 * side and turned upright. A slow, direct average serves as the reference, first for the
 * row-by-row reducer alone and then for whole files of each format. Painted quadrants give every
 * corner its own colour, so a wrong turn or a misplaced row shows. The last tests cover refusals
 * by size or decoder memory, and cancellation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stop_token>

#include "ImageTestSupport.h"
#include "KORVELMediaDecoding/AreaReduction.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/ImageThumbnail.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::media::test {
namespace {

using Kind = MediaDecodingError::Kind;

Bytes bytesOf(const mx::Array& pixels) {
    const auto* data = pixels.data<std::uint8_t>();
    return Bytes(data, data + pixels.nbytes());
}

// The area average written the obvious way: each output pixel integrates the source over its own
// real-valued rectangle. Straight RGBA in and out, colours weighted by alpha.
Bytes referenceAverage(const Bytes& rgba, std::int64_t width, std::int64_t height, std::int64_t outWidth, std::int64_t outHeight) {
    Bytes out(static_cast<std::size_t>(outWidth * outHeight * 4));
    // Source pixels per output pixel, which need not be whole: 7 × 5 to 3 × 2 gives 2.33 across
    // and 2.5 down.
    const double sx = static_cast<double>(width) / outWidth;
    const double sy = static_cast<double>(height) / outHeight;
    for (std::int64_t oy = 0; oy < outHeight; ++oy) {
        for (std::int64_t ox = 0; ox < outWidth; ++ox) {
            double sums[4] = {};
            double total = 0;
            for (std::int64_t y = static_cast<std::int64_t>(oy * sy); y < std::min<std::int64_t>(height, std::ceil((oy + 1) * sy)); ++y) {
                // The height of the overlap between source row y and the output row. With 5 rows
                // going to 2, row 2 gives 0.5 to output row 0, which ends at 2.5, and 0.5 to
                // output row 1, which starts there.
                const double wy = std::min(y + 1.0, (oy + 1) * sy) - std::max<double>(y, oy * sy);
                for (std::int64_t x = static_cast<std::int64_t>(ox * sx); x < std::min<std::int64_t>(width, std::ceil((ox + 1) * sx)); ++x) {
                    const double w = wy * (std::min(x + 1.0, (ox + 1) * sx) - std::max<double>(x, ox * sx));
                    if (w <= 0) continue;
                    const std::uint8_t* p = &rgba[static_cast<std::size_t>((y * width + x) * 4)];
                    // Colour is summed times alpha and later divided by the summed alpha, so a
                    // pixel counts by how opaque it is.
                    for (int c = 0; c < 3; ++c) sums[c] += w * p[c] * p[3];
                    sums[3] += w * p[3];
                    total += w;
                }
            }
            std::uint8_t* o = &out[static_cast<std::size_t>((oy * outWidth + ox) * 4)];
            // A fully transparent area has no alpha to divide by and becomes black.
            for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(std::lround(sums[3] > 0 ? sums[c] / sums[3] : 0));
            // Alpha itself is averaged over the covered area, not weighted by alpha.
            o[3] = static_cast<std::uint8_t>(std::lround(sums[3] / total));
        }
    }
    return out;
}

mx::Array reduced(const Bytes& rgba, std::int64_t width, std::int64_t height, std::int64_t outWidth, std::int64_t outHeight) {
    detail::AreaReducer reducer(width, height, outWidth, outHeight);
    // The reducer takes source rows one at a time from the top, each of width × 4 bytes, and
    // finish() is called once all of them are in.
    for (std::int64_t y = 0; y < height; ++y) reducer.addRow(&rgba[static_cast<std::size_t>(y * width * 4)]);
    return reducer.finish();
}

TEST(AreaReducerTests, MatchesTheIntegratedAverageForWholeAndFractionalRatios) {
    struct Case {
        std::int64_t width, height, outWidth, outHeight;
    };
    // Whole ratios, fractional ratios on both axes, one axis kept, everything into one pixel, and
    // 1601 to 1600, where each output pixel covers barely more than one source pixel.
    const Case cases[] = {{8, 6, 4, 3}, {7, 5, 3, 2}, {100, 37, 33, 37}, {5, 9, 5, 1}, {13, 11, 1, 1}, {1601, 3, 1600, 2}};
    for (const Case& c : cases) {
        Bytes rgba = randomBytes(static_cast<std::size_t>(c.width * c.height * 4), static_cast<std::uint32_t>(c.width * 31 + c.height));
        const Difference d = difference(bytesOf(reduced(rgba, c.width, c.height, c.outWidth, c.outHeight)),
                                        referenceAverage(rgba, c.width, c.height, c.outWidth, c.outHeight));
        EXPECT_TRUE(d.sameSize);
        EXPECT_LE(d.largest, 1) << c.width << "×" << c.height << " → " << c.outWidth << "×" << c.outHeight;
    }
}

TEST(AreaReducerTests, AveragesColoursByAlphaSoTransparentPixelsDoNotBleed) {
    // Opaque red beside transparent green: half-transparent pure red, not a red-green blend.
    const Bytes rgba = {255, 0, 0, 255, 0, 255, 0, 0};
    // Red is 255 × 255 / 255 = 255, as the green pixel has weight zero. Alpha is (255 + 0) / 2 =
    // 127.5, rounded to 128.
    EXPECT_EQ(bytesOf(reduced(rgba, 2, 1, 1, 1)), (Bytes{255, 0, 0, 128}));
    // Three columns out of two would be an enlargement, which the reducer refuses.
    EXPECT_EQ(korvel::test::thrownError<MediaDecodingError>([] { detail::AreaReducer(2, 2, 3, 1); })->kind(), Kind::invalidOperation);
}

TEST(ImageThumbnailTests, FittedSizesKeepTheAspectAndNeverGrow) {
    struct Case {
        std::int64_t width, height;
        ThumbnailSize expected;
    };
    // The longer side becomes 1600 and the other follows, rounded: 2000 × 1600 / 3000 = 1066.7
    // gives 1067. For 32768 × 1 the height would round to 0 and is held at 1. Smaller pictures
    // keep their size.
    const Case cases[] = {{4000, 3000, {1600, 1200}}, {2000, 3000, {1067, 1600}}, {1600, 1600, {1600, 1600}},
                          {800, 20, {800, 20}},       {32768, 1, {1600, 1}},       {3, 32768, {1, 1600}}};
    for (const Case& c : cases) EXPECT_EQ(fittedThumbnailSize(c.width, c.height, 1600), c.expected) << c.width << "×" << c.height;
}

// A picture with four coloured quadrants, so shrinking, scaling and turning can be told apart.
void quadrants(int width, int height, int y, std::uint8_t* rgb) {
    // Writes one row of width × 3 bytes. The colours are (20, 30, 200) top left, (230, 30, 40) top
    // right, (20, 220, 40) bottom left and (230, 220, 200) bottom right.
    for (int x = 0; x < width; ++x) {
        const bool right = x >= width / 2;
        const bool bottom = y >= height / 2;
        rgb[x * 3] = right ? 230 : 20;
        rgb[x * 3 + 1] = bottom ? 220 : 30;
        rgb[x * 3 + 2] = right == bottom ? 200 : 40;
    }
}

Bytes rgbaOfPainted(int width, int height) {
    Bytes rgba(static_cast<std::size_t>(width) * height * 4);
    Bytes row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        quadrants(width, height, y, row.data());
        for (int x = 0; x < width; ++x) {
            std::copy_n(&row[x * 3], 3, &rgba[(static_cast<std::size_t>(y) * width + x) * 4]);
            rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3] = 255;
        }
    }
    return rgba;
}

mx::Array thumbnailOf(const Bytes& file, const ThumbnailBounds& bounds = {}, const std::stop_token& stop = {}) {
    // The header comes from the same bytes, and its size and orientation belong to the file being
    // decoded.
    return decodeThumbnail(file, readThumbnailHeader(file), bounds, stop);
}

TEST(ImageThumbnailTests, EveryFormatShrinksToTheFittedSizeAndMatchesTheAverageOfTheWholePicture) {
    const int width = 2003;
    const int height = 1201;
    const auto paint = [&](int y, std::uint8_t* rgb) { quadrants(width, height, y, rgb); };
    const Bytes rgba = rgbaOfPainted(width, height);
    // At 203 × 121 this one is already within the limit, so its thumbnail keeps the full size and
    // the reference average reduces to a copy of the decoded pixels.
    const Bytes interlaced = makePNG({.width = 203, .height = 121, .colorType = 6, .interlaced = true});
    struct Case {
        const char* name;
        Bytes file;
        // What the file shows, beside which the thumbnail is compared.
        Bytes shown;
        // Lossless: every value within 1 of the reference.
        bool exact;
    };
    const Case cases[] = {
        {"PNG", makePaintedPNG(width, height, paint), rgba, true},
        {"interlaced PNG", interlaced, pixelBytes(decodeImage(interlaced)), true},
        {"JPEG", makePaintedJPEG({.width = width, .height = height, .quality = 95}, paint), rgba, false},
        {"WebP", makeWebP(width, height, rgba, false), rgba, false},
        {"HEIC", makeHEIC(width, height, paint), rgba, false},
    };
    for (const Case& c : cases) {
        const ImageHeader header = readThumbnailHeader(c.file);
        // The limit of 1600 has to match the default bounds that thumbnailOf uses. The painted
        // pictures go from 2003 × 1201 to 1600 × 959.
        const ThumbnailSize size = fittedThumbnailSize(header.width(), header.height(), 1600);
        const mx::Array thumbnail = thumbnailOf(c.file);
        ASSERT_EQ(thumbnail.shape(1), size.width) << c.name;
        ASSERT_EQ(thumbnail.shape(0), size.height) << c.name;
        const Bytes got = bytesOf(thumbnail);
        const Bytes expected = referenceAverage(c.shown, header.width(), header.height(), size.width, size.height);
        ASSERT_EQ(got.size(), expected.size()) << c.name;
        // Lossy formats stray by more than a little from the painted picture only along the
        // quadrant edges, where their colour is subsampled.
        std::size_t far = 0;
        int largest = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const int delta = std::abs(int{got[i]} - int{expected[i]});
            largest = std::max(largest, delta);
            if (delta > 8) ++far;
        }
        // Two bytes can't differ by more than 255, so for lossy files the count below is what
        // decides.
        EXPECT_LE(largest, c.exact ? 1 : 255) << c.name;
        // For 1600 × 959 pixels of four values, fewer than 61'376 values may be off by more than
        // 8.
        EXPECT_LT(far, got.size() / 100) << c.name;
    }
}

TEST(ImageThumbnailTests, AJPEGIsTurnedUprightByItsOrientation) {
    const int width = 300;
    const int height = 200;
    const Bytes file = makePaintedJPEG({.width = width, .height = height, .quality = 95, .orientation = 6},
                                       [&](int y, std::uint8_t* rgb) { quadrants(width, height, y, rgb); });
    ThumbnailBounds small;
    small.maximumSide = 100;
    const mx::Array thumbnail = thumbnailOf(file, small);
    // Turned upright the picture is 200 × 300, and fitting 300 into 100 makes the width 66.7,
    // rounded to 67.
    ASSERT_EQ(thumbnail.shape(1), 67);
    ASSERT_EQ(thumbnail.shape(0), 100);
    // A quarter turn clockwise: the stored top-left quadrant is now at the top right.
    const auto corner = pixelAt(bytesOf(thumbnail), 67, 60, 5);
    // The tolerance absorbs JPEG loss without confusing the quadrants, since each of the others
    // differs from this colour by at least 160 in two channels.
    EXPECT_NEAR(corner[0], 20, 12);
    EXPECT_NEAR(corner[1], 30, 12);
    EXPECT_NEAR(corner[2], 200, 12);
}

TEST(ImageThumbnailTests, PicturesBeyondTheBoundsOrTheDecoderMemoryAreRefusedAsTooLarge) {
    // Gives the error that was thrown, or nothing when the thumbnail was made.
    const auto refusal = [](const Bytes& file, const ThumbnailBounds& bounds) {
        return korvel::test::thrownError<MediaDecodingError>([&] { (void)thumbnailOf(file, bounds); });
    };
    const Bytes progressive = makeJPEG({.width = 256, .height = 256, .progressive = true}, gradientSamples(256, 256, 3));
    const Bytes lossless = makeWebP(256, 256, Bytes(256 * 256 * 4, 200), true);
    const Bytes interlaced = makePNG({.width = 256, .height = 256, .interlaced = true});
    ThumbnailBounds tight;
    // As RGBA each 256 × 256 picture takes 262'144 bytes, four times this limit. Progressive scans
    // and interlaced passes spread the picture over the file, so a decoder can't finish the top
    // rows and forget them.
    tight.maximumDecoderBytes = 65'536;
    for (const Bytes* file : {&progressive, &lossless, &interlaced}) {
        EXPECT_EQ(refusal(*file, tight)->kind(), Kind::tooLarge);
        // The same file passes with the default bounds, which shows that the memory limit caused
        // the refusal.
        EXPECT_FALSE(refusal(*file, {}));
    }
    const Bytes heic = makeHEIC(64, 64, [](int, std::uint8_t* rgb) { std::fill_n(rgb, 64 * 3, 90); });
    ThumbnailBounds whole;
    // The picture has 64 × 64 = 4096 pixels, so this is one too few; the limit itself is still
    // allowed, as the next step checks.
    whole.maximumWholeHEICPixels = 4095;
    EXPECT_EQ(refusal(heic, whole)->kind(), Kind::tooLarge);
    whole.maximumWholeHEICPixels = 4096;
    EXPECT_FALSE(refusal(heic, whole));
    ThumbnailBounds narrow;
    // The side of 64 is over 63, while 4096 pixels are far below 1'000'000, so the side alone must
    // be enough to refuse.
    narrow.source = {63, 1'000'000};
    EXPECT_EQ(refusal(heic, narrow)->kind(), Kind::tooLarge);
}

TEST(ImageThumbnailTests, AStoppedTokenEndsTheDecodeWithCancellation) {
    const Bytes file = makePaintedPNG(400, 400, [](int, std::uint8_t* rgb) { std::fill_n(rgb, 400 * 3, 7); });
    std::stop_source stop;
    // The stop is requested before decoding starts, so the outcome doesn't depend on timing.
    stop.request_stop();
    EXPECT_THROW((void)thumbnailOf(file, {}, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace korvel::media::test
