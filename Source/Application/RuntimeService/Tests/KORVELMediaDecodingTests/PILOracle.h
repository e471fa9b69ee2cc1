#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KORVELMediaFixtures/MediaFixtures.h"

// The Python imaging library (python3-pil, run by the system's python3) as the reference the
// decoders and the resampler are compared with.
namespace korvel::media::test {

struct OraclePicture {
    int width = 0;
    int height = 0;
    Bytes pixels;       // RGBA for decoding, RGB for resizing
    std::string error;  // set when the reference failed
};

// Each file decoded to RGBA (its first frame), upright by EXIF orientation when `transpose`.
std::vector<OraclePicture> referenceDecode(const std::vector<Bytes>& files, bool transpose = false);

struct ResizeCase {
    int width = 0;
    int height = 0;
    Bytes rgb;
    int toWidth = 0;
    int toHeight = 0;
};
// Each RGB picture resized with the BICUBIC filter.
std::vector<OraclePicture> referenceResize(const std::vector<ResizeCase>& cases);

}  // namespace korvel::media::test
