#pragma once

#include <cstdint>
#include <span>

namespace korvel::media::detail {

// The orientation (tag 0x0112 of the first image directory) in the payload of a JPEG APP1
// segment that begins with "Exif\0\0", or 1 when the payload is not EXIF, is damaged or holds no
// valid orientation. Reads only inside `payload`.
int exifOrientation(std::span<const std::uint8_t> payload);

}  // namespace korvel::media::detail
