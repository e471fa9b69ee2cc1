/*
 * Copies a rectangle out of a sprite image row by row into a new, tightly packed one, after
 * checking the rectangle against the image and the image's figures against its byte count.
 */
#include "Companion/CompanionSpriteCrop.h"

#include <algorithm>

namespace korvel {

std::shared_ptr<const CompanionSpriteImage> companionSpriteCrop(const CompanionSpriteImage& image, std::int64_t x, std::int64_t y,
                                                                std::int64_t width, std::int64_t height) {
    // Subtracts instead of adding, as `x + width` could overflow for a huge `x`. In an image 100
    // wide, a cut 10 wide may start at 90 but not at 91; a cut wider than the image gives a
    // negative limit.
    if (width <= 0 || height <= 0 || x < 0 || y < 0 || x > image.width - width || y > image.height - height) return nullptr;
    // The last row needs no padding after it: 10 × 3 pixels with rows 48 bytes apart need 48 × 2 +
    // 40 = 136 bytes, not 144.
    if (image.width <= 0 || image.height <= 0 || image.bytesPerRow < 4 * image.width ||
        static_cast<std::uint64_t>(image.bytesPerRow) * static_cast<std::uint64_t>(image.height - 1) + 4 * static_cast<std::uint64_t>(image.width) >
            image.pixels.size()) {
        return nullptr;
    }
    auto cut = std::make_shared<CompanionSpriteImage>();
    cut->width = width;
    cut->height = height;
    cut->bytesPerRow = 4 * width;
    cut->pixels.resize(static_cast<std::size_t>(4 * width * height));
    for (std::int64_t row = 0; row < height; ++row) {
        const auto from = image.pixels.begin() + static_cast<std::ptrdiff_t>((y + row) * image.bytesPerRow + 4 * x);
        std::copy(from, from + 4 * width, cut->pixels.begin() + static_cast<std::ptrdiff_t>(row * cut->bytesPerRow));
    }
    return cut;
}

}  // namespace korvel
