/*
 * Checks PNG and JPEG encoding by decoding the result again and by comparing the JPEG file with
 * the one the test encoder writes. PNG is lossless, so its test compares each value, while the
 * JPEG test compares whole files. Float values, an odd channel count and a quality of zero must
 * end in a MediaDecodingError.
 */
#include <gtest/gtest.h>

#include "ImageTestSupport.h"
#include "KORVELArray/Movement.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/ImageEncoding.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::media::test {
namespace {

TEST(ImageEncoding, PNGRoundTripsExactlyAndJPEGClosely) {
    const Bytes rgba = randomBytes(23 * 17 * 4, 5);
    // Shapes are height, width, channels, so this picture is 23 wide and 17 high.
    const mx::Array pixels(rgba, {17, 23, 4});
    EXPECT_EQ(pixelBytes(decodeImage(encodePNG(pixels))), rgba);
    // Three channels come back opaque; a strided view is encoded as what it shows.
    const mx::Array rgb = mx::slice(pixels, {0, 0, 0}, {17, 23, 3});
    const Bytes opaque = pixelBytes(decodeImage(encodePNG(rgb)));
    for (std::size_t i = 0; i < rgba.size(); ++i) EXPECT_EQ(opaque[i], i % 4 == 3 ? 255 : rgba[i]) << i;

    const Bytes smooth = gradientSamples(40, 30, 3);
    const Bytes jpeg = encodeJPEG(mx::Array(smooth, {30, 40, 3}), 95);
    const ImageHeader header = readImageHeader(jpeg);
    EXPECT_EQ(header.format, ImageFormat::jpeg);
    EXPECT_EQ(pixelWidth(decodeImage(jpeg)), 40);
    // libjpeg's defaults at that quality: the same file the test encoder writes.
    EXPECT_EQ(jpeg, makeJPEG({.width = 40, .height = 30, .components = 3, .quality = 95}, smooth));
    // Four channels drop alpha.
    Bytes withAlpha(40 * 30 * 4);
    for (std::size_t i = 0; i < 40 * 30; ++i) {
        for (int c = 0; c < 3; ++c) withAlpha[i * 4 + c] = smooth[i * 3 + c];
        // The cast wraps at 256, so alpha runs through all 256 values and would show in the file
        // if it touched the colours.
        withAlpha[i * 4 + 3] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(encodeJPEG(mx::Array(withAlpha, {30, 40, 4}), 95), jpeg);
}

TEST(ImageEncoding, RefusesWhatIsNotEightBitPixels) {
    // The first array has a valid shape but float values; the second holds bytes but has two
    // channels, so each has one thing wrong.
    for (const mx::Array& pixels : {mx::Array(std::vector<float>(12, 0.5f), {2, 2, 3}), mx::Array(Bytes(8), {2, 2, 2})}) {
        const auto error = korvel::test::thrownError<MediaDecodingError>([&] { encodePNG(pixels); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MediaDecodingError::Kind::invalidOperation);
    }
    EXPECT_TRUE(korvel::test::thrownError<MediaDecodingError>([] { encodeJPEG(mx::Array(Bytes(12), {2, 2, 3}), 0); }));
}

}  // namespace
}  // namespace korvel::media::test
