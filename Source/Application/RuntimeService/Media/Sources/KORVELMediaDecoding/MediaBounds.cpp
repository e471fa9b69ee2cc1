/*
 * Refuses a picture size with a side below 1 or over the given bounds by throwing
 * MediaDecodingError with the size in its detail. The test for sides below 1 comes first because
 * the pixel test divides by the height.
 */
#include "KORVELMediaDecoding/MediaBounds.h"

#include <string>

#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media {

namespace {

// 16384 → "16,384".
std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value);
    // Works from the right, so an inserted comma never shifts the positions still to come:
    // 67108864 gets one at 5, then at 2.
    for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

}  // namespace

void requireImageSizeWithinBounds(std::int64_t width, std::int64_t height, const ImageBounds& bounds) {
    const std::string size = std::to_string(width) + " × " + std::to_string(height) + " pixels";
    if (width < 1 || height < 1) {
        throw MediaDecodingError(MediaDecodingError::Kind::invalidData, "the picture is " + size);
    }
    // Both sides are at most the side bound before they are multiplied, so the product cannot wrap.
    if (width > bounds.maximumSide || height > bounds.maximumSide || width > bounds.maximumPixels / height) {
        // With the default bounds, a height of 16,384 leaves 67,108,864 / 16,384 = 4,096 for the
        // width, so 4,097 ends here.
        throw MediaDecodingError(MediaDecodingError::Kind::tooLarge, "it is " + size + ", and pictures are limited to " +
                                                                         grouped(bounds.maximumSide) + " pixels a side and " +
                                                                         grouped(bounds.maximumPixels) + " pixels");
    }
}

}  // namespace korvel::media
