/*
 * Turns stored RGBA pixels upright by working backwards: each output position is mapped to the
 * stored pixel it shows, so the output is filled without gaps. A rotation in degrees is first
 * translated to an orientation number, which then selects the mapping.
 */
#include "KORVELMediaDecoding/PixelOrientation.h"

#include <cstring>

namespace korvel::media::detail {

mx::Array orientedPixels(const mx::Array& rgba, int orientation) {
    if (orientation < 2 || orientation > 8) return rgba;
    const std::int64_t height = rgba.shape(0);
    const std::int64_t width = rgba.shape(1);
    const bool swaps = orientation >= 5;
    const std::int64_t outWidth = swaps ? height : width;
    const std::int64_t outHeight = swaps ? width : height;
    mx::Array out = mx::Array::empty({outHeight, outWidth, 4}, mx::uint8);
    // One 32-bit element stands for a whole RGBA pixel; the indexing below assumes rows packed
    // without padding.
    const auto* in = static_cast<const std::uint32_t*>(rgba.raw_data());
    auto* o = static_cast<std::uint32_t*>(out.mutable_data());
    // For every output pixel (x, y), the stored pixel it shows.
    for (std::int64_t y = 0; y < outHeight; ++y) {
        for (std::int64_t x = 0; x < outWidth; ++x) {
            std::int64_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = width - 1 - x; break;
            case 3: sx = width - 1 - x; sy = height - 1 - y; break;
            case 4: sy = height - 1 - y; break;
            case 5: sx = y; sy = x; break;
            // For a 3 × 2 picture the output is 2 × 3, and its top left pixel (0, 0) comes from
            // stored (0, 1), the bottom left.
            case 6: sx = y; sy = height - 1 - x; break;
            case 7: sx = width - 1 - y; sy = height - 1 - x; break;
            case 8: sx = width - 1 - y; sy = x; break;
            default: break;
            }
            std::memcpy(&o[y * outWidth + x], &in[sy * width + sx], 4);
        }
    }
    return out;
}

int orientationForClockwiseRotation(int degrees) {
    // The remainder of a negative angle is negative in C++, so it is shifted into 0 to 359: -90
    // becomes 270 and gives 8.
    switch (((degrees % 360) + 360) % 360) {
    case 90: return 6;
    case 180: return 3;
    case 270: return 8;
    default: return 1;
    }
}

}  // namespace korvel::media::detail
