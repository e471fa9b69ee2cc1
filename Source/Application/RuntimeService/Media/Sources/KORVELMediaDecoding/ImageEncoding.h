#pragma once

#include <cstdint>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELMediaDecoding/MediaBounds.h"

namespace korvel::media {

// Encodes pixels for files other programs read: PNG (lossless, RGBA 8-bit) and baseline JPEG
// (RGB, 4:2:0 as libjpeg's defaults choose; alpha is dropped). Both take uint8 [H, W, 3] or
// [H, W, 4] pixels, row 0 the top, any layout. Throw MediaDecodingError (invalidOperation for
// another shape or type, invalidData when the encoder fails) and the allocator's
// MemoryLimitError. The picture must lie within `bounds`. No state; any thread.
std::vector<std::uint8_t> encodePNG(const mx::Array& pixels, const ImageBounds& bounds = {});
// `quality` 1…100.
std::vector<std::uint8_t> encodeJPEG(const mx::Array& pixels, int quality, const ImageBounds& bounds = {});

}  // namespace korvel::media
