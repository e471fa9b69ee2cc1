#pragma once

#include <cstdint>
#include <memory>

#include "Companion/CompanionSpriteImage.h"

namespace korvel {

// The `width` × `height` pixels of `image` whose top-left is (`x`, `y`) (rows from the top), as
// a new image; null when that rectangle is empty or not wholly inside the image, or when the
// image's figures do not describe its bytes.
std::shared_ptr<const CompanionSpriteImage> companionSpriteCrop(const CompanionSpriteImage& image, std::int64_t x, std::int64_t y,
                                                                std::int64_t width, std::int64_t height);

}  // namespace korvel
