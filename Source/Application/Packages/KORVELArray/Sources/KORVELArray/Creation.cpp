/*
 * Builds arrays by taking a result from Array::empty and then filling it: zeros clears its bytes,
 * full makes a broadcast copy and arange runs a typed loop. The ones, _like and matrix builders
 * rest on zeros and full, so a change to either reaches them too. placeholder is the exception, a
 * view of one static element that needs no filling. Typed loops go through
 * kernels::dispatchStored, whose tag gives the lambda the element type to write.
 */
#include "KORVELArray/Creation.h"

#include <cmath>
#include <cstring>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/Copy.h"
#include "KORVELArray/Movement.h"

namespace korvel::mx {

Array zeros(const Shape& shape, Dtype dtype) {
    Array result = Array::empty(shape, dtype);
    // All-zero bytes mean zero in every dtype, floats included, so one memset serves them all.
    if (result.nbytes() > 0) std::memset(result.mutable_data(), 0, result.nbytes());
    return result;
}

Array ones(const Shape& shape, Dtype dtype) { return full(shape, 1, dtype); }

Array full(const Shape& shape, const ArrayOrScalar& value, Dtype dtype) {
    const Array source = value.isArray() ? value.array() : value.scalarAs(dtype);
    Array result = Array::empty(shape, dtype);
    kernels::copyInto(broadcast_to(source, shape), result);
    return result;
}

Array full(const Shape& shape, const ArrayOrScalar& value) {
    return full(shape, value, value.defaultScalarType());
}

Array zeros_like(const Array& a) { return zeros(a.shape(), a.dtype()); }

Array placeholder(const Shape& shape, Dtype dtype) {
    // Wide enough for every dtype; static memory, so no allocator and no active memory.
    alignas(64) static const std::byte zeroElement[16]{};
    static const Array bases = Array::external(zeroElement, {1}, Dtype::uint8, nullptr);
    (void)elementCount(shape);
    // Strides of 0 send every index to the same element, so even a [4096, 4096] shape reads only
    // the static bytes.
    return Array::view(bases, shape, Strides(shape.size(), 0), 0, dtype);
}
Array ones_like(const Array& a) { return ones(a.shape(), a.dtype()); }

Array arange(double start, double stop, double step, Dtype dtype) {
    if (step == 0 || !std::isfinite(step) || !std::isfinite(start) || !std::isfinite(stop)) {
        throw ArrayError("arange needs finite bounds and a non-zero step.");
    }
    const double span = std::ceil((stop - start) / step);
    // The limit lies just under 2^53, so the count is exact as a double and fits int64. It also
    // stops an infinite span, as when stop - start overflows.
    if (span > 9.0e15) throw ArrayError("arange would produce too many elements.");
    // A stop on the wrong side of start gives a negative span and so an empty array. From 0 to 1
    // by 0.3 the span is ceil(3.33) = 4 elements.
    const auto count = static_cast<std::int64_t>(std::max(0.0, span));
    Array result = Array::empty({count}, dtype);
    kernels::dispatchStored(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* out = static_cast<T*>(result.mutable_data());
        if (isInteger(dtype) && start == std::floor(start) && step == std::floor(step)) {
            const auto first = static_cast<std::int64_t>(start);
            const auto delta = static_cast<std::int64_t>(step);
            for (std::int64_t i = 0; i < count; ++i) {
                // Unsigned arithmetic wraps, so a negative step works without signed overflow:
                // first 5, delta -2 and i = 2 give 5 - 4 = 1 modulo 2^64.
                const auto value = static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(delta);
                out[i] = kernels::convertValue<T>(static_cast<std::int64_t>(value));
            }
        } else {
            for (std::int64_t i = 0; i < count; ++i) {
                out[i] = kernels::convertValue<T>(start + static_cast<double>(i) * step);
            }
        }
    });
    return result;
}

Array arange(std::int64_t stop, Dtype dtype) { return arange(0.0, static_cast<double>(stop), 1.0, dtype); }

namespace {

template <class Predicate>
Array matrixOf(std::int64_t n, std::int64_t m, Dtype dtype, Predicate isOne) {
    Array result = zeros({n, m}, dtype);
    kernels::dispatchStored(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* out = static_cast<T*>(result.mutable_data());
        const T one = kernels::convertValue<T>(std::int64_t{1});
        for (std::int64_t row = 0; row < n; ++row) {
            for (std::int64_t column = 0; column < m; ++column) {
                // Only the ones are written; the rest relies on the array starting as zeros.
                if (isOne(row, column)) out[row * m + column] = one;
            }
        }
    });
    return result;
}

}  // namespace

Array eye(std::int64_t n, std::int64_t m, std::int64_t k, Dtype dtype) {
    return matrixOf(n, m, dtype, [k](std::int64_t row, std::int64_t column) { return column - row == k; });
}

Array tri(std::int64_t n, std::int64_t m, std::int64_t k, Dtype dtype) {
    return matrixOf(n, m, dtype, [k](std::int64_t row, std::int64_t column) { return column - row <= k; });
}

}  // namespace korvel::mx
