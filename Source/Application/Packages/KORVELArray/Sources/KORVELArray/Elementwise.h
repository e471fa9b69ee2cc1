#pragma once

#include "KORVELArray/Array.h"

namespace korvel::mx {

// Element-wise operations. Operands broadcast against each other; scalars are weak (see
// ArrayOrScalar). Integer arithmetic wraps modulo 2^bits, computed in unsigned 64-bit so that
// overflow is never undefined. Results are new contiguous arrays.
//
// Where the library this stands in for leaves a case undefined, these are defined instead:
// integer division or remainder by zero gives 0; INT64_MIN / -1 gives INT64_MIN; a shift by a
// negative count or by 64 or more gives 0 (right shift of a negative value: -1); float to integer
// conversion saturates and maps NaN to 0.

// Unary. The math functions (sqrt … erf) compute in float32 for float16/bfloat16/float32 inputs,
// in float64 for float64, and give float32 for integer or bool inputs.
Array abs(const Array& a);
Array negative(const Array& a);
Array sign(const Array& a);
Array square(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array reciprocal(const Array& a);
Array exp(const Array& a);
Array expm1(const Array& a);
Array log(const Array& a);
Array log1p(const Array& a);
Array log2(const Array& a);
Array log10(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tan(const Array& a);
Array tanh(const Array& a);
Array sigmoid(const Array& a);
// x · sigmoid(x)
Array silu(const Array& a);
Array erf(const Array& a);
// Integers pass unchanged. round() goes half to even.
Array floor(const Array& a);
Array ceil(const Array& a);
Array round(const Array& a);
Array logical_not(const Array& a);
Array isnan(const Array& a);
Array isinf(const Array& a);
Array isfinite(const Array& a);
Array bitwise_invert(const Array& a);

// Binary arithmetic in the promoted dtype.
Array add(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array subtract(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array multiply(const ArrayOrScalar& a, const ArrayOrScalar& b);
// True division: integer operands give float32.
Array divide(const ArrayOrScalar& a, const ArrayOrScalar& b);
// Floored quotient and remainder: the remainder takes the divisor's sign (−7 mod 5 = 3).
Array floor_divide(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array remainder(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array power(const ArrayOrScalar& a, const ArrayOrScalar& b);
// NaN wins in maximum and minimum.
Array maximum(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array minimum(const ArrayOrScalar& a, const ArrayOrScalar& b);
// log(eᵃ + eᵇ) without overflow.
Array logaddexp(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array clip(const Array& a, const ArrayOrScalar& low, const ArrayOrScalar& high);

// Comparisons and logic give bool.
Array equal(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array not_equal(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array less(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array less_equal(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array greater(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array greater_equal(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array logical_and(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array logical_or(const ArrayOrScalar& a, const ArrayOrScalar& b);

// Integer and bool operands only.
Array bitwise_and(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array bitwise_or(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array bitwise_xor(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array left_shift(const ArrayOrScalar& a, const ArrayOrScalar& b);
Array right_shift(const ArrayOrScalar& a, const ArrayOrScalar& b);

// Picks x where `condition` is non-zero, y elsewhere; x and y meet at their promoted dtype.
Array where(const ArrayOrScalar& condition, const ArrayOrScalar& x, const ArrayOrScalar& y);

Array operator+(const Array& a, const Array& b);
Array operator+(const Array& a, const ArrayOrScalar& b);
Array operator+(const ArrayOrScalar& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator-(const Array& a, const ArrayOrScalar& b);
Array operator-(const ArrayOrScalar& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator*(const Array& a, const ArrayOrScalar& b);
Array operator*(const ArrayOrScalar& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator/(const Array& a, const ArrayOrScalar& b);
Array operator/(const ArrayOrScalar& a, const Array& b);
Array operator-(const Array& a);

}  // namespace korvel::mx
