#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "KORVELArray/Array.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/MediaBounds.h"

namespace korvel::media {

// What a thumbnail may cost, chosen by the caller.
struct ThumbnailBounds {
    // The stored picture, measured from its header before anything is decoded.
    ImageBounds source;
    // The longer side of the thumbnail; smaller pictures keep their size.
    std::int64_t maximumSide = 1'600;
    // Working memory of the formats that must hold more than a few rows: libjpeg's coefficient
    // buffer of a progressive JPEG, a lossless or translucent or animated WebP, an interlaced PNG.
    // A picture needing more is refused (tooLarge).
    std::uint64_t maximumDecoderBytes = 41'943'040;
    // HEIC is decoded whole, as RGBA, whatever it costs: up to this many pixels.
    std::int64_t maximumWholeHEICPixels = 16'777'216;
};

// The size of a width × height picture with its longer side brought down to `maximumSide`, the
// aspect kept (the shorter side rounded, at least 1). Pictures within the bound keep their size.
struct ThumbnailSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const ThumbnailSize&, const ThumbnailSize&) = default;
};
ThumbnailSize fittedThumbnailSize(std::int64_t width, std::int64_t height, std::int64_t maximumSide);

// The header of a PNG, JPEG, WebP or HEIC file. For HEIC the size is the displayed one (its
// rotation and mirroring already applied) and the orientation 1. Throws MediaDecodingError
// (unsupportedFormat, invalidData).
ImageHeader readThumbnailHeader(std::span<const std::uint8_t> bytes);

// The picture shrunk to fittedThumbnailSize of its displayed size, orientation applied: uint8
// RGBA [H, W, 4], row 0 the top. The full-size picture is never held (but for HEIC): PNG rows are
// read one at a time into an area-averaging reducer, JPEG is decoded at the smallest DCT scale
// that still covers the thumbnail and then reduced row by row, WebP is decoded straight to the
// thumbnail's size. `header` is what readThumbnailHeader gave for the same bytes; the size is
// checked against `bounds` first (tooLarge). Throws MediaDecodingError, the allocator's
// MemoryLimitError, and CancellationError when `stopToken` is stopped between rows. No state;
// any thread.
mx::Array decodeThumbnail(std::span<const std::uint8_t> bytes, const ImageHeader& header, const ThumbnailBounds& bounds,
                          const std::stop_token& stopToken = {});

}  // namespace korvel::media
