#pragma once

#include "KORVELMediaDecoding/Image.h"
#include "KORVELModels/Media.h"

namespace korvel::models {

// An input image as a picture of the media library: a file decoded (PNG, JPEG, WebP, within the
// library's bounds), decoded pixels taken as they are (3 or 4 channels), or an array read as
// `media::imageFromArray` reads it. Throws the media library's errors (its bounds apply to
// decoded pixels too) and ModelError for decoded pixels whose buffer does not hold exactly
// width × height pixels. Any thread.
media::Image mediaImage(const InputImage& image);

}  // namespace korvel::models
