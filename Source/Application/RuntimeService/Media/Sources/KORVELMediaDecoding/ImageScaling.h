#pragma once

#include <cstdint>

#include "KORVELArray/Array.h"

namespace korvel::media {

// Resizes uint8 RGBA pixels [H, W, 4] (row 0 the top, any layout) to height × width with the
// antialiased bicubic of Image::resized, bit for bit, spread over the array library's threads in
// bands of output rows: for large pictures that must not wait on one core. Throws
// MediaDecodingError (invalidOperation for another shape or type or a size below 1) and the
// allocator's MemoryLimitError. No state; any thread.
mx::Array scaledPixels(const mx::Array& rgba, std::int64_t width, std::int64_t height);

}  // namespace korvel::media
