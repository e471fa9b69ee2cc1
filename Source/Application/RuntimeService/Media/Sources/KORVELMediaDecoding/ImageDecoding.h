#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "KORVELMediaDecoding/Image.h"

namespace korvel::media {

enum class ImageFormat { png, jpeg, webp };

// What an image file says about itself before any pixel is decoded.
struct ImageHeader {
    ImageFormat format = ImageFormat::png;
    // The size as stored in the file.
    std::int64_t storedWidth = 0;
    std::int64_t storedHeight = 0;
    // The EXIF orientation, 1 to 8 (1 when the file has none). 5 to 8 turn the picture by a
    // quarter turn, so its displayed width is the stored height.
    int orientation = 1;
    // An animated WebP, or a PNG with an animation control chunk.
    bool animated = false;

    std::int64_t width() const { return orientation >= 5 ? storedHeight : storedWidth; }
    std::int64_t height() const { return orientation >= 5 ? storedWidth : storedHeight; }
};

// Reads PNG, JPEG and WebP files into RGBA pixels, treated as sRGB (embedded colour profiles and
// gamma are ignored). Every PNG colour type and depth (16-bit samples keep their high byte); JPEG
// in grey, RGB and CMYK with its EXIF orientation applied; WebP lossy and lossless, and the first
// frame of an animation. The size is read from the header first and a picture beyond the bounds
// of MediaBounds.h is refused before any pixel buffer exists.
//
// Safe on any input: damaged data gives MediaDecodingError (or, where the decoder can fill in
// what is missing, an image), never a crash. The functions keep no state; call them from any
// thread.

// The header alone. Throws MediaDecodingError (unsupportedFormat, invalidData).
ImageHeader readImageHeader(std::span<const std::uint8_t> bytes);

// The decoded picture, placed at (0, 0) with its displayed size. Throws MediaDecodingError and
// the allocator's MemoryLimitError.
Image decodeImage(std::span<const std::uint8_t> bytes);
// The same for a file; an unreadable file gives MediaDecodingError (unreadableFile).
Image decodeImageFile(const std::filesystem::path& path);

}  // namespace korvel::media
