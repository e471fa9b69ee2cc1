/*
 * Turns one or two encoded pictures into a bfloat16 pixel tensor and its patch grid. For each
 * frame, load() reads the header, announces memory, decodes and resizes over white, then maps the
 * bytes through a lookup table into that frame's half of the tensor. The first frame fixes the
 * target size for both, and a lone picture is copied into the second half. Decoder errors are
 * turned into BrightArcVisionError44 on the way out.
 */
#include "KORVELBrightArcNative/Qwen4ExpImageProcessor44.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/BrightArcVisionError44.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/MediaBounds.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

using Case = BrightArcVisionError44::Case;

// Being noreturn, it lets callers dereference an optional right after the failed branch and end a
// catch block without a return.
[[noreturn]] void fail(Case kind) { throw BrightArcVisionError44(kind); }

// 2^63 as a double: the first value that no longer fits a signed 64-bit integer.
constexpr double integerLimit = 9223372036854775808.0;

// Casting a double outside the integer's range is undefined, so the range is tested first. The
// bounds differ because −2^63 fits and 2^63 does not.
std::int64_t toInteger(double value) {
    if (!std::isfinite(value) || value >= integerLimit || value < -integerLimit) fail(Case::invalidDimensions);
    return static_cast<std::int64_t>(value);
}

// The header of a file that holds exactly one picture within the decoder's bounds.
media::ImageHeader measured(std::span<const std::uint8_t> bytes) {
    try {
        const media::ImageHeader header = media::readImageHeader(bytes);
        if (header.frameCount != 1) fail(Case::invalidImage);
        // Tested on the header alone, so an oversized picture is refused before its bitmap is
        // decoded.
        media::requireImageSizeWithinBounds(header.storedWidth, header.storedHeight);
        return header;
    } catch (const media::MediaDecodingError&) {
        fail(Case::invalidImage);
    }
}

// The byte values 0…255 as b / 127.5 − 1 in float32, rounded once to bfloat16.
const std::array<std::uint16_t, 256>& normalisedBytes() {
    // Built once on first use; initialisation of a local static is thread-safe. Byte 0 gives −1,
    // 51 gives −0.6 and 255 gives 1.
    static const std::array<std::uint16_t, 256> table = [] {
        std::vector<float> values(256);
        for (int b = 0; b < 256; ++b) values[static_cast<std::size_t>(b)] = static_cast<float>(b) / 127.5f - 1.0f;
        const mx::Array converted = mx::astype(mx::Array(values, {256}), mx::bfloat16);
        std::array<std::uint16_t, 256> result{};
        std::memcpy(result.data(), converted.raw_data(), sizeof result);
        return result;
    }();
    return table;
}

// The picture resized to exactly the target and laid over opaque white: uint8 [H, W, 4], opaque.
mx::Array drawnOverWhite(std::span<const std::uint8_t> bytes, const media::ImageHeader& header,
                         const Qwen4ExpImageProcessor44::Size& target, const BeforeAllocation& beforeAllocation) {
    const int reduction = media::coveringReduction(header, target.width, target.height);
    const std::int64_t decodedWidth = media::reducedSide(header.storedWidth, reduction);
    const std::int64_t decodedHeight = media::reducedSide(header.storedHeight, reduction);
    // Within the decoder's bounds, so the product fits.
    if (beforeAllocation) beforeAllocation(static_cast<std::uint64_t>(decodedWidth * decodedHeight * 4));
    try {
        const media::Image decoded = media::decodeImage(bytes, reduction);
        const media::Image white = media::Image::solidColor({1, 1, 1, 1});
        const media::Image drawn = decoded.resized(target.width, target.height).composited(white);
        return drawn.render({0, 0, static_cast<double>(target.width), static_cast<double>(target.height)});
    } catch (const media::MediaDecodingError&) {
        fail(Case::invalidImage);
    }
}

}  // namespace

std::int64_t BrightArcVisionInput44::visualTokenCount() const {
    // One token covers 2 × 2 patches: a grid of 1 × 24 × 40 gives 12 × 20 = 240 tokens.
    const std::optional<std::int64_t> area = checkedMultiply(grid.height / 2, grid.width / 2);
    const std::optional<std::int64_t> count = area ? checkedMultiply(grid.temporal, *area) : std::nullopt;
    if (!count) fail(Case::invalidDimensions);
    return *count;
}

// Rounds both sides to multiples of the factor, then rescales if the area leaves the pixel bounds.
// With factor 32, 1000 × 600 becomes 992 × 608. Under a ceiling of 262,144 that is too large: beta
// is about 1.513, and flooring gives 640 × 384.
Qwen4ExpImageProcessor44::Size Qwen4ExpImageProcessor44::targetSize(std::int64_t width, std::int64_t height,
                                                                    const BrightArcImageConfiguration44& configuration,
                                                                    std::optional<std::int64_t> maximumPixels) {
    const std::optional<std::int64_t> factor = checkedMultiply(configuration.patchSize, configuration.mergeSize);
    const std::optional<std::int64_t> factorSquared = factor ? checkedMultiply(*factor, *factor) : std::nullopt;
    if (!factorSquared || *factor < 1) fail(Case::invalidDimensions);
    const std::int64_t ceiling =
        maximumPixels ? std::min(configuration.maximumPixels, *maximumPixels) : configuration.maximumPixels;
    // A ceiling of at least factor² means the smallest target, one factor per side, is always
    // allowed; the trimming loop below relies on this to end.
    if (width < 1 || height < 1 || ceiling < *factorSquared) fail(Case::invalidDimensions);

    const double f = static_cast<double>(*factor);
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    const double p = static_cast<double>(ceiling);
    if (std::max(w, h) / std::min(w, h) > 200) fail(Case::invalidDimensions);

    // std::round rounds halves away from zero.
    double targetWidth = std::max(f, std::round(w / f) * f);
    double targetHeight = std::max(f, std::round(h / f) * f);
    if (targetWidth * targetHeight > p) {
        const double beta = std::sqrt(w * h / p);
        // Floored, not rounded, so that only the clamp to one factor can push the area back above
        // the ceiling.
        targetWidth = std::max(f, std::floor(w / beta / f) * f);
        targetHeight = std::max(f, std::floor(h / beta / f) * f);
    } else {
        // The ceiling wins when a request's limit lies below the configured minimum.
        const double floorPixels = static_cast<double>(std::min(ceiling, configuration.minimumPixels));
        if (targetWidth * targetHeight < floorPixels) {
            const double beta = std::sqrt(floorPixels / (w * h));
            // Rounded up so the area reaches the minimum: 100 × 60 with a minimum of 65,536
            // becomes 352 × 224. This too can pass the ceiling, which the loop below corrects.
            targetWidth = std::max(f, std::ceil(w * beta / f) * f);
            targetHeight = std::max(f, std::ceil(h * beta / f) * f);
        }
    }
    Size size{toInteger(targetWidth), toInteger(targetHeight)};
    // The clamps to at least one factor can leave a very elongated target above the ceiling.
    const auto above = [&] {
        const std::optional<std::int64_t> area = checkedMultiply(size.width, size.height);
        return !area || *area > ceiling;
    };
    while (above()) {
        // Takes one factor off the longer side, so both sides stay multiples and neither drops
        // below one factor. With a ceiling of 65,536, 352 × 224 shrinks to 320 × 224, then 288 ×
        // 224.
        if (size.width < size.height || size.width <= *factor) {
            size.height -= *factor;
        } else {
            size.width -= *factor;
        }
    }
    return size;
}

BrightArcVisionInput44 Qwen4ExpImageProcessor44::load(const std::vector<std::span<const std::uint8_t>>& frames,
                                                      const BrightArcImageConfiguration44& configuration,
                                                      std::optional<std::int64_t> maximumPixels,
                                                      const BeforeAllocation& beforeAllocation, const SafetyCheck& safetyCheck,
                                                      std::stop_token stop) {
    if (frames.empty() || frames.size() > 2 || configuration.temporalPatchSize != 2) fail(Case::invalidPixelShape);
    // Cancellation is tested before the safety hook, so a stopped call does not run the hook
    // again.
    const auto checkpoint = [&] {
        checkCancellation(stop);
        if (safetyCheck) safetyCheck();
    };
    checkpoint();
    const std::array<std::uint16_t, 256>& normalised = normalisedBytes();
    mx::Array pixels;
    Size target;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        checkpoint();
        const media::ImageHeader header = measured(frames[index]);
        // Uses the header's width() and height(), not the stored sides used for the decoder's
        // bounds.
        if (index == 0) target = targetSize(header.width(), header.height(), configuration, maximumPixels);
        const std::optional<std::int64_t> area = checkedMultiply(target.width, target.height);
        // For 640 × 384 this announces 7,864,320 bytes. The check also proves that the smaller
        // products below, area × 3 and area × 4, fit.
        const std::optional<std::int64_t> announced = area ? checkedMultiply(*area, std::int64_t{32}) : std::nullopt;
        if (!announced) fail(Case::invalidDimensions);
        if (beforeAllocation) beforeAllocation(static_cast<std::uint64_t>(*announced));

        const mx::Array rgba = drawnOverWhite(frames[index], header, target, beforeAllocation);
        // Made only once the first frame has been decoded, and always with room for two frames.
        // The contents start unset, so both halves must be written before returning.
        if (index == 0) pixels = mx::Array::empty({1, 2, target.height, target.width, 3}, mx::bfloat16);
        const auto* source = rgba.data<std::uint8_t>();
        // Frames lie one after the other, three values per pixel: at 640 × 384 the second starts
        // at value 737,280.
        auto* destination = static_cast<std::uint16_t*>(pixels.mutable_data()) + index * static_cast<std::size_t>(*area) * 3;
        for (std::size_t i = 0; i < static_cast<std::size_t>(*area); ++i) {
            // The table holds bfloat16 bit patterns, so they are stored as plain 16-bit integers.
            // The fourth source byte, alpha, is skipped because the picture is already opaque.
            destination[i * 3 + 0] = normalised[source[i * 4 + 0]];
            destination[i * 3 + 1] = normalised[source[i * 4 + 1]];
            destination[i * 3 + 2] = normalised[source[i * 4 + 2]];
        }
        if (safetyCheck) safetyCheck();
    }
    if (frames.size() == 1) {
        auto* base = static_cast<std::uint16_t*>(pixels.mutable_data());
        const auto count = static_cast<std::size_t>(target.width * target.height * 3);
        // Repeats the single picture as the second frame, since a temporal patch spans two; the
        // halves do not overlap, as memcpy requires.
        std::memcpy(base + count, base, count * sizeof(std::uint16_t));
    }
    // The two frames form one temporal patch, hence 1. The divisions are exact because each side
    // is a multiple of patch size × merge size.
    return {pixels, {1, target.height / configuration.patchSize, target.width / configuration.patchSize}};
}

BrightArcVisionInput44 Qwen4ExpImageProcessor44::load(std::span<const std::uint8_t> data,
                                                      const BrightArcImageConfiguration44& configuration,
                                                      std::optional<std::int64_t> maximumPixels,
                                                      const BeforeAllocation& beforeAllocation, const SafetyCheck& safetyCheck,
                                                      std::stop_token stop) {
    // Wraps the view in a one-element list; the encoded bytes themselves are not copied.
    return load(std::vector<std::span<const std::uint8_t>>{data}, configuration, maximumPixels, beforeAllocation,
                safetyCheck, std::move(stop));
}

}  // namespace korvel::brightarc
