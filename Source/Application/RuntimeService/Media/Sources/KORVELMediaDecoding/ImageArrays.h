#pragma once

#include "KORVELArray/Array.h"
#include "KORVELMediaDecoding/Image.h"

namespace korvel::media {

// Conversions between images and the arrays the model processors compute with. Both throw
// MediaDecodingError (invalidOperation for a shape they do not take, tooLarge beyond the image
// bounds) and the allocator's MemoryLimitError. Any thread.

// The image's pixels as uint8 [H, W, 3], row 0 the top; alpha is dropped.
mx::Array rgbArray(const Image& image);

// An image from pixel values laid out [H, W, 3 or 4] or planar [3 or 4, H, W] (when both readings
// fit, the first). uint8 values are taken as they are; other types are rounded to the nearest
// integer and clamped to 0…255, and float values are first multiplied by 255 when the largest
// of them is at most 1. Three channels give opaque pixels.
Image imageFromArray(const mx::Array& array);

}  // namespace korvel::media
