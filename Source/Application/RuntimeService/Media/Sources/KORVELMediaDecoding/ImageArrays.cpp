/*
 * Converts images to packed RGB bytes and builds images from numeric arrays in either channel
 * order. Both directions write into a newly allocated buffer, so the result never shares memory
 * with its input. Values other than uint8 pass through double, where they are scaled if need be,
 * rounded and clamped.
 */
#include "KORVELMediaDecoding/ImageArrays.h"

#include <cmath>

#include "KORVELArray/Movement.h"
#include "KORVELMediaDecoding/MediaBounds.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media {

namespace {

using Kind = MediaDecodingError::Kind;

bool isChannelCount(std::int64_t n) { return n == 3 || n == 4; }

std::uint8_t clampedByte(double value) {
    if (!(value > 0)) return 0;  // also NaN
    if (value >= 255) return 255;
    // The range tests above keep the cast in bounds: 254.6 becomes 255, and 0.4 becomes 0.
    return static_cast<std::uint8_t>(std::floor(value + 0.5));
}

}  // namespace

mx::Array rgbArray(const Image& image) {
    // Throws for an empty or infinite image. Colours are not multiplied by the dropped alpha:
    // (255, 0, 0, 128) becomes (255, 0, 0).
    const mx::Array rgba = image.pixels();
    const std::int64_t height = rgba.shape(0);
    const std::int64_t width = rgba.shape(1);
    mx::Array out = mx::Array::empty({height, width, 3}, mx::uint8);
    const auto* in = rgba.data<std::uint8_t>();
    auto* o = static_cast<std::uint8_t*>(out.mutable_data());
    const std::int64_t count = height * width;
    for (std::int64_t i = 0; i < count; ++i) {
        o[i * 3 + 0] = in[i * 4 + 0];
        o[i * 3 + 1] = in[i * 4 + 1];
        o[i * 3 + 2] = in[i * 4 + 2];
    }
    return out;
}

Image imageFromArray(const mx::Array& array) {
    if (!array.valid() || array.ndim() != 3 || !(isChannelCount(array.shape(2)) || isChannelCount(array.shape(0)))) {
        throw MediaDecodingError(Kind::invalidOperation, "an image array must have shape [H, W, 3 or 4] or [3 or 4, H, W]");
    }
    // The last axis is asked first: [3, 224, 224] is planar, but [3, 10, 4] is read as 3 rows of
    // 10 RGBA pixels.
    const bool planar = !isChannelCount(array.shape(2));
    const std::int64_t channels = planar ? array.shape(0) : array.shape(2);
    const std::int64_t height = planar ? array.shape(1) : array.shape(0);
    const std::int64_t width = planar ? array.shape(2) : array.shape(1);
    requireImageSizeWithinBounds(width, height);
    // Element (y, x, c) of the source, whichever layout it has.
    const auto index = [&](std::int64_t y, std::int64_t x, std::int64_t c) {
        // For height 2, width 3 and three channels, element (1, 2, 1) is at (1 × 2 + 1) × 3 + 2 =
        // 11 when planar and at (1 × 3 + 2) × 3 + 1 = 16 when interleaved.
        return planar ? (c * height + y) * width + x : (y * width + x) * channels + c;
    };

    mx::Array out = mx::Array::empty({height, width, 4}, mx::uint8);
    auto* o = static_cast<std::uint8_t*>(out.mutable_data());
    if (array.dtype() == mx::uint8) {
        // The index arithmetic assumes packed elements, which a transposed or sliced view does not
        // have.
        const mx::Array source = mx::contiguous(array);
        const auto* in = source.data<std::uint8_t>();
        for (std::int64_t y = 0; y < height; ++y) {
            for (std::int64_t x = 0; x < width; ++x) {
                std::uint8_t* p = o + (y * width + x) * 4;
                for (std::int64_t c = 0; c < channels; ++c) p[c] = in[index(y, x, c)];
                if (channels == 3) p[3] = 255;
            }
        }
        return Image::fromPixels(std::move(out));
    }

    const mx::Array source = mx::contiguous(mx::astype(array, mx::float64));
    const auto* in = source.data<double>();
    double scale = 1;
    // Integer arrays are never rescaled, so an integer 1 stays 1.
    if (mx::isFloating(array.dtype())) {
        double largest = -INFINITY;
        for (std::int64_t i = 0; i < source.size(); ++i) {
            // NaN fails this comparison and so cannot affect the choice of scale. With a largest
            // value of 1.0, 0.5 becomes 127.5 and then 128; with a largest value of 2, 0.5 is only
            // rounded, to 1.
            if (in[i] > largest) largest = in[i];
        }
        if (largest <= 1) scale = 255;
    }
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            std::uint8_t* p = o + (y * width + x) * 4;
            for (std::int64_t c = 0; c < channels; ++c) p[c] = clampedByte(in[index(y, x, c)] * scale);
            if (channels == 3) p[3] = 255;
        }
    }
    return Image::fromPixels(std::move(out));
}

}  // namespace korvel::media
