/*
 * Views the text as unsigned bytes without copying it and has the media library read the header. A
 * `MediaDecodingError` becomes an empty result, while exceptions of other types pass on to the
 * caller.
 */
#include "Attachments/AttachmentImageFacts.h"

#include <cstdint>
#include <span>

#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel {

std::optional<ImageFacts> readImageFacts(std::string_view bytes) {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    try {
        const media::ImageHeader header = media::readImageHeader(data);
        if (header.frameCount < 1) return std::nullopt;
        return ImageFacts{header.storedWidth, header.storedHeight};
    } catch (const media::MediaDecodingError&) {
        return std::nullopt;
    }
}

}  // namespace korvel
