#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "KORVELMediaDecoding/ImageDecoding.h"

// One reader per file format behind decodeImage. Each `decode…` is handed the header its
// `read…Header` returned, already checked against the bounds.
namespace korvel::media::detail {

ImageHeader readPNGHeader(std::span<const std::uint8_t> bytes);
Image decodePNG(std::span<const std::uint8_t> bytes, const ImageHeader& header, const ImageBounds& bounds = {});

ImageHeader readJPEGHeader(std::span<const std::uint8_t> bytes);
Image decodeJPEG(std::span<const std::uint8_t> bytes, const ImageHeader& header, int reduction = 1);

ImageHeader readWebPHeader(std::span<const std::uint8_t> bytes);
Image decodeWebP(std::span<const std::uint8_t> bytes, const ImageHeader& header);

// Thumbnail readers: the stored picture shrunk to width × height stored pixels (orientation not
// yet applied), without holding the whole picture where the format allows.
// A non-interlaced PNG, row by row (an interlaced one is invalidOperation).
bool isInterlacedPNG(std::span<const std::uint8_t> bytes);
mx::Array reducedPNG(std::span<const std::uint8_t> bytes, const ImageHeader& header, const ImageBounds& bounds, std::int64_t width,
                     std::int64_t height, const std::stop_token& stopToken);
// A JPEG at the smallest DCT scale covering the size, row by row, libjpeg's whole-picture buffers
// bounded by `maximumDecoderBytes`.
mx::Array reducedJPEG(std::span<const std::uint8_t> bytes, const ImageHeader& header, std::int64_t width, std::int64_t height,
                      std::uint64_t maximumDecoderBytes, const std::stop_token& stopToken);
// A still WebP decoded straight to the size.
mx::Array scaledWebP(std::span<const std::uint8_t> bytes, const ImageHeader& header, std::int64_t width, std::int64_t height);
// What libwebp holds beyond a few rows while decoding the picture.
std::uint64_t webPDecoderBytes(std::span<const std::uint8_t> bytes, const ImageHeader& header);

// HEIC: an ISO media file whose main brand is an HEVC still image. The header's size is the
// displayed one (rotation and mirroring applied by libheif), which decodes the image whole.
bool isHEIC(std::span<const std::uint8_t> bytes);
ImageHeader readHEICHeader(std::span<const std::uint8_t> bytes);
mx::Array reducedHEIC(std::span<const std::uint8_t> bytes, const ImageHeader& header, std::int64_t width, std::int64_t height,
                      const std::stop_token& stopToken);

}  // namespace korvel::media::detail
