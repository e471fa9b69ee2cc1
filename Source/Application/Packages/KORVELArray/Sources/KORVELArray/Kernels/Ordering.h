#pragma once

#include <cstdint>
#include <type_traits>

namespace korvel::mx::kernels {

// Whether x (at index i) comes before y (at index j) in the orderings of sort and argpartition:
// NaN after every number, ties by index. Code that must give their indices without arrays orders
// with this.
template <class T>
bool orderedBefore(T x, std::uint32_t i, T y, std::uint32_t j) {
    if constexpr (std::is_floating_point_v<T>) {
        const bool xNaN = x != x;
        const bool yNaN = y != y;
        if (xNaN || yNaN) return xNaN == yNaN ? i < j : yNaN;
    }
    if (x < y) return true;
    if (y < x) return false;
    return i < j;
}

}  // namespace korvel::mx::kernels
