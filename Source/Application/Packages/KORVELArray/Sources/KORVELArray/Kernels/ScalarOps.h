/*
 * Defines element-wise arithmetic, comparison, logic, shift and maths operations as stateless
 * structs, each with a static apply that takes and returns plain values. A caller passes the
 * struct as a template argument or names it directly, and if constexpr picks the float, signed or
 * unsigned rule at compile time. Integer cases that C++ leaves undefined, such as signed overflow,
 * division by zero and oversized shifts, are given fixed results instead. A few structs add
 * applyVector, which hands a run of floats to the vector kernels.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/VectorKernels.h"

// One element of each element-wise operation, for the compute types int64, uint64, float and
// double (and BoolByte for logic). These are the reference definitions: the kernels apply them
// over contiguous chunks, where the compiler vectorises what it can.
namespace korvel::mx::kernels::ops {

template <class T> inline constexpr bool isFloat = std::is_floating_point_v<T>;
// True for int64 alone, so a narrower signed type would fall through to the unsigned branches
// below.
template <class T> inline constexpr bool isSigned = std::is_same_v<T, std::int64_t>;

// With bits, this moves signed arithmetic into uint64, where overflow is defined to wrap modulo
// 2^64. The largest int64 plus 1 thus becomes the smallest int64 instead of undefined behaviour.
inline std::int64_t wrap(std::uint64_t value) { return static_cast<std::int64_t>(value); }
inline std::uint64_t bits(std::int64_t value) { return static_cast<std::uint64_t>(value); }

struct Add {
    template <class T> static T apply(T x, T y) {
        if constexpr (isSigned<T>) return wrap(bits(x) + bits(y));
        else return x + y;
    }
};
struct Subtract {
    template <class T> static T apply(T x, T y) {
        if constexpr (isSigned<T>) return wrap(bits(x) - bits(y));
        else return x - y;
    }
};
struct Multiply {
    template <class T> static T apply(T x, T y) {
        if constexpr (isSigned<T>) return wrap(bits(x) * bits(y));
        else return x * y;
    }
};
struct Divide {
    template <class T> static T apply(T x, T y) { return x / y; }  // floats only
};
struct FloorDivide {
    template <class T> static T apply(T x, T y) {
        if constexpr (isFloat<T>) {
            return std::floor(x / y);
        } else if constexpr (isSigned<T>) {
            // Integer division by zero is undefined in C++ and traps on x86, so it yields 0; the
            // float branch leaves it to IEEE infinities and NaN.
            if (y == 0) return 0;
            // The smallest int64 divided by -1 does not fit in int64. Negating in uint64 wraps it
            // back to itself.
            if (y == -1) return wrap(0 - bits(x));
            T quotient = x / y;
            // C++ division truncates towards zero, so an inexact quotient of operands with
            // opposite signs is one too high. For -7 and 2, the quotient -3 leaves remainder -1
            // and becomes -4.
            if ((x % y != 0) && ((x < 0) != (y < 0))) --quotient;
            return quotient;
        } else {
            return y == 0 ? 0 : x / y;
        }
    }
};
struct Remainder {
    template <class T> static T apply(T x, T y) {
        if constexpr (isFloat<T>) {
            T r = std::fmod(x, y);
            // fmod takes the sign of x, while this result follows y, so a nonzero remainder of the
            // other sign is shifted by one y: -7 and 3 give -1, then 2.
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            return r;
        } else if constexpr (isSigned<T>) {
            // Any integer is divisible by -1, and returning early avoids the overflowing smallest
            // int64 % -1.
            if (y == 0 || y == -1) return 0;
            T r = x % y;
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            return r;
        } else {
            return y == 0 ? 0 : x % y;
        }
    }
};
struct Power {
    template <class T> static T apply(T x, T y) {
        if constexpr (isFloat<T>) {
            return std::pow(x, y);
        } else {
            if constexpr (isSigned<T>) {
                // A negative exponent means a reciprocal, which truncates to 0 unless x is 1 or
                // -1. For -1 the low bit of y gives the parity, in two's complement also for
                // negative y. A base of 0 gives 0 too.
                if (y < 0) return x == 1 ? 1 : (x == -1 ? ((y & 1) ? -1 : 1) : 0);
            }
            std::uint64_t base = static_cast<std::uint64_t>(x);
            std::uint64_t exponent = static_cast<std::uint64_t>(y);
            std::uint64_t result = 1;
            // Squares the base once per exponent bit and multiplies it in where the bit is set.
            // For 3 to the 5th, bits 101 take 3 and 81, giving 243. Exponent 0 skips the loop and
            // leaves 1, and overflow wraps.
            while (exponent != 0) {
                if (exponent & 1u) result *= base;
                base *= base;
                exponent >>= 1u;
            }
            return static_cast<T>(result);
        }
    }
};
struct Maximum {
    template <class T> static T apply(T x, T y) {
        if constexpr (isFloat<T>) {
            // A comparison with NaN is false, so without this test a NaN in x would be dropped and
            // y returned.
            if (x != x) return x;
            if (y != y) return y;
        }
        return x > y ? x : y;
    }
};
struct Minimum {
    template <class T> static T apply(T x, T y) {
        if constexpr (isFloat<T>) {
            if (x != x) return x;
            if (y != y) return y;
        }
        return x < y ? x : y;
    }
};
struct LogAddExp {
    template <class T> static T apply(T x, T y) {  // floats only
        if (x != x || y != y) return std::numeric_limits<T>::quiet_NaN();
        const T larger = x > y ? x : y;
        // Two equal infinities would make x - y NaN in the next line, so they return here.
        if (std::isinf(larger)) return larger;  // +∞, or both −∞
        // Factoring out the larger value keeps exp at or below 1, so it cannot overflow: 1000 and
        // 1000 give 1000 + log 2, about 1000.693.
        return larger + std::log1p(std::exp(-std::fabs(x - y)));
    }
};

// With a NaN operand NotEqual is true and the other five comparisons are false.
struct Equal { template <class T> static bool apply(T x, T y) { return x == y; } };
struct NotEqual { template <class T> static bool apply(T x, T y) { return x != y; } };
struct Less { template <class T> static bool apply(T x, T y) { return x < y; } };
struct LessEqual { template <class T> static bool apply(T x, T y) { return x <= y; } };
struct Greater { template <class T> static bool apply(T x, T y) { return x > y; } };
struct GreaterEqual { template <class T> static bool apply(T x, T y) { return x >= y; } };

struct LogicalAnd {
    // The bytes are combined bitwise, which matches logical and only while they hold 0 or 1; 2 & 1
    // would be 0.
    static BoolByte apply(BoolByte x, BoolByte y) { return BoolByte{static_cast<std::uint8_t>(x.value & y.value)}; }
};
struct LogicalOr {
    static BoolByte apply(BoolByte x, BoolByte y) { return BoolByte{static_cast<std::uint8_t>(x.value | y.value)}; }
};

struct BitwiseAnd { template <class T> static T apply(T x, T y) { return x & y; } };
struct BitwiseOr { template <class T> static T apply(T x, T y) { return x | y; } };
struct BitwiseXor { template <class T> static T apply(T x, T y) { return x ^ y; } };
struct LeftShift {
    template <class T> static T apply(T x, T y) {
        if constexpr (isSigned<T>) {
            if (y < 0) return 0;
        }
        // Shifting a 64-bit value by 64 or more is undefined in C++, so every bit counts as
        // shifted out.
        if (y >= 64) return 0;
        return static_cast<T>(static_cast<std::uint64_t>(x) << static_cast<unsigned>(y));
    }
};
struct RightShift {
    template <class T> static T apply(T x, T y) {
        if constexpr (isSigned<T>) {
            if (y < 0) return 0;
            // Continues the sign fill of an arithmetic shift: negative values settle at -1 and
            // others at 0.
            if (y >= 64) return x < 0 ? -1 : 0;
        } else {
            if (y >= 64) return 0;
        }
        return x >> static_cast<unsigned>(y);
    }
};

// Unary.
struct Abs {
    template <class T> static T apply(T x) {
        // The smallest int64 has no positive counterpart and comes back unchanged, still negative.
        if constexpr (isFloat<T>) return std::fabs(x);
        else if constexpr (isSigned<T>) return x < 0 ? wrap(0 - bits(x)) : x;
        else return x;
    }
};
struct Negative {
    template <class T> static T apply(T x) {
        if constexpr (isFloat<T>) return -x;
        else if constexpr (isSigned<T>) return wrap(0 - bits(x));
        else return 0 - x;
    }
};
struct Sign {
    template <class T> static T apply(T x) {
        if constexpr (isFloat<T>) {
            // Both comparisons below are false for NaN, which would turn it into 0.
            if (x != x) return x;
            return static_cast<T>((x > 0) - (x < 0));
        } else if constexpr (isSigned<T>) {
            return static_cast<T>((x > 0) - (x < 0));
        } else {
            return static_cast<T>(x > 0);
        }
    }
};
struct Square { template <class T> static T apply(T x) { return Multiply::apply(x, x); } };
struct Sqrt { template <class T> static T apply(T x) { return std::sqrt(x); } };
struct Rsqrt { template <class T> static T apply(T x) { return T(1) / std::sqrt(x); } };
struct Reciprocal { template <class T> static T apply(T x) { return T(1) / x; } };
struct Exp {
    template <class T> static T apply(T x) { return std::exp(x); }
    // Takes float only; double goes through apply.
    static void applyVector(const float* in, float* out, std::int64_t count) { vector::exp(in, out, count); }
};
struct Expm1 { template <class T> static T apply(T x) { return std::expm1(x); } };
struct Log { template <class T> static T apply(T x) { return std::log(x); } };
struct Log1p { template <class T> static T apply(T x) { return std::log1p(x); } };
struct Log2 { template <class T> static T apply(T x) { return std::log2(x); } };
struct Log10 { template <class T> static T apply(T x) { return std::log10(x); } };
struct Sin { template <class T> static T apply(T x) { return std::sin(x); } };
struct Cos { template <class T> static T apply(T x) { return std::cos(x); } };
struct Tan { template <class T> static T apply(T x) { return std::tan(x); } };
struct Tanh { template <class T> static T apply(T x) { return std::tanh(x); } };
struct Sigmoid {
    template <class T> static T apply(T x) { return T(1) / (T(1) + std::exp(-x)); }
    static void applyVector(const float* in, float* out, std::int64_t count) { vector::sigmoid(in, out, count); }
};
struct Silu {
    template <class T> static T apply(T x) { return x / (T(1) + std::exp(-x)); }
    static void applyVector(const float* in, float* out, std::int64_t count) { vector::silu(in, out, count); }
};
struct Erf { template <class T> static T apply(T x) { return std::erf(x); } };
struct Floor { template <class T> static T apply(T x) { return std::floor(x); } };
struct Ceil { template <class T> static T apply(T x) { return std::ceil(x); } };
// Follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5 gives 4.
struct Round { template <class T> static T apply(T x) { return std::nearbyint(x); } };
// Only NaN differs from itself, which holds only if the compiler keeps IEEE comparisons;
// finite-math options may fold this to false.
struct IsNan { template <class T> static bool apply(T x) { return x != x; } };
struct IsInf { template <class T> static bool apply(T x) { return std::isinf(x); } };
struct IsFinite { template <class T> static bool apply(T x) { return std::isfinite(x); } };
struct LogicalNot {
    static BoolByte apply(BoolByte x) { return BoolByte{static_cast<std::uint8_t>(x.value == 0)}; }
};
struct BitwiseInvert { template <class T> static T apply(T x) { return ~x; } };

}  // namespace korvel::mx::kernels::ops
