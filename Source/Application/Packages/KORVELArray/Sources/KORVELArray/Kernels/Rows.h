#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "KORVELArray/Array.h"
#include "KORVELArray/Kernels/StridedLoop.h"

namespace korvel::mx::kernels {

// The element offsets of an array's outer positions: position p of the first `outerRank` axes,
// counted row-major, starts at offsetOf(p) elements from the array's first element.
class OuterIndex {
public:
    OuterIndex(const Array& array, int outerRank) : rank_(outerRank) {
        for (int axis = 0; axis < outerRank; ++axis) {
            shape_[static_cast<std::size_t>(axis)] = array.shape()[static_cast<std::size_t>(axis)];
            strides_[static_cast<std::size_t>(axis)] = array.strides()[static_cast<std::size_t>(axis)];
        }
    }

    std::int64_t offsetOf(std::int64_t position) const {
        std::int64_t offset = 0;
        for (int axis = rank_ - 1; axis >= 0; --axis) {
            const auto a = static_cast<std::size_t>(axis);
            offset += (position % shape_[a]) * strides_[a];
            position /= shape_[a];
        }
        return offset;
    }

private:
    int rank_;
    std::array<std::int64_t, maxRank> shape_{};
    std::array<std::int64_t, maxRank> strides_{};
};

// The rows along the last axis of an input and of an output with the same outer shape, as kernels
// that work row by row (softmax, scans, sorting) walk them. The input may be any strided view; the
// output is written through its own strides.
class LastAxisRows {
public:
    LastAxisRows(const Array& input, const Array& output)
        : length_(input.shape().back()),
          rows_(length_ == 0 ? 0 : input.size() / length_),
          inIndex_(input, input.ndim() - 1),
          outIndex_(output, output.ndim() - 1),
          stride_(input.strides().back()),
          inBase_(static_cast<const std::byte*>(input.raw_data())),
          outBase_(static_cast<std::byte*>(const_cast<void*>(output.raw_data()))),
          inItem_(static_cast<std::int64_t>(input.itemsize())),
          outItem_(static_cast<std::int64_t>(output.itemsize())) {}

    std::int64_t length() const { return length_; }
    std::int64_t rows() const { return rows_; }
    // Element stride of the input along a row.
    std::int64_t inputStride() const { return stride_; }

    // Element `first` of input row `row`.
    const std::byte* input(std::int64_t row, std::int64_t first = 0) const {
        return inBase_ + (inIndex_.offsetOf(row) + first * stride_) * inItem_;
    }
    // Element `first` of output row `row`; the output's rows are contiguous.
    std::byte* output(std::int64_t row, std::int64_t first = 0) const {
        return outBase_ + (outIndex_.offsetOf(row) + first) * outItem_;
    }

    // Runs body(begin, end) over disjoint ranges of rows on the array thread pool, with ranges of
    // about `elementsPerRange` elements so short rows are not handed out one by one.
    template <class Body>
    void forEachRange(std::int64_t elementsPerRange, Body&& body) const {
        const std::int64_t grain = std::max<std::int64_t>(1, elementsPerRange / std::max<std::int64_t>(1, length_));
        ThreadPool::shared().parallelFor(rows_, grain, std::forward<Body>(body));
    }

private:
    std::int64_t length_;
    std::int64_t rows_;
    OuterIndex inIndex_;
    OuterIndex outIndex_;
    std::int64_t stride_;
    const std::byte* inBase_;
    std::byte* outBase_;
    std::int64_t inItem_;
    std::int64_t outItem_;
};

}  // namespace korvel::mx::kernels
