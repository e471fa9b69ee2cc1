#include "KORVELMediaDecoding/ImageScaling.h"

#include <vector>

#include "KORVELArray/Movement.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELMediaDecoding/BicubicResampling.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media {

namespace {

// Output rows a thread takes at a time: a band rereads the few source rows its neighbours share,
// so bands much smaller than this cost more than they gain.
constexpr std::int64_t bandRows = 64;

}  // namespace

mx::Array scaledPixels(const mx::Array& rgba, std::int64_t width, std::int64_t height) {
    if (rgba.ndim() != 3 || rgba.dtype() != mx::uint8 || rgba.shape(2) != 4) {
        throw MediaDecodingError(MediaDecodingError::Kind::invalidOperation, "scaling takes uint8 pixels [H, W, 4]");
    }
    const std::int64_t sourceWidth = rgba.shape(1);
    const std::int64_t sourceHeight = rgba.shape(0);
    if (width < 1 || height < 1 || sourceWidth < 1 || sourceHeight < 1) {
        throw MediaDecodingError(MediaDecodingError::Kind::invalidOperation, "scaling needs sides of at least one pixel");
    }
    const mx::Array source = rgba.isContiguous() ? rgba : mx::contiguous(rgba);
    if (width == sourceWidth && height == sourceHeight) return source;

    const std::uint8_t* pixels = source.data<std::uint8_t>();
    const std::int64_t stride = sourceWidth * 4;
    // Translucent pictures are premultiplied once here instead of once per band.
    std::vector<std::uint8_t> premultiplied;
    if (detail::hasTranslucency(pixels, sourceWidth, sourceHeight, stride)) {
        premultiplied = detail::premultipliedRGBA(pixels, sourceWidth, sourceHeight, stride);
        pixels = premultiplied.data();
    }
    mx::Array out = mx::Array::empty({height, width, 4}, mx::uint8);
    auto* destination = static_cast<std::uint8_t*>(out.mutable_data());
    const std::int64_t rowBytes = width * 4;
    mx::ThreadPool::shared().parallelForChunks(height, bandRows, [&](std::int64_t first, std::int64_t last) {
        const detail::PixelWindow window{0, first, width, last - first};
        detail::resamplePreparedBicubic(pixels, sourceWidth, sourceHeight, stride, width, height, window, destination + first * rowBytes,
                                        rowBytes, !premultiplied.empty());
    });
    return out;
}

}  // namespace korvel::media
