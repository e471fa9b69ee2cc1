/*
 * Generated pictures go through the rig, and the mouth frames it returns are compared with the
 * input and with colours worked out by hand. Frame 0 is the reference for the later frames, so
 * both drawing tests first check it against the input. A Box then describes where the mouth may
 * move, and the shared helper checks that the other pixels stay as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "Companion/OriginalArtSpeechFaceRig.h"

namespace korvel {

namespace {

using Rig = OriginalArtSpeechFaceRig;

// A picture whose colour changes from pixel to pixel, with the given alpha everywhere; colours
// are premultiplied by it.
CompanionSpriteImage picture(int width, int height, std::uint8_t alpha = 255) {
    CompanionSpriteImage image{width, height, 4 * width, std::vector<std::uint8_t>(static_cast<std::size_t>(4 * width * height))};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = image.pixels.data() + y * image.bytesPerRow + 4 * x;
            // The three channels repeat with different periods, 7, 11 and 5, so a shifted pixel or
            // swapped channels show up. At x = 8, y = 12 the colour is 199, 101, 50.
            const int colour[3] = {200 - x % 7, 100 + y % 11, 50 + (x + y) % 5};
            // Integer division rounds down, so a channel can't exceed alpha: with alpha 40, 200
            // becomes 31.
            for (int channel = 0; channel < 3; ++channel) pixel[channel] = static_cast<std::uint8_t>(colour[channel] * alpha / 255);
            pixel[3] = alpha;
        }
    }
    return image;
}

const std::uint8_t* at(const CompanionSpriteImage& image, int x, int y) { return image.pixels.data() + y * image.bytesPerRow + 4 * x; }

struct Box {
    int x, y, width, height;
    double centre, halfWidth;
    int scale;
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    bool moves(int px) const { return std::abs(((px + 0.5) / scale - centre) / halfWidth) < 1; }
};

// Every pixel outside the moving part of the box equals frame 0; alpha never changes.
void expectOnlyTheMouthChanges(const Rig::Frames& frames, const Box& box) {
    const CompanionSpriteImage& still = *frames.front();
    for (std::size_t frame = 1; frame < frames.size(); ++frame) {
        const CompanionSpriteImage& image = *frames[frame];
        // Sizes come first because at() doesn't check bounds and both images are read with the
        // same x and y.
        ASSERT_EQ(image.width, still.width);
        ASSERT_EQ(image.height, still.height);
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const bool mayChange = box.contains(x, y) && box.moves(x);
                for (int channel = 0; channel < 4; ++channel) {
                    // Colours in the moving part may differ but don't have to, so the tests check
                    // pixels near the centre separately.
                    if (mayChange && channel < 3) continue;
                    ASSERT_EQ(at(image, x, y)[channel], at(still, x, y)[channel]) << "frame " << frame << " at " << x << "," << y;
                }
            }
        }
    }
}

}  // namespace

TEST(OriginalArtSpeechFaceRig, OpensTheTarinMouthInsideItsBoxOnly) {
    const CompanionSpriteImage figure = picture(384, 416);
    const auto frames = Rig::frames(figure, true);
    ASSERT_TRUE(frames.ok());
    // With 33 frames, index 0 is closed, 32 is widest and 16 is half open.
    ASSERT_EQ(frames.value().size(), 33u);
    EXPECT_EQ(*frames.value().front(), figure) << "frame 0 is the art unchanged";
    // At scale 1 the centre of pixel 197 is exactly 197.5, the middle of the movement, which is
    // why the checks below use that column.
    expectOnlyTheMouthChanges(frames.value(), {184, 73, 28, 9, 197.5, 12.2, 1});

    const CompanionSpriteImage& widest = *frames.value().back();
    EXPECT_EQ(at(widest, 197, 76)[0], 48);
    EXPECT_EQ(at(widest, 197, 76)[1], 24);
    EXPECT_EQ(at(widest, 197, 76)[2], 20);
    const double interior[3] = {48, 24, 20};
    for (int channel = 0; channel < 3; ++channel) {
        // Row 76 is pure mouth interior, while row 75 is still mixed with the art. In channel 0
        // the art has 200 − 197 % 7 = 199, so 0.86 × 48 + 0.14 × 199 = 69.14, which rounds to 69.
        const double expected = std::round(0.86 * interior[channel] + 0.14 * at(figure, 197, 75)[channel]);
        EXPECT_EQ(at(widest, 197, 75)[channel], expected) << channel;
    }
    EXPECT_NE(at(*frames.value()[16], 197, 76)[0], at(figure, 197, 76)[0]) << "half open moves the centre too";
}

TEST(OriginalArtSpeechFaceRig, DrawsTheOskaHeadAtTwiceItsSize) {
    const CompanionSpriteImage head = picture(192, 48);
    const auto frames = Rig::frames(head, false);
    ASSERT_TRUE(frames.ok());
    const CompanionSpriteImage& still = *frames.value().front();
    ASSERT_EQ(still.width, 384);
    ASSERT_EQ(still.height, 96);
    // Pixel centres map back to input positions (x + 0.5) / 2 − 0.5: working pixel 2i + 1 lies a
    // quarter of the way from input pixel i to i + 1, and the edges are clamped.
    for (const int x : {0, 1, 2, 3, 101, 382, 383}) {
        for (const int y : {0, 1, 40, 95}) {
            // The clamp matters at both ends: x = 0 would give −0.25 and becomes 0, and x = 383
            // would give 191.25 and becomes 191.
            const double u = std::clamp((x + 0.5) / 2 - 0.5, 0.0, 191.0);
            const double v = std::clamp((y + 0.5) / 2 - 0.5, 0.0, 47.0);
            const int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
            // In the last column or row the neighbour is the pixel itself, so nothing is read past
            // the edge of the head.
            const int x1 = std::min(x0 + 1, 191), y1 = std::min(y0 + 1, 47);
            for (int channel = 0; channel < 4; ++channel) {
                const auto c = [&](int px, int py) { return static_cast<double>(at(head, px, py)[channel]); };
                const double top = c(x0, y0) * (1 - (u - x0)) + c(x1, y0) * (u - x0);
                const double bottom = c(x0, y1) * (1 - (u - x0)) + c(x1, y1) * (u - x0);
                // Rounded once, after both directions are blended; rounding top and bottom first
                // could be off by one.
                EXPECT_EQ(at(still, x, y)[channel], std::round(top * (1 - (v - y0)) + bottom * (v - y0))) << x << "," << y;
            }
        }
    }
    expectOnlyTheMouthChanges(frames.value(), {184, 72, 22, 14, 97, 4.1, 2});
    // At scale 2 the centre 97 falls between pixels 193 (96.75) and 194 (97.25), so both must show
    // the full interior colour.
    for (const int x : {193, 194}) {
        const std::uint8_t* pixel = at(*frames.value().back(), x, 76);
        EXPECT_EQ(pixel[0], 79);
        EXPECT_EQ(pixel[1], 32);
        EXPECT_EQ(pixel[2], 32);
    }
}

TEST(OriginalArtSpeechFaceRig, RefusesAnotherSizeAndKeepsTranslucentPixelsValid) {
    // One column too many, one row too few, and a size that is valid for the other figure: the
    // size has to fit the flag as well.
    for (const auto& [image, isTarin] : {std::pair{picture(193, 48), false}, std::pair{picture(384, 415), true},
                                         std::pair{picture(384, 416), false}}) {
        const auto frames = Rig::frames(image, isTarin);
        ASSERT_FALSE(frames.ok());
        EXPECT_EQ(frames.error(), Rig::Failure::invalidHead);
    }

    // An opaque mouth colour mixed into premultiplied bytes must not rise above the alpha.
    for (const bool isTarin : {true, false}) {
        // Alpha 40 is below the interior's 48 and 79 seen above, so a mix that ignored alpha would
        // fail here.
        const auto frames = Rig::frames(isTarin ? picture(384, 416, 40) : picture(192, 48, 40), isTarin);
        ASSERT_TRUE(frames.ok());
        for (const auto& frame : frames.value()) {
            for (std::size_t index = 0; index < frame->pixels.size(); index += 4) {
                for (int channel = 0; channel < 3; ++channel) ASSERT_LE(frame->pixels[index + channel], frame->pixels[index + 3]);
            }
        }
    }
}

}  // namespace korvel
