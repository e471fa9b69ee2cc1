#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "KORVELArray/Dtype.h"
#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/VectorKernels.h"

namespace korvel::mx::kernels {

// The byte of a bool array. Any non-zero byte reads as true.
struct BoolByte {
    std::uint8_t value = 0;
};

// Widens a stored element to something C++ arithmetic works on.
template <class S>
inline auto widen(S stored) {
    if constexpr (std::is_same_v<S, BoolByte>) return static_cast<std::uint8_t>(stored.value != 0);
    else if constexpr (std::is_same_v<S, float16_t>) return float16ToFloat(stored.bits);
    else if constexpr (std::is_same_v<S, bfloat16_t>) return bfloat16ToFloat(stored.bits);
    else return stored;
}

// Float to integer conversion that saturates and maps NaN to 0, where a plain cast would be
// undefined behaviour for out-of-range values.
template <class To, class From>
inline To saturatingCast(From value) {
    if (value != value) return To{0};
    constexpr From low = static_cast<From>(std::numeric_limits<To>::lowest());
    constexpr From high = static_cast<From>(std::numeric_limits<To>::max());
    if (value <= low) return std::numeric_limits<To>::lowest();
    // `high` may have rounded up to 2^bits, so `>=` catches every value that does not fit.
    if (value >= high) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

// Converts one element between the stored and compute types. Integer narrowing wraps (two's
// complement), float to integer truncates toward zero and saturates, anything to bool tests for
// non-zero, float64 to a 16-bit float rounds through float32.
template <class To, class From>
inline To convertValue(From from) {
    const auto wide = widen(from);
    using Wide = decltype(wide);
    if constexpr (std::is_same_v<To, BoolByte>) {
        return BoolByte{static_cast<std::uint8_t>(wide != 0)};
    } else if constexpr (std::is_same_v<To, float16_t>) {
        return float16_t{floatToFloat16(static_cast<float>(wide))};
    } else if constexpr (std::is_same_v<To, bfloat16_t>) {
        return bfloat16_t{floatToBfloat16(static_cast<float>(wide))};
    } else if constexpr (std::is_integral_v<To> && std::is_floating_point_v<Wide>) {
        return saturatingCast<To>(wide);
    } else {
        return static_cast<To>(wide);
    }
}

// Calls fn(Tag{}) with Tag::type the stored C++ type of `dtype`.
template <class T> struct TypeTag { using type = T; };

template <class Fn>
inline decltype(auto) dispatchStored(Dtype dtype, Fn&& fn) {
    switch (dtype) {
    case Dtype::bool_: return fn(TypeTag<BoolByte>{});
    case Dtype::uint8: return fn(TypeTag<std::uint8_t>{});
    case Dtype::int8: return fn(TypeTag<std::int8_t>{});
    case Dtype::int16: return fn(TypeTag<std::int16_t>{});
    case Dtype::uint16: return fn(TypeTag<std::uint16_t>{});
    case Dtype::int32: return fn(TypeTag<std::int32_t>{});
    case Dtype::uint32: return fn(TypeTag<std::uint32_t>{});
    case Dtype::int64: return fn(TypeTag<std::int64_t>{});
    case Dtype::uint64: return fn(TypeTag<std::uint64_t>{});
    case Dtype::float16: return fn(TypeTag<float16_t>{});
    case Dtype::bfloat16: return fn(TypeTag<bfloat16_t>{});
    case Dtype::float32: return fn(TypeTag<float>{});
    case Dtype::float64: return fn(TypeTag<double>{});
    }
    return fn(TypeTag<float>{});
}

// The types kernels compute in: BoolByte for logic, int64/uint64 for integers, float for float32
// and narrower floats, double for float64.
enum class ComputeKind { logical, signedInteger, unsignedInteger, single, double_ };

constexpr ComputeKind computeKindOf(Dtype dtype) {
    if (dtype == Dtype::bool_) return ComputeKind::logical;
    if (dtype == Dtype::float64) return ComputeKind::double_;
    if (isFloating(dtype)) return ComputeKind::single;
    if (dtype == Dtype::uint64) return ComputeKind::unsignedInteger;
    return ComputeKind::signedInteger;
}

template <class Fn>
inline decltype(auto) dispatchCompute(ComputeKind kind, Fn&& fn) {
    switch (kind) {
    case ComputeKind::logical: return fn(TypeTag<BoolByte>{});
    case ComputeKind::signedInteger: return fn(TypeTag<std::int64_t>{});
    case ComputeKind::unsignedInteger: return fn(TypeTag<std::uint64_t>{});
    case ComputeKind::single: return fn(TypeTag<float>{});
    case ComputeKind::double_: return fn(TypeTag<double>{});
    }
    return fn(TypeTag<float>{});
}

// Reads `count` elements of `dtype`, `stride` elements apart, converting each to T.
template <class T>
inline void loadConverted(Dtype dtype, const void* base, std::int64_t stride, std::int64_t count, T* out) {
    if constexpr (std::is_same_v<T, float>) {
        if (stride == 1 && dtype == Dtype::bfloat16) return vector::bfloat16ToFloat(static_cast<const std::uint16_t*>(base), out, count);
        if (stride == 1 && dtype == Dtype::float16) return vector::float16ToFloat(static_cast<const std::uint16_t*>(base), out, count);
    }
    dispatchStored(dtype, [&](auto tag) {
        using S = typename decltype(tag)::type;
        const S* source = static_cast<const S*>(base);
        if (stride == 1) {
            for (std::int64_t i = 0; i < count; ++i) out[i] = convertValue<T>(source[i]);
        } else {
            for (std::int64_t i = 0; i < count; ++i) out[i] = convertValue<T>(source[i * stride]);
        }
    });
}

// Writes `count` values of T as elements of `dtype`, `stride` elements apart.
template <class T>
inline void storeConverted(Dtype dtype, void* base, std::int64_t stride, std::int64_t count, const T* in) {
    if constexpr (std::is_same_v<T, float>) {
        if (stride == 1 && dtype == Dtype::bfloat16) return vector::floatToBfloat16(in, static_cast<std::uint16_t*>(base), count);
        if (stride == 1 && dtype == Dtype::float16) return vector::floatToFloat16(in, static_cast<std::uint16_t*>(base), count);
    }
    dispatchStored(dtype, [&](auto tag) {
        using S = typename decltype(tag)::type;
        S* target = static_cast<S*>(base);
        if (stride == 1) {
            for (std::int64_t i = 0; i < count; ++i) target[i] = convertValue<S>(in[i]);
        } else {
            for (std::int64_t i = 0; i < count; ++i) target[i * stride] = convertValue<S>(in[i]);
        }
    });
}

// Rounds float values to what an array of the 16-bit float `dtype` holds and reads them back, in
// place, through `bits` (room for `count` values); any other dtype leaves them as they are.
inline void roundThrough(Dtype dtype, float* values, std::uint16_t* bits, std::int64_t count) {
    if (dtype == Dtype::bfloat16) {
        vector::floatToBfloat16(values, bits, count);
        vector::bfloat16ToFloat(bits, values, count);
    } else if (dtype == Dtype::float16) {
        vector::floatToFloat16(values, bits, count);
        vector::float16ToFloat(bits, values, count);
    }
}

template <class T>
constexpr bool storedAs(Dtype dtype) {
    if constexpr (std::is_same_v<T, BoolByte>) return dtype == Dtype::bool_;
    else if constexpr (std::is_same_v<T, std::int64_t>) return dtype == Dtype::int64;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return dtype == Dtype::uint64;
    else if constexpr (std::is_same_v<T, float>) return dtype == Dtype::float32;
    else if constexpr (std::is_same_v<T, double>) return dtype == Dtype::float64;
    else return false;
}

}  // namespace korvel::mx::kernels
