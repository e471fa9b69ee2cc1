/*
 * Makes an upright RGBA thumbnail from encoded bytes. decodeThumbnail fits the displayed size,
 * swaps the sides back for pictures stored a quarter turn away, lets one route per format produce
 * pixels in stored orientation, and turns them last. Routes that may need much memory are measured
 * against the caller's limits before decoding, except JPEG, whose reader receives the limit
 * itself.
 */
#include "KORVELMediaDecoding/ImageThumbnail.h"

#include <algorithm>

#include "KORVELMediaDecoding/AreaReduction.h"
#include "KORVELMediaDecoding/ImageFormatDecoders.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELMediaDecoding/PixelOrientation.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::media {

namespace {

using Kind = MediaDecodingError::Kind;

void requireDecoderBytes(std::uint64_t needed, const ThumbnailBounds& bounds) {
    if (needed > bounds.maximumDecoderBytes) {
        throw MediaDecodingError(Kind::tooLarge, "decoding it would take " + std::to_string(needed) + " bytes of working memory");
    }
}

// Pixels decoded whole, shrunk row by row.
mx::Array reducedPixels(const mx::Array& pixels, std::int64_t width, std::int64_t height, const std::stop_token& stopToken) {
    // The whole-picture decoders take no stop token, so a stop requested while they ran is noticed
    // here, before the reduction starts.
    checkCancellation(stopToken);
    detail::AreaReducer reducer(pixels.shape(1), pixels.shape(0), width, height);
    const auto* base = pixels.data<std::uint8_t>();
    for (std::int64_t y = 0; y < pixels.shape(0); ++y) reducer.addRow(base + y * pixels.shape(1) * 4);
    return reducer.finish();
}

}  // namespace

// The bound never enlarges a picture. At a maximum of 1600, 4000 × 3000 becomes 1600 × 1200, while
// 10000 × 1 would round to a height of 0 and is raised to 1.
ThumbnailSize fittedThumbnailSize(std::int64_t width, std::int64_t height, std::int64_t maximumSide) {
    const std::int64_t longer = std::max(width, height);
    if (longer <= maximumSide) return {width, height};
    // The shorter side scaled by maximumSide / longer, rounded half up.
    const auto scaled = [&](std::int64_t side) { return std::max<std::int64_t>(1, (2 * side * maximumSide + longer) / (2 * longer)); };
    return width >= height ? ThumbnailSize{maximumSide, scaled(height)} : ThumbnailSize{scaled(width), maximumSide};
}

ImageHeader readThumbnailHeader(std::span<const std::uint8_t> bytes) {
    // HEIC is tested first because readImageHeader refuses it as unsupported.
    if (detail::isHEIC(bytes)) return detail::readHEICHeader(bytes);
    return readImageHeader(bytes);
}

mx::Array decodeThumbnail(std::span<const std::uint8_t> bytes, const ImageHeader& header, const ThumbnailBounds& bounds,
                          const std::stop_token& stopToken) {
    requireImageSizeWithinBounds(header.storedWidth, header.storedHeight, bounds.source);
    const ThumbnailSize shown = fittedThumbnailSize(header.width(), header.height(), bounds.maximumSide);
    // The thumbnail in the stored orientation, turned upright at the end.
    const bool turned = header.orientation >= 5;
    // A 4000 × 3000 picture with orientation 6 is shown as 3000 × 4000 and fits 1600 as 1200 ×
    // 1600, so the stored pixels are reduced to 1600 × 1200.
    const std::int64_t width = turned ? shown.height : shown.width;
    const std::int64_t height = turned ? shown.width : shown.height;
    const auto pixels = static_cast<std::uint64_t>(header.storedWidth) * static_cast<std::uint64_t>(header.storedHeight);
    mx::Array stored;
    switch (header.format) {
    case ImageFormat::png:
        if (detail::isInterlacedPNG(bytes)) {
            // Interlacing spreads a row over several passes, so the whole RGBA picture is held. At
            // 4000 × 3000 that is 48,000,000 bytes, above the default limit, and it is refused.
            requireDecoderBytes(pixels * 4, bounds);
            stored = reducedPixels(detail::decodePNG(bytes, header, bounds.source).pixels(), width, height, stopToken);
        } else {
            stored = detail::reducedPNG(bytes, header, bounds.source, width, height, stopToken);
        }
        break;
    case ImageFormat::jpeg:
        stored = detail::reducedJPEG(bytes, header, width, height, bounds.maximumDecoderBytes, stopToken);
        break;
    case ImageFormat::webp:
        requireDecoderBytes(detail::webPDecoderBytes(bytes, header), bounds);
        // An animation has its frame decoded at full size and then reduced; only a still picture
        // can use the scaling decoder.
        stored = header.animated ? reducedPixels(detail::decodeWebP(bytes, header).pixels(), width, height, stopToken)
                                 : detail::scaledWebP(bytes, header, width, height);
        break;
    case ImageFormat::heic:
        // This limit counts pixels, not bytes, and is inclusive: 4096 × 4096 is exactly the
        // default and passes.
        if (header.storedWidth * header.storedHeight > bounds.maximumWholeHEICPixels) {
            throw MediaDecodingError(Kind::tooLarge, "a HEIC picture is decoded whole, and is limited to " +
                                                         std::to_string(bounds.maximumWholeHEICPixels) + " pixels");
        }
        stored = detail::reducedHEIC(bytes, header, width, height, stopToken);
        break;
    }
    // Catches a stop requested during a route that takes no token, such as scaledWebP, before the
    // pixels are turned.
    checkCancellation(stopToken);
    return detail::orientedPixels(stored, header.orientation);
}

}  // namespace korvel::media
