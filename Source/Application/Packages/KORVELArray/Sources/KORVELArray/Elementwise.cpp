/*
 * Runs element-wise operations by choosing two types for each: the dtype of the result and the C++
 * type the kernel computes in. Binary operations first pass through resolve, which settles scalar
 * types, broadcasts both operands to one shape and finds the promoted dtype. The kind given as a
 * template argument then picks the result dtype and the compute type, and kernels::elementwise
 * fills a newly allocated array. The public functions mostly just pair an operation from
 * kernels::ops with a kind, so changing a kind changes result dtypes for callers. No state is kept
 * between calls.
 */
#include "KORVELArray/Elementwise.h"

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Kernels/ElementwiseKernels.h"
#include "KORVELArray/Kernels/ScalarOps.h"
#include "KORVELArray/Movement.h"

namespace korvel::mx {

using kernels::BoolByte;
using kernels::ComputeKind;
using kernels::TypeTag;

namespace {

// Calls fn with a tag for the type to compute in, so that the lambda is instantiated once per
// compute type rather than once per dtype. Narrow integers are widened: uint8 200 + 100 is 300 in
// uint64 and wraps to 44 only when stored. Bool has no arithmetic of its own and shares int64.
template <class Fn>
void withArithmetic(Dtype dtype, Fn&& fn) {
    switch (kernels::computeKindOf(dtype)) {
    case ComputeKind::logical:
    case ComputeKind::signedInteger: fn(TypeTag<std::int64_t>{}); break;
    case ComputeKind::unsignedInteger: fn(TypeTag<std::uint64_t>{}); break;
    case ComputeKind::single: fn(TypeTag<float>{}); break;
    case ComputeKind::double_: fn(TypeTag<double>{}); break;
    }
}

// Every dtype but float64 computes in float, so callers settle on a floating result dtype before
// they come here.
template <class Fn>
void withFloat(Dtype dtype, Fn&& fn) {
    if (dtype == Dtype::float64) fn(TypeTag<double>{});
    else fn(TypeTag<float>{});
}

// Only uint64 needs the unsigned type, since the largest uint32 still fits in int64. Floating
// dtypes would also land in int64, so callers must turn them away first.
template <class Fn>
void withInteger(Dtype dtype, Fn&& fn) {
    if (dtype == Dtype::uint64) fn(TypeTag<std::uint64_t>{});
    else fn(TypeTag<std::int64_t>{});
}

// Two operands ready for a kernel. x and y both have `shape`, but each keeps its own dtype, which
// may differ from `promoted`; the kernel's compute type, not a converted copy, brings them
// together.
struct Operands {
    Array x;
    Array y;
    Dtype promoted;
    Shape shape;
};

// Applies the weak-scalar rule and broadcasts.
Operands resolve(const ArrayOrScalar& a, const ArrayOrScalar& b) {
    Dtype typeA = a.isArray() ? a.array().dtype() : a.defaultScalarType();
    Dtype typeB = b.isArray() ? b.array().dtype() : b.defaultScalarType();
    // At most one of these two lines applies. Two arrays keep their dtypes, and two scalars keep
    // their default types, as neither has an array to yield to.
    if (a.isArray() && !b.isArray()) typeB = b.weakTypeNextTo(typeA);
    if (!a.isArray() && b.isArray()) typeA = a.weakTypeNextTo(typeB);
    Array x = a.isArray() ? a.array() : a.scalarAs(typeA);
    Array y = b.isArray() ? b.array() : b.scalarAs(typeB);
    Shape shape = broadcast_shapes(x.shape(), y.shape());
    // Promotion uses the types after the weak-scalar adjustment; using a scalar's default type
    // here could widen the array's result.
    return {broadcast_to(x, shape), broadcast_to(y, shape), promoteTypes(typeA, typeB), shape};
}

// Decides the result dtype and the compute type of a binary operation. arithmetic and bitwise
// answer in the promoted dtype, floatOnly in a floating one, and comparison and logical in bool.
enum class BinaryKind { arithmetic, floatOnly, comparison, logical, bitwise };

template <class Op, BinaryKind kind>
Array binary(const ArrayOrScalar& a, const ArrayOrScalar& b) {
    Operands operands = resolve(a, b);
    // These point into `operands`, which must therefore stay alive until the kernel has returned.
    const std::array<const Array*, 2> inputs{&operands.x, &operands.y};
    if constexpr (kind == BinaryKind::arithmetic) {
        Array out = Array::empty(operands.shape, operands.promoted);
        withArithmetic(operands.promoted, [&](auto tag) {
            using CT = typename decltype(tag)::type;
            kernels::elementwise<CT, CT, Op, 2>(inputs, out);
        });
        return out;
    } else if constexpr (kind == BinaryKind::floatOnly) {
        // Integers and bools of any width go to float32, so large values are rounded: 16777217 is
        // read as 16777216.
        const Dtype type = isFloating(operands.promoted) ? operands.promoted : Dtype::float32;
        Array out = Array::empty(operands.shape, type);
        withFloat(type, [&](auto tag) {
            using CT = typename decltype(tag)::type;
            kernels::elementwise<CT, CT, Op, 2>(inputs, out);
        });
        return out;
    } else if constexpr (kind == BinaryKind::comparison) {
        Array out = Array::empty(operands.shape, Dtype::bool_);
        // The compute type follows the promoted operands, not the bool result: comparing int32
        // with float32 runs in float, so 1 and 1.5 stay different.
        withArithmetic(operands.promoted, [&](auto tag) {
            using CT = typename decltype(tag)::type;
            kernels::elementwise<CT, BoolByte, Op, 2>(inputs, out);
        });
        return out;
    } else if constexpr (kind == BinaryKind::logical) {
        Array out = Array::empty(operands.shape, Dtype::bool_);
        // Each operand is read directly as a truth value, so the promoted dtype plays no part.
        kernels::elementwise<BoolByte, BoolByte, Op, 2>(inputs, out);
        return out;
    } else {
        // Checked on the promoted dtype, so one floating operand is enough to throw, and before
        // the result is allocated.
        if (isFloating(operands.promoted)) {
            throw ArrayError("Bitwise operations need integer or bool operands, not " +
                             std::string(dtypeName(operands.promoted)) + ".");
        }
        Array out = Array::empty(operands.shape, operands.promoted);
        withInteger(operands.promoted, [&](auto tag) {
            using CT = typename decltype(tag)::type;
            kernels::elementwise<CT, CT, Op, 2>(inputs, out);
        });
        return out;
    }
}

// numeric keeps the input's dtype, while floatMath turns integers and bools into float32.
enum class UnaryKind { numeric, floatMath };

template <class Op, UnaryKind kind>
Array unary(const Array& a) {
    const std::array<const Array*, 1> inputs{&a};
    // For floatMath this branch is discarded, so an operation such as Sqrt need not compile for
    // integers. The code after it is still instantiated for numeric operations, which must
    // therefore compile for float and double.
    if constexpr (kind == UnaryKind::numeric) {
        Array out = Array::empty(a.shape(), a.dtype());
        withArithmetic(a.dtype(), [&](auto tag) {
            using CT = typename decltype(tag)::type;
            kernels::elementwise<CT, CT, Op, 1>(inputs, out);
        });
        return out;
    }
    const Dtype type = isFloating(a.dtype()) ? a.dtype() : Dtype::float32;
    Array out = Array::empty(a.shape(), type);
    withFloat(type, [&](auto tag) {
        using CT = typename decltype(tag)::type;
        kernels::elementwise<CT, CT, Op, 1>(inputs, out);
    });
    return out;
}

// Integers and bools can hold neither NaN nor infinity, so their answer is one constant, given by
// the caller: false for isnan and isinf, true for isfinite.
template <class Op>
Array floatPredicate(const Array& a, bool valueForIntegers) {
    if (!isFloating(a.dtype())) return full(a.shape(), valueForIntegers, Dtype::bool_);
    Array out = Array::empty(a.shape(), Dtype::bool_);
    const std::array<const Array*, 1> inputs{&a};
    withFloat(a.dtype(), [&](auto tag) {
        using CT = typename decltype(tag)::type;
        kernels::elementwise<CT, BoolByte, Op, 1>(inputs, out);
    });
    return out;
}

template <class Op>
Array rounding(const Array& a) {
    // Integers and bools are already whole. Sending them through unary would change their dtype to
    // float32 and round large values.
    if (!isFloating(a.dtype())) return a;
    return unary<Op, UnaryKind::floatMath>(a);
}

// The three-operand choice behind where. For BoolByte arguments the non-template overload wins and
// tests the stored byte; other compute types compare the condition with zero in their own type.
struct Select {
    static BoolByte apply(BoolByte c, BoolByte x, BoolByte y) { return c.value != 0 ? x : y; }
    template <class T> static T apply(T c, T x, T y) { return c != T(0) ? x : y; }
};

}  // namespace

namespace ops = kernels::ops;

Array abs(const Array& a) { return unary<ops::Abs, UnaryKind::numeric>(a); }
Array negative(const Array& a) { return unary<ops::Negative, UnaryKind::numeric>(a); }
Array sign(const Array& a) { return unary<ops::Sign, UnaryKind::numeric>(a); }
Array square(const Array& a) { return unary<ops::Square, UnaryKind::numeric>(a); }
Array sqrt(const Array& a) { return unary<ops::Sqrt, UnaryKind::floatMath>(a); }
Array rsqrt(const Array& a) { return unary<ops::Rsqrt, UnaryKind::floatMath>(a); }
Array reciprocal(const Array& a) { return unary<ops::Reciprocal, UnaryKind::floatMath>(a); }
Array exp(const Array& a) { return unary<ops::Exp, UnaryKind::floatMath>(a); }
Array expm1(const Array& a) { return unary<ops::Expm1, UnaryKind::floatMath>(a); }
Array log(const Array& a) { return unary<ops::Log, UnaryKind::floatMath>(a); }
Array log1p(const Array& a) { return unary<ops::Log1p, UnaryKind::floatMath>(a); }
Array log2(const Array& a) { return unary<ops::Log2, UnaryKind::floatMath>(a); }
Array log10(const Array& a) { return unary<ops::Log10, UnaryKind::floatMath>(a); }
Array sin(const Array& a) { return unary<ops::Sin, UnaryKind::floatMath>(a); }
Array cos(const Array& a) { return unary<ops::Cos, UnaryKind::floatMath>(a); }
Array tan(const Array& a) { return unary<ops::Tan, UnaryKind::floatMath>(a); }
Array tanh(const Array& a) { return unary<ops::Tanh, UnaryKind::floatMath>(a); }
Array sigmoid(const Array& a) { return unary<ops::Sigmoid, UnaryKind::floatMath>(a); }
Array silu(const Array& a) { return unary<ops::Silu, UnaryKind::floatMath>(a); }
Array erf(const Array& a) { return unary<ops::Erf, UnaryKind::floatMath>(a); }
Array floor(const Array& a) { return rounding<ops::Floor>(a); }
Array ceil(const Array& a) { return rounding<ops::Ceil>(a); }
Array round(const Array& a) { return rounding<ops::Round>(a); }
Array isnan(const Array& a) { return floatPredicate<ops::IsNan>(a, false); }
Array isinf(const Array& a) { return floatPredicate<ops::IsInf>(a, false); }
Array isfinite(const Array& a) { return floatPredicate<ops::IsFinite>(a, true); }

Array logical_not(const Array& a) {
    // The result is bool for any input dtype, since the kernel sees only truth values.
    Array out = Array::empty(a.shape(), Dtype::bool_);
    kernels::elementwise<BoolByte, BoolByte, ops::LogicalNot, 1>({&a}, out);
    return out;
}

Array bitwise_invert(const Array& a) {
    // Flipping the bits of true as an integer would give -2, which is still non-zero, so bool
    // takes the logical route.
    if (a.dtype() == Dtype::bool_) return logical_not(a);
    if (isFloating(a.dtype())) throw ArrayError("bitwise_invert needs an integer array.");
    Array out = Array::empty(a.shape(), a.dtype());
    withInteger(a.dtype(), [&](auto tag) {
        using CT = typename decltype(tag)::type;
        kernels::elementwise<CT, CT, ops::BitwiseInvert, 1>({&a}, out);
    });
    return out;
}

// Kinds decide what callers get back: int32 arrays 7 and 2 give 3 in int32 from floor_divide,
// which is arithmetic, but 3.5 in float32 from divide, which is floatOnly.
Array add(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Add, BinaryKind::arithmetic>(a, b); }
Array subtract(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Subtract, BinaryKind::arithmetic>(a, b); }
Array multiply(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Multiply, BinaryKind::arithmetic>(a, b); }
Array divide(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Divide, BinaryKind::floatOnly>(a, b); }
Array floor_divide(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::FloorDivide, BinaryKind::arithmetic>(a, b); }
Array remainder(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Remainder, BinaryKind::arithmetic>(a, b); }
Array power(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Power, BinaryKind::arithmetic>(a, b); }
Array maximum(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Maximum, BinaryKind::arithmetic>(a, b); }
Array minimum(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Minimum, BinaryKind::arithmetic>(a, b); }
Array logaddexp(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::LogAddExp, BinaryKind::floatOnly>(a, b); }
Array equal(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Equal, BinaryKind::comparison>(a, b); }
Array not_equal(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::NotEqual, BinaryKind::comparison>(a, b); }
Array less(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Less, BinaryKind::comparison>(a, b); }
Array less_equal(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::LessEqual, BinaryKind::comparison>(a, b); }
Array greater(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::Greater, BinaryKind::comparison>(a, b); }
Array greater_equal(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::GreaterEqual, BinaryKind::comparison>(a, b); }
Array logical_and(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::LogicalAnd, BinaryKind::logical>(a, b); }
Array logical_or(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::LogicalOr, BinaryKind::logical>(a, b); }
Array bitwise_and(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::BitwiseAnd, BinaryKind::bitwise>(a, b); }
Array bitwise_or(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::BitwiseOr, BinaryKind::bitwise>(a, b); }
Array bitwise_xor(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::BitwiseXor, BinaryKind::bitwise>(a, b); }
Array left_shift(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::LeftShift, BinaryKind::bitwise>(a, b); }
Array right_shift(const ArrayOrScalar& a, const ArrayOrScalar& b) { return binary<ops::RightShift, BinaryKind::bitwise>(a, b); }

Array clip(const Array& a, const ArrayOrScalar& low, const ArrayOrScalar& high) {
    // The upper bound is applied last and wins when the bounds cross: 4 with low 5 and high 3
    // becomes 5, then 3. Each step promotes, so a bound can change the result's dtype.
    return minimum(maximum(a, low), high);
}

Array where(const ArrayOrScalar& condition, const ArrayOrScalar& x, const ArrayOrScalar& y) {
    // x and y are resolved without the condition, so its dtype has no influence on the result's.
    Operands values = resolve(x, y);
    // Reduced to bool before the kernel reads it in the values' compute type. A condition of 0.5
    // beside int32 values would otherwise truncate to 0 and pick y.
    const Array conditionArray = astype(condition.isArray() ? condition.array() : condition.scalarAs(Dtype::bool_), Dtype::bool_);
    // The condition can widen the result: [2, 1] with values of shape [3] gives [2, 3], so x and y
    // are broadcast a second time.
    const Shape shape = broadcast_shapes(conditionArray.shape(), values.shape);
    const Array c = broadcast_to(conditionArray, shape);
    const Array bx = broadcast_to(values.x, shape);
    const Array by = broadcast_to(values.y, shape);
    Array out = Array::empty(shape, values.promoted);
    const std::array<const Array*, 3> inputs{&c, &bx, &by};
    kernels::dispatchCompute(kernels::computeKindOf(values.promoted), [&](auto tag) {
        using CT = typename decltype(tag)::type;
        kernels::elementwise<CT, CT, Select, 3>(inputs, out);
    });
    return out;
}

// The overload for two arrays is needed: without it, the two mixed overloads would match equally
// well and the call would be ambiguous.
Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator+(const Array& a, const ArrayOrScalar& b) { return add(a, b); }
Array operator+(const ArrayOrScalar& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator-(const Array& a, const ArrayOrScalar& b) { return subtract(a, b); }
Array operator-(const ArrayOrScalar& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
Array operator*(const Array& a, const ArrayOrScalar& b) { return multiply(a, b); }
Array operator*(const ArrayOrScalar& a, const Array& b) { return multiply(a, b); }
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator/(const Array& a, const ArrayOrScalar& b) { return divide(a, b); }
Array operator/(const ArrayOrScalar& a, const Array& b) { return divide(a, b); }
Array operator-(const Array& a) { return negative(a); }

}  // namespace korvel::mx
