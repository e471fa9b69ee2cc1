/*
 * Checks the conversion between numeric arrays and images in both directions. Arrays may have
 * their channels last or first, with three or four channels, and become RGBA pixels; going back
 * gives `[H, W, 3]` bytes without alpha. Expected pixels are written out by hand, so rounding,
 * scaling and clamping are fixed exactly.
 */
#include <gtest/gtest.h>

#include "ImageTestSupport.h"
#include "KORVELArray/Creation.h"
#include "KORVELMediaDecoding/ImageArrays.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::media::test {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

TEST(ImageArrays, ConvertsEveryLayoutAndValueRange) {
    struct Case {
        const char* name;
        mx::Array array;
        std::vector<Pixel> expected;  // row-major, 2 × 1 pixels
    };
    // Floats are scaled by 255 only when the array stays within [0, 1]: 0.2 becomes 51 and 0.5
    // becomes 127.5, rounded to 128. The next float case contains 300, so its 1 stays 1 and 254.6
    // becomes 255. Integers are only clamped. Planar data lists one whole channel after another,
    // so `{1, 4, 2, 5, 3, 6}` gives the pixels 1, 2, 3 and 4, 5, 6. Without an alpha channel,
    // alpha is 255.
    const Case cases[] = {
        {"uint8 [H, W, 3]", mx::Array(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}, {2, 1, 3}), {{1, 2, 3, 255}, {4, 5, 6, 255}}},
        {"uint8 [H, W, 4]", mx::Array(std::vector<std::uint8_t>{1, 2, 3, 9, 4, 5, 6, 0}, {2, 1, 4}), {{1, 2, 3, 9}, {4, 5, 6, 0}}},
        {"uint8 planar [3, H, W]", mx::Array(std::vector<std::uint8_t>{1, 4, 2, 5, 3, 6}, {3, 2, 1}), {{1, 2, 3, 255}, {4, 5, 6, 255}}},
        {"float in [0, 1] scaled and rounded", mx::Array(std::vector<float>{0, 0.2f, 0.5f, 1, 0.999f, 0.001f}, {2, 1, 3}),
         {{0, 51, 128, 255}, {255, 255, 0, 255}}},
        {"float beyond 1 rounded and clamped", mx::Array(std::vector<float>{-3, 254.6f, 300, 1, 0.4f, 127.5f}, {2, 1, 3}),
         {{0, 255, 255, 255}, {1, 0, 128, 255}}},
        {"planar float with alpha", mx::Array(std::vector<float>{1, 0, 0, 1, 0, 0, 0.5f, 1}, {4, 2, 1}),
         {{255, 0, 0, 128}, {0, 255, 0, 255}}},
        {"int32 clamped, never scaled", mx::Array(std::vector<std::int32_t>{-5, 1, 300, 0, 1, 0}, {2, 1, 3}),
         {{0, 1, 255, 255}, {0, 1, 0, 255}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = imageFromArray(c.array);
        // Shapes give the height first, but a `Rect` gives the width before the height: `[2, 1,
        // 3]` is one pixel wide and two high.
        EXPECT_EQ(image.extent(), (Rect{0, 0, 1, 2}));
        const Bytes pixels = pixelBytes(image);
        EXPECT_EQ(pixelAt(pixels, 1, 0, 0), c.expected[0]);
        EXPECT_EQ(pixelAt(pixels, 1, 0, 1), c.expected[1]);
    }
}

TEST(ImageArrays, RGBArrayDropsAlphaAndRoundTrips) {
    const std::vector<std::uint8_t> values = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    const Image image = imageFromArray(mx::Array(values, {2, 2, 3}));
    const mx::Array rgb = rgbArray(image);
    EXPECT_EQ(rgb.shape(), (mx::Shape{2, 2, 3}));
    EXPECT_EQ(rgb.dtype(), mx::uint8);
    EXPECT_EQ(rgb.toVector<std::uint8_t>(), values);
    // Alpha is cut off, not multiplied in: 1, 2, 3 with alpha 4 comes back as 1, 2, 3.
    const mx::Array translucent(std::vector<std::uint8_t>{1, 2, 3, 4}, {1, 1, 4});
    EXPECT_EQ(rgbArray(imageFromArray(translucent)).toVector<std::uint8_t>(), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(ImageArrays, RefusesShapesThatAreNoPicture) {
    // In turn: no axis of 3 or 4 for the channels, no channel axis at all, a batch axis in front,
    // and a side of zero in each of the two layouts.
    for (const mx::Shape& shape : {mx::Shape{2, 2, 2}, mx::Shape{4, 4}, mx::Shape{1, 4, 4, 3}, mx::Shape{0, 4, 3}, mx::Shape{3, 0, 5}}) {
        const auto error = korvel::test::thrownError<MediaDecodingError>([&] { imageFromArray(mx::zeros(shape, mx::uint8)); });
        EXPECT_TRUE(error.has_value()) << mx::shapeText(shape);
    }
}

}  // namespace
}  // namespace korvel::media::test
