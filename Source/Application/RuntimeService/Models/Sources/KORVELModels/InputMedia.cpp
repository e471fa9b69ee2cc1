/*
 * Turns each of the three forms an input image can take into a `media::Image`, sending paths to
 * the file decoder and both arrays and decoded pixels through `media::imageFromArray`.
 */
#include "KORVELModels/InputMedia.h"

#include "KORVELMediaDecoding/ImageArrays.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/MediaBounds.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

media::Image mediaImage(const InputImage& image) {
    if (const auto* path = std::get_if<std::filesystem::path>(&image)) return media::decodeImageFile(*path);
    if (const auto* array = std::get_if<mx::Array>(&image)) return media::imageFromArray(*array);
    const DecodedImage& decoded = std::get<DecodedImage>(image);
    // Bounded first, so that the size product below cannot overflow.
    media::requireImageSizeWithinBounds(decoded.width, decoded.height);
    // The channel test comes first, so the product has a factor of 3 or 4. A 2 × 2 picture with 4
    // channels must bring 16 elements; 15 or 17 throw.
    if ((decoded.channels != 3 && decoded.channels != 4) ||
        decoded.pixels.size() != static_cast<std::size_t>(decoded.width * decoded.height * decoded.channels)) {
        throw ModelError("A decoded image needs 3 or 4 channels and exactly width × height pixels.");
    }
    return media::imageFromArray(mx::Array(decoded.pixels, {decoded.height, decoded.width, decoded.channels}));
}

}  // namespace korvel::models
