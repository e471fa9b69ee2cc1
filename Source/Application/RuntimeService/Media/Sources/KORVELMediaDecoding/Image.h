#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELMediaDecoding/ImageGeometry.h"

namespace korvel::media {

// A picture placed in the plane: 8-bit RGBA pixels (straight alpha) with a floating-point extent
// whose origin is the bottom-left corner. Besides plain pixels an image can be a recipe: pixels
// translated, scaled uniformly, cropped and composited over other images, or a solid colour of
// infinite extent. Nothing is computed until the pixels are asked for; a scaled image is
// resampled with the bicubic of `resized` when it is rendered.
//
// Images are immutable values; copies share their pixels, and one image may be read from several
// threads at once. Operations throw MediaDecodingError (invalidOperation, tooLarge) and, when a
// pixel buffer is refused, the allocator's MemoryLimitError.
class Image {
public:
    // An image with nothing in it: an empty extent.
    Image() = default;

    // Pixels of shape [H, W, 4], uint8, row 0 the top, placed at (0, 0, W, H).
    static Image fromPixels(mx::Array rgba);
    // A colour filling the whole plane: compose it, then crop it.
    static Image solidColor(const Color& color);

    // The part of the plane the image covers: empty, infinite (an uncropped colour), or finite.
    Rect extent() const;

    Image translated(double dx, double dy) const;
    // Scales about the origin; `factor` must be a positive finite number.
    Image scaled(double factor) const;
    // This image drawn over `background` (source-over).
    Image composited(const Image& background) const;
    Image cropped(const Rect& rect) const;

    // Renders `bounds` (rounded outwards to whole pixels) into [H, W, 4] uint8 pixels, row 0 the
    // top; uncovered pixels are transparent black. A scaled bitmap covers the pixels between its
    // edges rounded to the nearest whole coordinate and is resampled to exactly that size.
    mx::Array render(const Rect& bounds) const;
    // The pixels of the whole extent, which must be finite and not empty. Plain pixels are
    // returned as they are, without a copy.
    mx::Array pixels() const;
    // The rendered image as plain pixels placed at (0, 0), so later operations start from them.
    Image rendered() const;

    // The pixels resized to width × height with the antialiased bicubic of the common Python
    // imaging library (its BICUBIC filter), bit for bit; placed at (0, 0).
    Image resized(std::int64_t width, std::int64_t height) const;

private:
    // One picture in the stack: plain pixels or a colour, placed by p ↦ p × scale + (dx, dy) and
    // seen only inside `clip`.
    struct Layer {
        mx::Array pixels;  // invalid for a colour
        std::array<std::uint8_t, 4> color{};
        double scale = 1;
        double dx = 0;
        double dy = 0;
        Rect clip = Rect::infinite();

        Rect placed() const;
        Rect visible() const { return placed().intersection(clip); }
    };

    // Layers from the bottom up; a layer that covers nothing is dropped.
    std::vector<Layer> layers_;

    bool isPlainPixels() const;
    void drawLayer(const Layer& layer, std::int64_t left, std::int64_t bottom, std::int64_t width, std::int64_t height,
                   std::uint8_t* canvas) const;
};

}  // namespace korvel::media
