#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "KORVELMediaDecoding/Image.h"
#include "KORVELMediaDecoding/MediaBounds.h"

namespace korvel::media {

// HEIC only ever comes from readThumbnailHeader (ImageThumbnail.h); everything else reads PNG,
// JPEG and WebP.
enum class ImageFormat { png, jpeg, webp, heic };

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
    // The pictures the file holds: an animation's frame count as its header declares it
    // (an animated PNG's control chunk, the frames of an animated WebP; 0 when a damaged WebP
    // animation cannot be counted), otherwise 1.
    std::int64_t frameCount = 1;
    // The file stores transparency: a PNG with an alpha channel (colour type 4 or 6) or a tRNS
    // chunk, a WebP with its alpha flag. Never a JPEG.
    bool hasAlpha = false;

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

// The largest factor (1, 2, 4 or 8) by which a picture can shrink while it is decoded and still
// cover width × height displayed pixels. Only a JPEG shrinks, straight from its DCT blocks, so no
// full-size bitmap is made for a small target; other formats always give 1.
int coveringReduction(const ImageHeader& header, std::int64_t width, std::int64_t height);
// A side of `stored` pixels decoded at `reduction`: ⌈stored / reduction⌉.
std::int64_t reducedSide(std::int64_t stored, int reduction);
// The picture decoded at `reduction` (1, 2, 4 or 8; anything but 1 only for a JPEG, otherwise
// MediaDecodingError invalidOperation): displayed size reducedSide of each displayed side. The
// stored size must lie within `bounds` (MediaBounds.h's by default).
Image decodeImage(std::span<const std::uint8_t> bytes, int reduction, const ImageBounds& bounds = {});
// The same for a file; an unreadable file gives MediaDecodingError (unreadableFile).
Image decodeImageFile(const std::filesystem::path& path);

}  // namespace korvel::media
