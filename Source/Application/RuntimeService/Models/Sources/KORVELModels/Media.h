#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include "KORVELArray/Array.h"

namespace korvel::models {

// An image already decoded to 8-bit pixels: `height` rows of `width` pixels of `channels`
// interleaved samples (3: RGB, 4: RGBA), row after row without padding.
struct DecodedImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    int channels = 4;
    std::vector<std::uint8_t> pixels;
};

// The media an input may carry, each as a file to read or as data in memory. An image array is
// [H, W, C]; a video array holds its frames [T, H, W, C]; an audio array holds its samples
// ([samples] or [samples, channels]).
using InputImage = std::variant<std::filesystem::path, DecodedImage, mx::Array>;
using InputVideo = std::variant<std::filesystem::path, mx::Array>;
using InputAudio = std::variant<std::filesystem::path, mx::Array>;

}  // namespace korvel::models
