/*
 * Turns one still head into a series of frames whose mouth opens step by step. The entry point
 * checks the head against its character's fixed measurements, makes a tightly packed working copy
 * (doubled for one character, copied row by row for the other) and warps it once for each frame
 * after the first. The warp reads that copy and writes to another, so each frame is computed from
 * the closed mouth, not from the frame before. Measurements are in input pixels with y growing
 * downwards; the scale turns them into working pixels.
 */
#include "Companion/OriginalArtSpeechFaceRig.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

namespace korvel {

namespace {

struct Parameters {
    int inputWidth;
    int inputHeight;
    int scale;  // working pixels per input pixel, each way
    int boxX, boxY, boxWidth, boxHeight;  // input pixels
    double centre;
    double halfWidth;
    double lipBase;
    // How far the lip line rises from its middle to its corners: for tarin it runs from 75.5 at
    // the centre up towards 74.9 at the ends.
    double lipCurve;
    double fullOpening;  // at frame 32
    double reachAbove;
    double reachBelow;
    std::array<double, 3> interior;
    // Height of one working pixel in input pixels, so it has to stay 1 / scale: 0.5 for oska, 1
    // for tarin.
    double sampleHeight;
};

constexpr Parameters oska{192, 48, 2, 92, 36, 11, 7, 97, 4.1, 38, 0.4, 1.2, 1.8, 3, {79, 32, 32}, 0.5};
constexpr Parameters tarin{384, 416, 1, 184, 73, 28, 9, 197.5, 12.2, 75.5, 0.6, 2, 2.5, 5, {48, 24, 20}, 1};
// The two shares add up to 1, so the gap between the lips is exactly as high as the opening.
constexpr double shareAbove = 0.18;
constexpr double shareBelow = 0.82;
constexpr double profileExponent = 1.4;

std::uint8_t rounded(double value) {
    return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));  // std::round: halves away from zero
}

// The head at twice its size: each output pixel samples the input at its centre, bilinearly, with
// coordinates clamped to the edge pixels.
CompanionSpriteImage doubled(const CompanionSpriteImage& head) {
    CompanionSpriteImage result;
    result.width = 2 * head.width;
    result.height = 2 * head.height;
    result.bytesPerRow = 4 * result.width;
    result.pixels.resize(static_cast<std::size_t>(result.bytesPerRow * result.height));
    // Output 0 lands at -0.25 and is clamped to 0, output 1 lands at 0.25 and output 2 at 0.75. On
    // the last pixel low and high are the same index, so nothing past the edge is read.
    const auto sampleAxis = [](std::int64_t out, std::int64_t size, std::int64_t& low, std::int64_t& high, double& weight) {
        const double position = std::clamp((static_cast<double>(out) + 0.5) / 2 - 0.5, 0.0, static_cast<double>(size - 1));
        low = static_cast<std::int64_t>(std::floor(position));
        high = std::min(low + 1, size - 1);
        weight = position - static_cast<double>(low);
    };
    for (std::int64_t y = 0; y < result.height; ++y) {
        std::int64_t y0 = 0, y1 = 0;
        double wy = 0;
        sampleAxis(y, head.height, y0, y1, wy);
        for (std::int64_t x = 0; x < result.width; ++x) {
            std::int64_t x0 = 0, x1 = 0;
            double wx = 0;
            sampleAxis(x, head.width, x0, x1, wx);
            const auto at = [&](std::int64_t px, std::int64_t py, int channel) {
                return static_cast<double>(head.pixels[static_cast<std::size_t>(py * head.bytesPerRow + 4 * px + channel)]);
            };
            std::uint8_t* out = result.pixels.data() + y * result.bytesPerRow + 4 * x;
            for (int channel = 0; channel < 4; ++channel) {
                const double top = at(x0, y0, channel) * (1 - wx) + at(x1, y0, channel) * wx;
                const double bottom = at(x0, y1, channel) * (1 - wx) + at(x1, y1, channel) * wx;
                out[channel] = rounded(top * (1 - wy) + bottom * wy);
            }
        }
    }
    return result;
}

void openMouth(const Parameters& p, const CompanionSpriteImage& source, int frame, CompanionSpriteImage& target) {
    const double full = p.fullOpening * frame / 32.0;
    const double half = p.sampleHeight / 2;
    for (int row = p.boxY * p.scale; row < (p.boxY + p.boxHeight) * p.scale; ++row) {
        for (int column = p.boxX * p.scale; column < (p.boxX + p.boxWidth) * p.scale; ++column) {
            const double x = (column + 0.5) / p.scale;
            const double y = (row + 0.5) / p.scale;
            const double t = (x - p.centre) / p.halfWidth;
            // Pixels beyond the corners keep the copied art. The skip also keeps the base of pow
            // positive; a negative base with a fractional exponent would give NaN.
            if (std::abs(t) >= 1) continue;
            // The gap narrows towards the corners: at t = 0.5 the factor is 0.75 to the power 1.4,
            // about 67% of the middle.
            const double opening = full * std::pow(1 - t * t, profileExponent);
            const double lip = p.lipBase - p.lipCurve * t * t;
            const double upper = lip - shareAbove * opening;
            const double lower = lip + shareBelow * opening;
            const double distance = std::abs(y - lip);
            const double b = y < lip ? std::min(distance / p.reachAbove, 1.0) : std::min(distance / p.reachBelow, 1.0);
            // Smoothstep turned over: 1 at the lip line, 0.5 at half the reach and 0 from the full
            // reach on, so the moved art joins the still art without a seam.
            const double falloff = 1 - b * b * (3 - 2 * b);
            // The mapping runs backwards, from an output pixel to the row it shows: reading
            // further down moves the upper lip up, and reading further up moves the jaw down.
            // Inside the gap the lip line itself is read.
            double sourceRow = lip;
            if (y < upper) {
                sourceRow = y + shareAbove * opening * falloff;
            } else if (y > lower) {
                sourceRow = y - shareBelow * opening * falloff;
            }
            // Undoes the half-pixel offset of y, so a pixel that isn't displaced reads exactly its
            // own row with weight 0 and stays as it was.
            const double sampleRow = std::clamp(p.scale == 2 ? 2 * sourceRow - 0.5 : sourceRow - 0.5, 0.0,
                                                static_cast<double>(source.height - 1));
            const auto row0 = static_cast<std::int64_t>(std::floor(sampleRow));
            const std::int64_t row1 = std::min(row0 + 1, source.height - 1);
            const double weight = sampleRow - static_cast<double>(row0);
            // Blends edge pixels by the part of their height inside the gap. For tarin at frame 32
            // and t = 0 the gap runs from 75.14 to 77.14, so rows 75, 76 and 77 are covered by
            // 0.86, 1 and 0.14.
            const double overlap = std::min(lower, y + half) - std::max(upper, y - half);
            const double coverage = std::min(overlap / (2 * half), 1.0);
            std::uint8_t* out = target.pixels.data() + row * target.bytesPerRow + 4 * column;
            const std::uint8_t alpha = out[3];
            for (int channel = 0; channel < 3; ++channel) {
                const double a = source.pixels[static_cast<std::size_t>(row0 * source.bytesPerRow + 4 * column + channel)];
                const double c = source.pixels[static_cast<std::size_t>(row1 * source.bytesPerRow + 4 * column + channel)];
                const double sample = a * (1 - weight) + c * weight;
                const double value = overlap > 0 ? (1 - coverage) * sample + coverage * p.interior[static_cast<std::size_t>(channel)]
                                                 : sample;
                // Premultiplied bytes: a colour above its alpha would be an invalid pixel.
                out[channel] = std::min(rounded(value), alpha);
            }
        }
    }
}

}  // namespace

Result<OriginalArtSpeechFaceRig::Frames, OriginalArtSpeechFaceRig::Failure> OriginalArtSpeechFaceRig::frames(
    const CompanionSpriteImage& head, bool isTarin) {
    using Outcome = Result<Frames, Failure>;
    const Parameters& p = isTarin ? tarin : oska;
    // The exact size matters beyond this check: the warp loops over fixed box coordinates without
    // testing them against the image.
    if (head.width != p.inputWidth || head.height != p.inputHeight || head.bytesPerRow < 4 * head.width ||
        head.pixels.size() < static_cast<std::size_t>(head.bytesPerRow * head.height)) {
        return Outcome::failure(Failure::invalidHead);
    }
    try {
        CompanionSpriteImage source;
        if (isTarin) {
            source.width = head.width;
            source.height = head.height;
            source.bytesPerRow = 4 * head.width;
            source.pixels.resize(static_cast<std::size_t>(source.bytesPerRow * source.height));
            // Rows are copied one at a time because the input may have padding after each row,
            // which the working copy drops.
            for (std::int64_t row = 0; row < head.height; ++row) {
                std::copy_n(head.pixels.begin() + row * head.bytesPerRow, source.bytesPerRow, source.pixels.begin() + row * source.bytesPerRow);
            }
        } else {
            source = doubled(head);
        }
        Frames frames;
        frames.reserve(frameCount);
        // Copied, not moved, since the later frames still start from it.
        frames.push_back(std::make_shared<const CompanionSpriteImage>(source));
        for (int frame = 1; frame < frameCount; ++frame) {
            CompanionSpriteImage image = source;
            openMouth(p, source, frame, image);
            frames.push_back(std::make_shared<const CompanionSpriteImage>(std::move(image)));
        }
        return Outcome::success(std::move(frames));
    } catch (const std::bad_alloc&) {
        // Covers the working copy and the list as well as the frames; frames already built are
        // discarded.
        return Outcome::failure(Failure::bitmapAllocation);
    }
}

}  // namespace korvel
