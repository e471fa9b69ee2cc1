#pragma once

#include <cstdint>
#include <span>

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

}  // namespace korvel::media::detail
