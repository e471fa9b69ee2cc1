#include "KORVELMediaDecoding/MediaBounds.h"

#include <string>

#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media {

void requireImageSizeWithinBounds(std::int64_t width, std::int64_t height) {
    const std::string size = std::to_string(width) + " × " + std::to_string(height) + " pixels";
    if (width < 1 || height < 1) {
        throw MediaDecodingError(MediaDecodingError::Kind::invalidData, "the picture is " + size);
    }
    if (width > maximumImageSide || height > maximumImageSide || width * height > maximumImagePixels) {
        throw MediaDecodingError(MediaDecodingError::Kind::tooLarge,
                                 "it is " + size + ", and pictures are limited to 16,384 pixels a side and 67,108,864 pixels");
    }
}

}  // namespace korvel::media
