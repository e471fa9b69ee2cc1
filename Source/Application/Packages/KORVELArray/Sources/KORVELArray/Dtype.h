#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::mx {

// The element types of an array. The order is fixed: code that stores or compares a `Dtype`
// by ordinal relies on it.
enum class Dtype : std::uint8_t {
    bool_,
    uint8,
    int8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    float16,
    bfloat16,
    float32,
    float64,
};

inline constexpr int dtypeCount = 13;

inline constexpr Dtype bool_ = Dtype::bool_;
inline constexpr Dtype uint8 = Dtype::uint8;
inline constexpr Dtype int8 = Dtype::int8;
inline constexpr Dtype int16 = Dtype::int16;
inline constexpr Dtype uint16 = Dtype::uint16;
inline constexpr Dtype int32 = Dtype::int32;
inline constexpr Dtype uint32 = Dtype::uint32;
inline constexpr Dtype int64 = Dtype::int64;
inline constexpr Dtype uint64 = Dtype::uint64;
inline constexpr Dtype float16 = Dtype::float16;
inline constexpr Dtype bfloat16 = Dtype::bfloat16;
inline constexpr Dtype float32 = Dtype::float32;
inline constexpr Dtype float64 = Dtype::float64;

// Bytes per element.
constexpr std::size_t size_of(Dtype type) {
    switch (type) {
    case Dtype::bool_: case Dtype::uint8: case Dtype::int8: return 1;
    case Dtype::int16: case Dtype::uint16: case Dtype::float16: case Dtype::bfloat16: return 2;
    case Dtype::int32: case Dtype::uint32: case Dtype::float32: return 4;
    case Dtype::int64: case Dtype::uint64: case Dtype::float64: return 8;
    }
    return 0;
}

constexpr bool isFloating(Dtype type) {
    return type == Dtype::float16 || type == Dtype::bfloat16 || type == Dtype::float32 ||
           type == Dtype::float64;
}
constexpr bool isUnsigned(Dtype type) {
    return type == Dtype::uint8 || type == Dtype::uint16 || type == Dtype::uint32 ||
           type == Dtype::uint64;
}
constexpr bool isSignedInteger(Dtype type) {
    return type == Dtype::int8 || type == Dtype::int16 || type == Dtype::int32 ||
           type == Dtype::int64;
}
constexpr bool isInteger(Dtype type) { return isUnsigned(type) || isSignedInteger(type); }

// The lower-case name ("bfloat16", "bool").
std::string_view dtypeName(Dtype type);

// The type both operands of a binary operation are converted to, following the array library's
// table: bool yields to anything; two float widths meet at the wider one, except float16 with
// bfloat16, which meet at float32; an unsigned and a signed integer meet at the signed type wide
// enough for both, and uint64 with a signed integer at float32.
Dtype promoteTypes(Dtype a, Dtype b);

}  // namespace korvel::mx
