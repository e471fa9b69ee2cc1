// The image half of the provider image payload: one still picture decoded, scaled and re-encoded.
#include <algorithm>

#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/ImageEncoding.h"
#include "KORVELMediaDecoding/ImageScaling.h"
#include "KORVELMediaDecoding/ImageThumbnail.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderImagePayload.h"

namespace korvel {

namespace {

constexpr const char* notStill =
    "The image is not a supported still image, exceeds the 64-megapixel decode limit, or its dimensions do not match its frozen "
    "reference. Animated/multiple-frame images must be exported as a still image.";
constexpr const char* undecodable = "The image could not be decoded for the provider request.";
constexpr const char* unencodable = "The image could not be encoded for the provider request.";
constexpr const char* encodedTooLarge = "The normalized image exceeds the 20 MiB transport limit. Export a smaller image and reattach it.";

void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

}  // namespace

// Works from the header first, so that an animated, oversized or mismatched picture is refused
// before any pixels are decoded. The result is re-encoded even when its size already fits, so the
// sent bytes normally differ from the file's.
ProviderImagePayload ProviderImagePayload::normalized(const std::vector<std::uint8_t>& bytes, const RuntimeMediaReference& reference,
                                                      const std::string& displayName, const std::stop_token& token) {
    throwIfCancelled(token);
    media::ImageHeader header;
    try {
        header = media::readImageHeader(bytes);
    } catch (const std::exception&) {
        throw ProviderClientError::invalid(notStill);
    }
    const std::int64_t width = header.storedWidth;
    const std::int64_t height = header.storedHeight;
    const bool oneImage = !header.animated && header.frameCount == 1;
    // Dividing instead of multiplying avoids overflow, and height is known to be at least 1 by
    // then. With a limit of 100 pixels and a height of 30 the quotient is 3: a width of 3 passes,
    // 4 does not.
    const bool withinBounds = width >= 1 && height >= 1 && width <= maximumDecodedSide && height <= maximumDecodedSide &&
                              width <= maximumDecodedPixels / height;
    // The reference is compared with the stored dimensions, before orientation. A picture stored
    // as 4000 by 3000 but shown upright as 3000 by 4000 must have 4000 by 3000 in its reference.
    const bool matchesReference = reference.metadata.pixelWidth == width && reference.metadata.pixelHeight == height;
    if (!oneImage || !withinBounds || !matchesReference) throw ProviderClientError::invalid(notStill);

    // The picture as shown (orientation applied), its longer side brought to at most 4096.
    const std::int64_t shownWidth = header.width();
    const std::int64_t shownHeight = header.height();
    const std::int64_t longer = std::max(shownWidth, shownHeight);
    const media::ThumbnailSize target = media::fittedThumbnailSize(shownWidth, shownHeight, maximumSentSide);
    const std::int64_t targetWidth = target.width;
    const std::int64_t targetHeight = target.height;

    mx::Array thumbnail;
    try {
        const media::ImageBounds bounds{maximumDecodedSide, maximumDecodedPixels};
        // The reduction is worked out from the header before decoding, and scaledPixels then
        // brings the decoded picture to the exact target size.
        const int reduction = media::coveringReduction(header, targetWidth, targetHeight);
        // The full picture lives only inside this scope; what leaves it is the thumbnail.
        mx::Array decoded = media::decodeImage(bytes, reduction, bounds).pixels();
        thumbnail = media::scaledPixels(decoded, targetWidth, targetHeight);
    } catch (const CancellationError&) {
        // Passed on unchanged, so the handler below cannot report a cancellation as an undecodable
        // image.
        throw;
    } catch (const std::exception&) {
        throw ProviderClientError::invalid(undecodable);
    }
    // Decoding and scaling are not given the token, so a stop requested meanwhile takes effect
    // here.
    throwIfCancelled(token);

    // This one flag picks both the encoder and the media type set below, which must agree. PNG is
    // used where there is transparency, since JPEG cannot hold it.
    const bool alpha = header.hasAlpha;
    std::vector<std::uint8_t> encoded;
    try {
        encoded = alpha ? media::encodePNG(thumbnail) : media::encodeJPEG(thumbnail, jpegQuality);
    } catch (const std::exception&) {
        throw ProviderClientError::invalid(unencodable);
    }
    thumbnail = mx::Array();
    // Re-encoding can produce more bytes than the file had, so the earlier limit on the
    // reference's byteCount does not cover this.
    if (encoded.empty() || encoded.size() > maximumImageBytes) throw ProviderClientError::invalid(encodedTooLarge);
    throwIfCancelled(token);

    ProviderImagePayload payload;
    payload.attachmentID = reference.attachmentID;
    payload.displayName = displayName;
    payload.originalSHA256 = reference.sha256;
    SHA256 hash;
    // The hash must be taken before encoded is moved into the payload. It identifies the bytes to
    // be sent, while originalSHA256 identifies the managed file.
    hash.update(encoded.data(), encoded.size());
    payload.encodedSHA256 = hash.finalizeHex();
    payload.mediaType = alpha ? "image/png" : "image/jpeg";
    payload.bytes = std::move(encoded);
    payload.pixelWidth = targetWidth;
    payload.pixelHeight = targetHeight;
    // A longer side of exactly maximumSentSide does not count as resized; one pixel more does.
    payload.wasResized = longer > maximumSentSide;
    return payload;
}

}  // namespace korvel
