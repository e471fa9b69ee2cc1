#pragma once

#include <cstdint>
#include <vector>

namespace korvel::media::detail {

// A rectangle of whole pixels, row 0 the top.
struct PixelWindow {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The antialiased bicubic resampling of the common Python imaging library, reproduced bit for
// bit: the cubic with a = −0.5, support 2 × max(1, scale), weights normalised and rounded to 22
// fractional bits, the horizontal pass first, each pass rounded and clamped to 8 bits. An axis
// whose size does not change is copied, as there.
//
// `source` is RGBA, `sourceStride` bytes a row. The result is `source` resized to
// outWidth × outHeight, of which only `window` is computed and written to `destination`
// (`destinationStride` bytes a row), so a small piece of a huge enlargement costs only its own
// pixels. Pixels that are not opaque are resampled premultiplied by their alpha, as that library
// does for RGBA. Both sizes must be at least 1 and the window inside the output.
void resampleBicubic(const std::uint8_t* source, std::int64_t sourceWidth, std::int64_t sourceHeight,
                     std::int64_t sourceStride, std::int64_t outWidth, std::int64_t outHeight,
                     const PixelWindow& window, std::uint8_t* destination, std::int64_t destinationStride);

// The same without looking for translucency, for a caller that resamples one picture window by
// window and looks once: a `premultiplied` source (from `premultipliedRGBA`) gives an
// unpremultiplied result; otherwise the source must be opaque.
void resamplePreparedBicubic(const std::uint8_t* source, std::int64_t sourceWidth, std::int64_t sourceHeight,
                             std::int64_t sourceStride, std::int64_t outWidth, std::int64_t outHeight, const PixelWindow& window,
                             std::uint8_t* destination, std::int64_t destinationStride, bool premultiplied);

// Whether any pixel is not opaque: a picture with one is resampled premultiplied.
bool hasTranslucency(const std::uint8_t* source, std::int64_t width, std::int64_t height, std::int64_t stride);
// The pixels premultiplied by their alpha, packed at width × 4 bytes a row.
std::vector<std::uint8_t> premultipliedRGBA(const std::uint8_t* source, std::int64_t width, std::int64_t height,
                                            std::int64_t stride);

}  // namespace korvel::media::detail
