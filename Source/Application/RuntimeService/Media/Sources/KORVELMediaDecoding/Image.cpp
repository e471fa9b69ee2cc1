/*
 * Keeps an image as a stack of placed layers and turns the stack into pixels on request. Moving,
 * scaling, cropping and compositing only copy the layer list and edit placements and clips; the
 * pixel work waits for render, which clears a canvas and has drawLayer blend the layers over it
 * from the bottom up. Plane coordinates grow upwards from the bottom-left while pixel rows run
 * downwards, and drawLayer converts between the two. A single unscaled, uncropped bitmap at whole
 * coordinates skips rendering altogether.
 */
#include "KORVELMediaDecoding/Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "KORVELArray/Creation.h"
#include "KORVELArray/Movement.h"
#include "KORVELMediaDecoding/BicubicResampling.h"
#include "KORVELMediaDecoding/MediaBounds.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media {

namespace {

using Kind = MediaDecodingError::Kind;

// Whole pixel coordinates stay far inside int64 even for the huge edges of an infinite clip.
constexpr double coordinateLimit = 4.0e15;

// Halves go up on both sides of zero: 2.5 gives 3 and −2.5 gives −2, so a shared edge rounds alike
// for both neighbours. The clamp comes first because casting an infinite or huge double to int64
// is undefined.
std::int64_t nearestEdge(double value) {
    return static_cast<std::int64_t>(std::floor(std::clamp(value, -coordinateLimit, coordinateLimit) + 0.5));
}

// Extents built from fractional steps (1024 / 7 …) miss whole numbers by rounding noise; rendering
// one pixel more for that noise would leave a transparent seam.
constexpr double edgeTolerance = 1e-6;

std::uint8_t colorByte(double component) {
    // Written as a negated comparison so that NaN also ends up as 0. Inside the range 0.5 becomes
    // 127.5 and rounds to 128.
    if (!(component > 0)) return 0;
    if (component >= 1) return 255;
    return static_cast<std::uint8_t>(std::lround(component * 255));
}

// Source-over with straight alpha, `count` pixels.
void blendRow(std::uint8_t* destination, const std::uint8_t* source, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint8_t* s = source + i * 4;
        std::uint8_t* d = destination + i * 4;
        const unsigned sa = s[3];
        // The general formula would give the same bytes for an opaque source; copying merely saves
        // the divisions.
        if (sa == 255) {
            std::memcpy(d, s, 4);
            continue;
        }
        if (sa == 0) continue;
        const unsigned da = d[3];
        // Integer arithmetic throughout. Source 200 at alpha 128 over an opaque 100: outAlpha is
        // 128 × 255 + 255 × 127 = 65,025, the colour is (6,528,000 + 3,238,500 + 32,512) / 65,025
        // = 150, and the stored alpha is 255. Adding half the divisor rounds to nearest, and the
        // largest sum, about 16.6 million, fits easily in 32 bits.
        const unsigned outAlpha = sa * 255 + da * (255 - sa);  // alpha × 255
        if (outAlpha == 0) continue;
        for (int c = 0; c < 3; ++c) {
            d[c] = static_cast<std::uint8_t>((s[c] * sa * 255 + d[c] * da * (255 - sa) + outAlpha / 2) / outAlpha);
        }
        d[3] = static_cast<std::uint8_t>((outAlpha + 127) / 255);
    }
}

void requireFinite(double value, const char* what) {
    if (!std::isfinite(value)) throw MediaDecodingError(Kind::invalidOperation, std::string(what) + " is not a finite number");
}

// An infinite rectangle comes back unchanged, so a layer that was never cropped stays uncropped.
Rect movedRect(const Rect& rect, double dx, double dy) {
    if (rect.isInfinite()) return rect;
    return {rect.x + dx, rect.y + dy, rect.width, rect.height};
}

Rect scaledRect(const Rect& rect, double factor) {
    if (rect.isInfinite()) return rect;
    return {rect.x * factor, rect.y * factor, rect.width * factor, rect.height * factor};
}

}  // namespace

Rect Image::Layer::placed() const {
    // A colour has no size of its own; visible() then leaves its clip as the only bound.
    if (!pixels.valid()) return Rect::infinite();
    return {dx, dy, static_cast<double>(pixels.shape(1)) * scale, static_cast<double>(pixels.shape(0)) * scale};
}

Image Image::fromPixels(mx::Array rgba) {
    if (!rgba.valid() || rgba.dtype() != mx::uint8 || rgba.ndim() != 3 || rgba.shape(2) != 4 || rgba.shape(0) < 1 ||
        rgba.shape(1) < 1) {
        throw MediaDecodingError(Kind::invalidOperation, "pixels must be a uint8 array of shape [H, W, 4] with H and W at least 1");
    }
    Layer layer;
    // drawLayer and resized walk the buffer as packed rows of width × 4 bytes, so a strided view
    // has to be packed here. An array that is already contiguous is shared.
    layer.pixels = rgba.isContiguous() ? std::move(rgba) : mx::contiguous(rgba);
    Image image;
    image.layers_.push_back(std::move(layer));
    return image;
}

Image Image::solidColor(const Color& color) {
    Layer layer;
    layer.color = {colorByte(color.red), colorByte(color.green), colorByte(color.blue), colorByte(color.alpha)};
    Image image;
    image.layers_.push_back(layer);
    return image;
}

Rect Image::extent() const {
    Rect result;
    // This is a bounding box: a gap between two separate layers counts as covered and renders as
    // transparent pixels.
    for (const Layer& layer : layers_) result = result.united(layer.visible());
    return result;
}

Image Image::translated(double dx, double dy) const {
    requireFinite(dx, "the horizontal translation");
    requireFinite(dy, "the vertical translation");
    Image result = *this;
    for (Layer& layer : result.layers_) {
        // A colour looks the same wherever it is placed, so only its clip moves.
        if (layer.pixels.valid()) {
            layer.dx += dx;
            layer.dy += dy;
        }
        layer.clip = movedRect(layer.clip, dx, dy);
    }
    return result;
}

Image Image::scaled(double factor) const {
    if (!std::isfinite(factor) || !(factor > 0)) {
        throw MediaDecodingError(Kind::invalidOperation, "a scale factor must be a positive finite number");
    }
    Image result = *this;
    for (Layer& layer : result.layers_) {
        if (layer.pixels.valid()) {
            // The offsets scale too, because (p × scale + dx) × factor = p × (scale × factor) + dx
            // × factor. With scale 2, dx 10 and factor 0.5, column 4 moves from 18 to 9, and the
            // new values 1 and 5 give 4 × 1 + 5 = 9.
            layer.scale *= factor;
            layer.dx *= factor;
            layer.dy *= factor;
        }
        layer.clip = scaledRect(layer.clip, factor);
    }
    return result;
}

Image Image::composited(const Image& background) const {
    Image result = background;
    // Later layers are drawn on top, so this image's layers must follow those of the background.
    result.layers_.insert(result.layers_.end(), layers_.begin(), layers_.end());
    return result;
}

Image Image::cropped(const Rect& rect) const {
    Image result;
    for (Layer layer : layers_) {
        // Intersecting with the existing clip means that repeated crops can only shrink what is
        // seen. The pixels themselves stay whole and shared.
        layer.clip = layer.clip.intersection(rect);
        if (!layer.visible().isEmpty()) result.layers_.push_back(std::move(layer));
    }
    return result;
}

bool Image::isPlainPixels() const {
    if (layers_.size() != 1) return false;
    const Layer& layer = layers_.front();
    // A whole-number offset is allowed because it changes where the bitmap lies but not its bytes;
    // the array returned by pixels() carries no position.
    if (!layer.pixels.valid() || layer.scale != 1 || layer.dx != std::floor(layer.dx) || layer.dy != std::floor(layer.dy)) {
        return false;
    }
    // Equality means that the clip cuts nothing off.
    return layer.visible() == layer.placed();
}

mx::Array Image::render(const Rect& bounds) const {
    if (bounds.isInfinite()) throw MediaDecodingError(Kind::invalidOperation, "an infinite image cannot be rendered");
    if (bounds.isEmpty() || !std::isfinite(bounds.x) || !std::isfinite(bounds.y)) {
        throw MediaDecodingError(Kind::invalidOperation, "an empty image cannot be rendered");
    }
    // The tolerance pulls each edge inwards before rounding outwards: a right edge of
    // 1024.0000000001 gives 1024, while 1024.3 still gives 1025.
    const double leftEdge = std::floor(bounds.x + edgeTolerance);
    const double bottomEdge = std::floor(bounds.y + edgeTolerance);
    const double rightEdge = std::ceil(bounds.maxX() - edgeTolerance);
    const double topEdge = std::ceil(bounds.maxY() - edgeTolerance);
    // Tested while still in floating point, since the casts below are defined only for values that
    // fit in int64.
    if (std::abs(leftEdge) > coordinateLimit || std::abs(bottomEdge) > coordinateLimit ||
        std::abs(rightEdge) > coordinateLimit || std::abs(topEdge) > coordinateLimit) {
        throw MediaDecodingError(Kind::tooLarge, "the rendered area lies too far from the origin");
    }
    const auto left = static_cast<std::int64_t>(leftEdge);
    const auto bottom = static_cast<std::int64_t>(bottomEdge);
    // Bounds thinner than the tolerance can round to nothing: from 5 to 5.0000001 both edges
    // become 5, and one pixel is rendered.
    const auto width = std::max<std::int64_t>(1, static_cast<std::int64_t>(rightEdge) - left);
    const auto height = std::max<std::int64_t>(1, static_cast<std::int64_t>(topEdge) - bottom);
    // Must come before the allocation, so that an oversized request never reserves a canvas.
    requireImageSizeWithinBounds(width, height);

    mx::Array canvas = mx::zeros({height, width, 4}, mx::uint8);
    auto* pixels = static_cast<std::uint8_t*>(canvas.mutable_data());
    for (const Layer& layer : layers_) drawLayer(layer, left, bottom, width, height, pixels);
    return canvas;
}

// Narrows the canvas rectangle by the layer's placement and then by its clip, all in whole plane
// coordinates, and blends what remains. `left` and `bottom` give the canvas's position in the
// plane, and `canvas` points at its top row.
void Image::drawLayer(const Layer& layer, std::int64_t left, std::int64_t bottom, std::int64_t width, std::int64_t height,
                      std::uint8_t* canvas) const {
    const std::int64_t top = bottom + height;
    std::int64_t x0 = left, x1 = left + width, y0 = bottom, y1 = top;
    std::int64_t layerLeft = 0, layerTop = 0, layerWidth = 0, layerHeight = 0;
    if (layer.pixels.valid()) {
        const double placedWidth = static_cast<double>(layer.pixels.shape(1)) * layer.scale;
        const double placedHeight = static_cast<double>(layer.pixels.shape(0)) * layer.scale;
        layerLeft = nearestEdge(layer.dx);
        const std::int64_t layerBottom = nearestEdge(layer.dy);
        // The size is the difference of the rounded edges, not the rounded size. A layer from 0.4
        // to 10.6 covers 0 to 11, and a neighbour starting at 10.6 begins at 11, leaving neither
        // gap nor overlap.
        layerWidth = nearestEdge(layer.dx + placedWidth) - layerLeft;
        layerTop = nearestEdge(layer.dy + placedHeight);
        layerHeight = layerTop - layerBottom;
        // A very small layer can vanish here: from 0.2 to 0.4 both edges round to 0.
        if (layerWidth <= 0 || layerHeight <= 0) return;
        if (layerWidth > std::numeric_limits<std::int32_t>::max() || layerHeight > std::numeric_limits<std::int32_t>::max()) {
            throw MediaDecodingError(Kind::tooLarge, "an image is scaled beyond 2,147,483,647 pixels a side");
        }
        x0 = std::max(x0, layerLeft);
        x1 = std::min(x1, layerLeft + layerWidth);
        y0 = std::max(y0, layerBottom);
        y1 = std::min(y1, layerTop);
    }
    if (!layer.clip.isInfinite()) {
        x0 = std::max(x0, nearestEdge(layer.clip.x));
        x1 = std::min(x1, nearestEdge(layer.clip.maxX()));
        y0 = std::max(y0, nearestEdge(layer.clip.y));
        y1 = std::min(y1, nearestEdge(layer.clip.maxY()));
    }
    if (x0 >= x1 || y0 >= y1) return;

    const std::int64_t columns = x1 - x0;
    const std::int64_t rows = y1 - y0;
    const std::int64_t canvasStride = width * 4;
    // Flips the vertical axis: with the canvas top at 100 and y1 at 80, drawing starts in row 20.
    std::uint8_t* target = canvas + (top - y1) * canvasStride + (x0 - left) * 4;

    if (!layer.pixels.valid()) {
        // Every row of a colour is the same, so one is built and blended repeatedly.
        std::vector<std::uint8_t> row(static_cast<std::size_t>(columns * 4));
        for (std::int64_t i = 0; i < columns; ++i) std::memcpy(&row[static_cast<std::size_t>(i * 4)], layer.color.data(), 4);
        for (std::int64_t r = 0; r < rows; ++r) blendRow(target + r * canvasStride, row.data(), columns);
        return;
    }

    const std::int64_t sourceWidth = layer.pixels.shape(1);
    const std::int64_t sourceHeight = layer.pixels.shape(0);
    const auto* source = layer.pixels.data<std::uint8_t>();
    // The window is counted in pixels of the scaled layer from its top-left corner: a layer top of
    // 90 with y1 at 80 skips its first 10 rows.
    const detail::PixelWindow window{x0 - layerLeft, layerTop - y1, columns, rows};
    // Compares the rounded sizes, not the scale: 100 pixels at scale 1.001 from 0 still cover 100
    // and are copied without resampling.
    if (layerWidth == sourceWidth && layerHeight == sourceHeight) {
        for (std::int64_t r = 0; r < rows; ++r) {
            blendRow(target + r * canvasStride, source + ((window.y + r) * sourceWidth + window.x) * 4, columns);
        }
        return;
    }
    // Holds only the visible part, so its size is bounded by the canvas however far the layer is
    // enlarged.
    std::vector<std::uint8_t> resampled(static_cast<std::size_t>(columns * rows * 4));
    detail::resampleBicubic(source, sourceWidth, sourceHeight, sourceWidth * 4, layerWidth, layerHeight, window,
                            resampled.data(), columns * 4);
    for (std::int64_t r = 0; r < rows; ++r) {
        blendRow(target + r * canvasStride, &resampled[static_cast<std::size_t>(r * columns * 4)], columns);
    }
}

mx::Array Image::pixels() const {
    if (isPlainPixels()) return layers_.front().pixels;
    const Rect bounds = extent();
    return render(bounds);
}

Image Image::rendered() const {
    // Besides being plain, the image must already lie at (0, 0). An offset bitmap goes through
    // fromPixels instead, which places the same buffer at the origin.
    if (isPlainPixels() && layers_.front().dx == 0 && layers_.front().dy == 0) return *this;
    return fromPixels(pixels());
}

Image Image::resized(std::int64_t width, std::int64_t height) const {
    if (width < 1 || height < 1) {
        throw MediaDecodingError(Kind::invalidOperation, "a resized image needs at least one pixel a side");
    }
    // Checked before pixels(), so a refused size costs no rendering.
    requireImageSizeWithinBounds(width, height);
    const mx::Array source = pixels();
    const std::int64_t sourceWidth = source.shape(1);
    const std::int64_t sourceHeight = source.shape(0);
    if (sourceWidth == width && sourceHeight == height) return fromPixels(source);
    // The buffer starts uninitialised; the window below spans the whole target, so every pixel
    // gets written.
    mx::Array out = mx::Array::empty({height, width, 4}, mx::uint8);
    detail::resampleBicubic(source.data<std::uint8_t>(), sourceWidth, sourceHeight, sourceWidth * 4, width, height,
                            {0, 0, width, height}, static_cast<std::uint8_t*>(out.mutable_data()), width * 4);
    return fromPixels(std::move(out));
}

}  // namespace korvel::media
