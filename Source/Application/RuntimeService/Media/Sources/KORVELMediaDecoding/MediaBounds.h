#pragma once

#include <cstdint>

namespace korvel::media {

// How large a picture this library makes. Images from outside are measured from their header
// and refused before any pixel buffer exists; renders and resizes obey the same bounds.
inline constexpr std::int64_t maximumImageSide = 16'384;
inline constexpr std::int64_t maximumImagePixels = 67'108'864;

// Video frames are smaller still: a frame is decoded, converted and often resampled.
inline constexpr std::int64_t maximumVideoFrameSide = 8'192;
// Frames decoded forward from a key frame to reach one requested time; beyond it that sample is
// skipped.
inline constexpr std::int64_t maximumFramesDecodedPerSample = 1'000;

// The largest picture one decode may make. The runtime keeps the defaults; a caller that must take
// larger pictures (and has the memory for them) chooses its own.
struct ImageBounds {
    std::int64_t maximumSide = maximumImageSide;
    std::int64_t maximumPixels = maximumImagePixels;
};

// Throws MediaDecodingError (tooLarge) unless a width × height picture lies within `bounds`,
// and (invalidData) unless both sides are at least 1.
void requireImageSizeWithinBounds(std::int64_t width, std::int64_t height, const ImageBounds& bounds = {});

}  // namespace korvel::media
