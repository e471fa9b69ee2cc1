#pragma once

#include <array>
#include <cstdint>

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

}  // namespace korvel::mx::kernels
