/*
 * Composes whole-array comparisons and a top-k selection from other array operations.
 */
#include "KORVELArray/Ops.h"

namespace korvel::mx {

bool array_equal(const Array& a, const Array& b, bool equalNaN) {
    if (a.shape() != b.shape()) return false;
    Array same = equal(a, b);
    // NaN compares unequal to itself, so positions where both sides are NaN are added back;
    // without a float operand this step is skipped.
    if (equalNaN && (isFloating(a.dtype()) || isFloating(b.dtype()))) same = logical_or(same, logical_and(isnan(a), isnan(b)));
    return all(same).item<bool>();
}

bool allclose(const Array& a, const Array& b, double rtol, double atol) {
    const Array x = astype(a, Dtype::float64);
    const Array y = astype(b, Dtype::float64);
    // The relative tolerance scales with b alone, so swapping the operands can change the answer.
    return all(less_equal(abs(subtract(x, y)), add(multiply(abs(y), rtol), atol))).item<bool>();
}

Array topk(const Array& a, int k, int axis) {
    const int resolved = normalizeAxis(axis, a.ndim());
    const std::int64_t length = a.shape()[static_cast<std::size_t>(resolved)];
    if (k < 1 || k > length) {
        throw ArrayError("topk needs k between 1 and " + std::to_string(length) + ", not " + std::to_string(k) + ".");
    }
    Shape start(a.shape().size(), 0);
    // With length 5 and k = 2 the slice starts at 3 and keeps positions 3 and 4.
    start[static_cast<std::size_t>(resolved)] = length - k;
    return slice(partition(a, static_cast<int>(length - k), resolved), start, a.shape());
}

}  // namespace korvel::mx
