/*
 * Computes cumulative sum, product, maximum and minimum along one axis. The four public functions
 * pick an operation at compile time and share one driver, which moves the chosen axis to the end,
 * allocates a result of the moved shape, picks a compute type from the result dtype and moves the
 * axis back afterwards. The row loop reads the input in chunks, feeds them through a carry that
 * lives for one whole row, and stores converted chunks at the same positions they were read from.
 */
#include "KORVELArray/Scan.h"

#include <algorithm>
#include <limits>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/ElementwiseKernels.h"
#include "KORVELArray/Kernels/Rows.h"
#include "KORVELArray/Kernels/ScalarOps.h"
#include "KORVELArray/Movement.h"

namespace korvel::mx {

namespace {

enum class ScanKind { sum, prod, max, min };

// Float sums and products accumulate in a double, and the value is rounded to float only when a
// result is written, so that rounding never feeds back into the carry. Other combinations carry in
// CT itself.
template <class CT, ScanKind kind>
struct Carry {
    using Value = std::conditional_t<std::is_same_v<CT, float> && (kind == ScanKind::sum || kind == ScanKind::prod), double, CT>;
    static Value identity() {
        if constexpr (kind == ScanKind::sum) return Value(0);
        else if constexpr (kind == ScanKind::prod) return Value(1);
        else if constexpr (kind == ScanKind::max) {
            // Starting from lowest() would be wrong for floats: a row holding nothing but
            // -infinity would then report the lowest finite number as its maximum.
            if constexpr (std::is_floating_point_v<CT>) return -std::numeric_limits<CT>::infinity();
            else return std::numeric_limits<CT>::lowest();
        } else {
            if constexpr (std::is_floating_point_v<CT>) return std::numeric_limits<CT>::infinity();
            else return std::numeric_limits<CT>::max();
        }
    }
    static Value combine(Value carry, CT value) {
        if constexpr (kind == ScanKind::sum) {
            // The types differ only for a float value with a double carry, where the built-in
            // operator promotes the value and adds in double.
            if constexpr (std::is_same_v<Value, CT>) return kernels::ops::Add::apply(carry, value);
            else return carry + value;
        } else if constexpr (kind == ScanKind::prod) {
            if constexpr (std::is_same_v<Value, CT>) return kernels::ops::Multiply::apply(carry, value);
            else return carry * value;
        } else if constexpr (kind == ScanKind::max) {
            return kernels::ops::Maximum::apply(carry, value);
        } else {
            return kernels::ops::Minimum::apply(carry, value);
        }
    }
};

template <class CT, ScanKind kind>
void scanRows(const Array& source, const Array& out, bool reverse, bool inclusive) {
    using C = Carry<CT, kind>;
    const kernels::LastAxisRows rows(source, out);
    const std::int64_t length = rows.length();
    const std::int64_t stride = rows.inputStride();

    rows.forEachRange(kernels::parallelThreshold, [&](std::int64_t begin, std::int64_t end) {
        // Declared inside the callback so that ranges running at the same time never share a
        // buffer.
        CT scratch[kernels::chunkLength];
        CT results[kernels::chunkLength];
        for (std::int64_t row = begin; row < end; ++row) {
            // Set once per row, outside the chunk loop, so the running value crosses chunk borders
            // but never leaks into the next row.
            typename C::Value carry = C::identity();
            // Reverse scans walk chunks from the end and each chunk backwards.
            for (std::int64_t done = 0; done < length; done += kernels::chunkLength) {
                const std::int64_t count = std::min(kernels::chunkLength, length - done);
                // With length 10 and chunks of 4, a reverse scan starts chunks at 6, 2 and 0, the
                // last one holding 2 elements.
                const std::int64_t first = reverse ? length - done - count : done;
                const CT* x = kernels::chunkAs<CT>(source.dtype(), rows.input(row, first), stride, count, scratch);
                for (std::int64_t k = 0; k < count; ++k) {
                    // Results go to the index they were read from, so a chunk walked backwards is
                    // still stored in forward order.
                    const std::int64_t i = reverse ? count - 1 - k : k;
                    if (inclusive) {
                        carry = C::combine(carry, x[i]);
                        results[i] = static_cast<CT>(carry);
                    } else {
                        // Storing before combining leaves out the current element: a sum over 1,
                        // 2, 3 gives 0, 1, 3, and in reverse 5, 3, 0.
                        results[i] = static_cast<CT>(carry);
                        carry = C::combine(carry, x[i]);
                    }
                }
                kernels::storeConverted(out.dtype(), rows.output(row, first), 1, count, results);
            }
        }
    });
}

template <ScanKind kind>
Array scan(const Array& a, int axis, bool reverse, bool inclusive) {
    // A scalar has no axis to scan, so it is treated as one element of rank 1 and given back its
    // empty shape at the end.
    const Array source = a.ndim() == 0 ? reshape(a, {1}) : a;
    const int resolved = normalizeAxis(axis, source.ndim());
    const Array moved = moveaxis(source, resolved, source.ndim() - 1);
    Dtype type = a.dtype();
    // Must come before the allocation and the dispatch below, since both follow this type rather
    // than the input's.
    if ((kind == ScanKind::sum || kind == ScanKind::prod) && type == Dtype::bool_) type = Dtype::int32;
    Array out = Array::empty(moved.shape(), type);
    if (out.size() > 0) {
        switch (kernels::computeKindOf(type)) {
        case kernels::ComputeKind::logical:
        case kernels::ComputeKind::signedInteger: scanRows<std::int64_t, kind>(moved, out, reverse, inclusive); break;
        case kernels::ComputeKind::unsignedInteger: scanRows<std::uint64_t, kind>(moved, out, reverse, inclusive); break;
        case kernels::ComputeKind::single: scanRows<float, kind>(moved, out, reverse, inclusive); break;
        case kernels::ComputeKind::double_: scanRows<double, kind>(moved, out, reverse, inclusive); break;
        }
    }
    // Undoes the earlier move: shape {2, 3, 4} scanned along axis 1 is processed as {2, 4, 3} and
    // returned as {2, 3, 4}.
    Array result = moveaxis(out, source.ndim() - 1, resolved);
    return a.ndim() == 0 ? reshape(result, {}) : result;
}

}  // namespace

Array cumsum(const Array& a, int axis, bool reverse, bool inclusive) { return scan<ScanKind::sum>(a, axis, reverse, inclusive); }
Array cumprod(const Array& a, int axis, bool reverse, bool inclusive) { return scan<ScanKind::prod>(a, axis, reverse, inclusive); }
Array cummax(const Array& a, int axis, bool reverse, bool inclusive) { return scan<ScanKind::max>(a, axis, reverse, inclusive); }
Array cummin(const Array& a, int axis, bool reverse, bool inclusive) { return scan<ScanKind::min>(a, axis, reverse, inclusive); }

}  // namespace korvel::mx
