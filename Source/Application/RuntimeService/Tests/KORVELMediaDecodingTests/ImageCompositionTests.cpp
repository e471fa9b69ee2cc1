/*
 * Checks the geometry and blending of images that are moved, scaled, cropped and laid over one
 * another, then rendered to RGBA bytes. Operations act on an extent in a plane whose y axis points
 * up, while rendered rows count from the top, so tests convert between the two. Extents may be
 * infinite or empty until pixels are asked for, at which point both are refused. Failing
 * operations are compared by error kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "ImageTestSupport.h"
#include "KORVELArray/Creation.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::media::test {
namespace {

using Pixel = std::array<std::uint8_t, 4>;
using Kind = MediaDecodingError::Kind;

Image solidPixels(std::int64_t width, std::int64_t height, Pixel color) {
    // The array starts uninitialised, so the loop must write all `width * height` pixels. The
    // shape puts the height first.
    mx::Array pixels = mx::Array::empty({height, width, 4}, mx::uint8);
    auto* p = static_cast<std::uint8_t*>(pixels.mutable_data());
    for (std::int64_t i = 0; i < width * height; ++i) std::memcpy(p + i * 4, color.data(), 4);
    return Image::fromPixels(pixels);
}

// Returns an empty optional when nothing is thrown, so a comparison with an expected kind fails as
// an ordinary test failure instead of dereferencing nothing.
std::optional<Kind> errorKind(const std::function<void()>& operation) {
    const auto error = korvel::test::thrownError<MediaDecodingError>(operation);
    return error ? std::optional(error->kind()) : std::nullopt;
}

TEST(ImageComposition, AFrameInTheFirstCellOfASevenColumnSheetLandsWhereTheLayoutPutsIt) {
    const Pixel color{200, 120, 40, 255};
    const Image frame = solidPixels(1920, 1080, color);
    // A cell is 146.29 wide, so the scale is 0.0762 and the frame becomes 82.29 high, which leaves
    // 32 free above and below it. The top edge is at 909.71 + 82.29 = 992, which is row 1024 - 992
    // = 32 from the top, and the bottom edge falls within row 114.
    const double cell = 1024.0 / 7;
    const double scale = cell / 1920;
    const double fittedHeight = 1080 * scale;
    const double fittedY = 1024 - cell + (cell - fittedHeight) / 2;  // 909.714…
    const Image sheet = Image::solidColor({0, 0, 0, 1}).cropped({0, 0, 1024, 1024});
    // Scaling also multiplies the origin, so the frame is first brought to (0, 0) and only moved
    // to its place after scaling.
    const Image placed = frame.translated(-frame.extent().x, -frame.extent().y).scaled(scale).translated(0, fittedY);
    const Image result = placed.composited(sheet).cropped({0, 0, 1024, 1024});
    EXPECT_EQ(result.extent(), (Rect{0, 0, 1024, 1024}));

    const Bytes pixels = pixelBytes(result);
    ASSERT_EQ(pixels.size(), std::size_t{1024 * 1024 * 4});
    const Pixel black{0, 0, 0, 255};
    for (int row = 0; row < 146; ++row) {
        // Rows 33 to 113 lie wholly inside the frame, and the black ranges keep clear of its
        // edges. The right edge is at 146.29, so column 144 is inside and column 148 is outside.
        const bool colored = row >= 33 && row <= 113;
        const bool blackRow = row <= 30 || row >= 116;
        if (!colored && !blackRow) continue;  // the antialiased edge rows
        for (int column : {0, 1, 70, 144}) {
            EXPECT_EQ(pixelAt(pixels, 1024, column, row), colored ? color : black) << column << ", " << row;
        }
        for (int column : {148, 500, 1023}) EXPECT_EQ(pixelAt(pixels, 1024, column, row), black) << column << ", " << row;
    }
    EXPECT_EQ(pixelAt(pixels, 1024, 500, 1023), black);
}

TEST(ImageComposition, OperationsMoveScaleCropAndUniteExtents) {
    const Image image = solidPixels(4, 2, {1, 2, 3, 255});
    EXPECT_EQ(image.extent(), (Rect{0, 0, 4, 2}));
    EXPECT_EQ(image.translated(3, -1).extent(), (Rect{3, -1, 4, 2}));
    EXPECT_EQ(image.scaled(2.5).extent(), (Rect{0, 0, 10, 5}));
    // The offset is scaled along with the size: (1, 1) becomes (2, 2).
    EXPECT_EQ(image.translated(1, 1).scaled(2).extent(), (Rect{2, 2, 8, 4}));
    // A crop is an intersection. From a 4 × 2 image, starting at (1, 1), only 3 × 1 remains of the
    // 10 × 10 asked for.
    EXPECT_EQ(image.cropped({1, 1, 10, 10}).extent(), (Rect{1, 1, 3, 1}));
    EXPECT_TRUE(image.cropped({10, 10, 1, 1}).extent().isEmpty());
    // The union spans both images and the gap between them: 0 to 4 and 10 to 14 give a width of
    // 14.
    EXPECT_EQ(image.translated(10, 0).composited(image).extent(), (Rect{0, 0, 14, 2}));
    EXPECT_TRUE(Image::solidColor({1, 0, 0, 1}).extent().isInfinite());
    EXPECT_EQ(Image::solidColor({1, 0, 0, 1}).cropped({-2, 3, 5, 6}).translated(1, 1).extent(), (Rect{-1, 4, 5, 6}));
    EXPECT_TRUE(Image().extent().isEmpty());
}

TEST(ImageComposition, RendersLayersSourceOverWithGapsTransparent) {
    const Image blue = solidPixels(2, 2, {0, 0, 255, 255});
    const Image halfRed = solidPixels(2, 2, {255, 0, 0, 128});
    // Red covers the right column of blue; a fractional offset rounds to the nearest pixel.
    const Image picture = halfRed.translated(1.4, 0).composited(blue.translated(0, 0));
    const Bytes pixels = pixelBytes(picture);
    ASSERT_EQ(pixelWidth(picture), 4);  // extent 0 … 3.4, rendered outwards
    // The offset 1.4 rounds to 1, so red fills columns 1 and 2: column 0 is plain blue, column 1
    // is blended and column 3 stays empty. With alpha 128, the blend is 255 · 128/255 = 128 red
    // and 255 · 127/255 = 127 blue. Over nothing, red keeps its full 255 beside alpha 128, so the
    // output is not premultiplied.
    EXPECT_EQ(pixelAt(pixels, 4, 0, 0), (Pixel{0, 0, 255, 255}));
    EXPECT_EQ(pixelAt(pixels, 4, 1, 1), (Pixel{128, 0, 127, 255}));
    EXPECT_EQ(pixelAt(pixels, 4, 2, 0), (Pixel{255, 0, 0, 128}));
    EXPECT_EQ(pixelAt(pixels, 4, 3, 0), (Pixel{0, 0, 0, 0}));

    // A gap between two images stays transparent; row 0 is the top.
    const Image stacked = solidPixels(1, 1, {9, 9, 9, 255}).translated(0, 2).composited(solidPixels(1, 1, {7, 7, 7, 255}));
    const Bytes column = pixelBytes(stacked);
    // Moving up by 2 puts the 9s in the top row, because y grows upwards while rows are counted
    // downwards.
    EXPECT_EQ(pixelAt(column, 1, 0, 0), (Pixel{9, 9, 9, 255}));
    EXPECT_EQ(pixelAt(column, 1, 0, 1), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(pixelAt(column, 1, 0, 2), (Pixel{7, 7, 7, 255}));
}

TEST(ImageComposition, RefusesWhatCannotBeRendered) {
    const Image image = solidPixels(2, 2, {1, 1, 1, 255});
    // A solid colour has an infinite extent until it is cropped, and a default image has an empty
    // one; neither gives a pixel size to render.
    EXPECT_EQ(errorKind([&] { Image::solidColor({1, 1, 1, 1}).pixels(); }), Kind::invalidOperation);
    EXPECT_EQ(errorKind([&] { Image().pixels(); }), Kind::invalidOperation);
    for (const double factor : {0.0, -1.0, double(NAN), double(INFINITY)}) {
        EXPECT_EQ(errorKind([&] { image.scaled(factor); }), Kind::invalidOperation) << factor;
    }
    EXPECT_EQ(errorKind([&] { image.translated(NAN, 0); }), Kind::invalidOperation);
    // Two pixels scaled by 10,000 would be 20,000 a side. The factor itself is valid, so the kind
    // is `tooLarge` and not `invalidOperation`.
    EXPECT_EQ(errorKind([&] { image.scaled(10'000).pixels(); }), Kind::tooLarge);
    EXPECT_EQ(errorKind([&] { Image::fromPixels(mx::zeros({2, 2, 3}, mx::uint8)); }), Kind::invalidOperation);
    EXPECT_EQ(errorKind([&] { Image::fromPixels(mx::zeros({2, 2, 4}, mx::float32)); }), Kind::invalidOperation);
}

}  // namespace
}  // namespace korvel::media::test
