/*
 * Checks resizing in three ways: the threaded scaler against the single resize, the single resize
 * against the Python reference, and a rendered window against the same part of a full resize. The
 * first and last must agree exactly, since both sides are meant to run the same arithmetic; the
 * reference may differ slightly. Random pixels from fixed seeds make failures repeatable.
 */
#include <gtest/gtest.h>

#include "ImageTestSupport.h"
#include "KORVELMediaDecoding/ImageArrays.h"
#include "KORVELMediaDecoding/ImageScaling.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELTestSupport/ThrownError.h"
#include "PILOracle.h"

namespace korvel::media::test {
namespace {

Image rgbImage(int width, int height, const Bytes& rgb) {
    // The shape puts height before width, the reverse of this helper's parameters.
    return imageFromArray(mx::Array(rgb.data(), {height, width, 3}, mx::uint8, rgb.size()));
}

Bytes rgbBytes(const Image& image) {
    const mx::Array rgb = rgbArray(image);
    // The copy is made while the local array still holds the data.
    return Bytes(rgb.data<std::uint8_t>(), rgb.data<std::uint8_t>() + rgb.nbytes());
}

TEST(ImageResizing, BandedScalingOverThreadsEqualsTheSingleResizeBitForBit) {
    struct Case {
        int width, height, toWidth, toHeight;
        bool translucent;
    };
    // The cases shrink both axes with and without alpha, enlarge both, keep the width while the
    // height grows from 7 to 19, and collapse a picture to a single pixel.
    const Case cases[] = {{600, 400, 409, 273, false}, {600, 400, 409, 273, true}, {37, 300, 80, 700, false},
                          {300, 7, 300, 19, true},    {129, 65, 1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "×" + std::to_string(c.height) + (c.translucent ? " translucent" : ""));
        Bytes rgba = randomBytes(static_cast<std::size_t>(c.width) * c.height * 4, 9);
        if (!c.translucent) {
            // Alpha is every fourth byte, starting at index 3.
            for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
        }
        const mx::Array pixels(rgba.data(), {c.height, c.width, 4}, mx::uint8, rgba.size());
        const mx::Array expected = Image::fromPixels(pixels).resized(c.toWidth, c.toHeight).pixels();
        const mx::Array scaled = scaledPixels(pixels, c.toWidth, c.toHeight);
        ASSERT_EQ(scaled.shape(), expected.shape());
        EXPECT_EQ(scaled.toVector<std::uint8_t>(), expected.toVector<std::uint8_t>());
    }
}

TEST(ImageResizing, MatchesTheReferenceBicubic) {
    const std::vector<ResizeCase> cases = {
        {1000, 600, randomBytes(1000 * 600 * 3, 1), 48, 96},
        {640, 480, randomBytes(640 * 480 * 3, 2), 912, 672},
        {37, 53, randomBytes(37 * 53 * 3, 3), 48, 48},
        {300, 7, randomBytes(300 * 7 * 3, 4), 300, 19},  // one axis kept
    };
    const auto reference = referenceResize(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::to_string(c.width) + "×" + std::to_string(c.height) + " → " + std::to_string(c.toWidth) + "×" +
                     std::to_string(c.toHeight));
        ASSERT_EQ(reference[i].error, "");
        const Image resized = rgbImage(c.width, c.height, c.rgb).resized(c.toWidth, c.toHeight);
        EXPECT_EQ(resized.extent(), (Rect{0, 0, double(c.toWidth), double(c.toHeight)}));
        const Difference d = difference(rgbBytes(resized), reference[i].pixels);
        ASSERT_TRUE(d.sameSize);
        EXPECT_LE(d.largest, 1);
        // At most one value in a hundred may be off, and by the check above only by one.
        EXPECT_LE(d.differing, d.count / 100);
    }
}

TEST(ImageResizing, RenderingPartOfAScaledImageMatchesTheWholeResize) {
    // Rendering resamples only the visible window; it must agree with resizing everything.
    const Image source = rgbImage(90, 70, randomBytes(90 * 70 * 3, 5));
    const Bytes whole = pixelBytes(source.resized(225, 175));  // scale 2.5
    // The window is x, y, width, height on a plane whose y grows upwards, so its top edge lies at
    // 30 + 50 = 80.
    const Rect window{40, 30, 60, 50};
    const Image part = source.scaled(2.5).cropped(window);
    const Bytes rendered = pixelBytes(part);
    ASSERT_EQ(rendered.size(), std::size_t{60 * 50 * 4});
    // Window row 0 is plane y 79, which is row 175 − 80 = 95 of the whole resize.
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 60; ++x) {
            ASSERT_EQ(pixelAt(rendered, 60, x, y), pixelAt(whole, 225, 40 + x, 95 + y)) << x << ", " << y;
        }
    }
}

TEST(ImageResizing, RefusesSizesOutsideTheBounds) {
    const Image image = rgbImage(4, 4, randomBytes(48, 6));
    // The sizes are a zero, a negative, a long side with a single row, and 16'384 × 4'097, which
    // comes to 67'125'248 pixels.
    for (const auto& size : {std::pair<std::int64_t, std::int64_t>{0, 5}, {5, -1}, {16'385, 1}, {16'384, 4'097}}) {
        EXPECT_TRUE(korvel::test::thrownError<MediaDecodingError>([&] { image.resized(size.first, size.second); }).has_value())
            << size.first << "×" << size.second;
    }
}

}  // namespace
}  // namespace korvel::media::test
