/*
 * Shrinks an RGBA picture by area averaging, one source row at a time, so the whole source need
 * not be in memory. The constructor works out the column split once; `addRow` then spreads each
 * row over two row accumulators, and a finished output row is written and the accumulators
 * swapped. Rows must come top to bottom, each with four bytes per source pixel.
 */
#include "KORVELMediaDecoding/AreaReduction.h"

#include <algorithm>
#include <cmath>

#include "KORVELArray/Creation.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media::detail {

// In integer units where a source pixel is `width_` wide and an output pixel `sourceWidth_`, a
// source column x spans [x·width_, (x+1)·width_) and touches at most two output columns, since
// the output is never wider than the source. Rows work the same way with heights.
AreaReducer::AreaReducer(std::int64_t sourceWidth, std::int64_t sourceHeight, std::int64_t width, std::int64_t height)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), width_(width), height_(height) {
    if (width < 1 || height < 1 || width > sourceWidth || height > sourceHeight) {
        throw MediaDecodingError(MediaDecodingError::Kind::invalidOperation, "area averaging only shrinks a picture");
    }
    spans_.resize(static_cast<std::size_t>(sourceWidth));
    for (std::int64_t x = 0; x < sourceWidth; ++x) {
        const std::int64_t start = x * width;
        // From 5 columns to 3, x = 1 spans [3, 6): column 0 ends at 5 and gets weight 2, and
        // column 1 gets the remaining 1.
        const std::int64_t column = start / sourceWidth;
        const std::int64_t boundary = (column + 1) * sourceWidth;
        spans_[static_cast<std::size_t>(x)] = {column, std::min(start + width, boundary) - start};
    }
    current_.assign(static_cast<std::size_t>(width * 4), 0.0);
    next_.assign(static_cast<std::size_t>(width * 4), 0.0);
    output_ = mx::zeros({height, width, 4}, mx::uint8);
}

void AreaReducer::accumulate(std::vector<double>& sums, const std::uint8_t* rgba, double rowWeight) {
    const double total = static_cast<double>(width_);
    for (std::int64_t x = 0; x < sourceWidth_; ++x) {
        const std::uint8_t* p = rgba + x * 4;
        // Colours are weighted by alpha so that transparent pixels do not tint their neighbours.
        const double alpha = p[3];
        const double premultiplied[4] = {p[0] * alpha, p[1] * alpha, p[2] * alpha, alpha};
        const Span span = spans_[static_cast<std::size_t>(x)];
        const double first = rowWeight * static_cast<double>(span.weight);
        double* into = &sums[static_cast<std::size_t>(span.column * 4)];
        for (int c = 0; c < 4; ++c) into[c] += premultiplied[c] * first;
        // The last source column ends exactly on the last output boundary, so it has no remainder
        // and nothing is written past the row.
        if (span.weight < width_) {
            const double second = rowWeight * (total - static_cast<double>(span.weight));
            for (int c = 0; c < 4; ++c) into[4 + c] += premultiplied[c] * second;
        }
    }
}

void AreaReducer::emit(std::int64_t row, std::vector<double>& sums) {
    // Every output pixel gathers sourceWidth_ × sourceHeight_ units of weight.
    const double area = static_cast<double>(sourceWidth_) * static_cast<double>(sourceHeight_);
    auto* out = static_cast<std::uint8_t*>(output_.mutable_data()) + row * width_ * 4;
    for (std::int64_t x = 0; x < width_; ++x) {
        const double* sum = &sums[static_cast<std::size_t>(x * 4)];
        std::uint8_t* pixel = out + x * 4;
        const double alpha = sum[3] / area;
        for (int c = 0; c < 3; ++c) {
            // Dividing by summed alpha undoes the weighting: opaque red 255 averaged equally with
            // a clear pixel stays 255, with alpha 127.5 rounded to 128. Zero alpha gives black
            // without dividing by zero.
            const double value = sum[3] > 0 ? sum[c] / sum[3] : 0.0;
            pixel[c] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
        }
        pixel[3] = static_cast<std::uint8_t>(std::clamp(std::lround(alpha), 0L, 255L));
    }
    // Cleared here so that the swap in `addRow` hands over an empty `next_`.
    std::fill(sums.begin(), sums.end(), 0.0);
}

void AreaReducer::addRow(const std::uint8_t* rgba) {
    // Rows beyond the source height are ignored.
    if (sourceRow_ >= sourceHeight_) return;
    const std::int64_t start = sourceRow_ * height_;
    const std::int64_t end = start + height_;
    const std::int64_t boundary = (outputRow_ + 1) * sourceHeight_;
    const std::int64_t inCurrent = std::min(end, boundary) - start;
    accumulate(current_, rgba, static_cast<double>(inCurrent));
    if (inCurrent < height_) accumulate(next_, rgba, static_cast<double>(height_ - inCurrent));
    ++sourceRow_;
    // A source row completes at most one output row, as the height never grows. `next_` already
    // holds this row's share of the following one.
    if (end >= boundary) {
        emit(outputRow_, current_);
        std::swap(current_, next_);
        ++outputRow_;
    }
}

mx::Array AreaReducer::finish() { return output_; }

}  // namespace korvel::media::detail
