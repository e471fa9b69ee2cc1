#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace korvel {

// Byte and token arithmetic that refuses instead of wrapping: each returns nothing on overflow.
inline std::optional<std::uint64_t> checkedAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t result;
    if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
    return result;
}
inline std::optional<std::uint64_t> checkedSubtract(std::uint64_t a, std::uint64_t b) {
    std::uint64_t result;
    if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
    return result;
}
inline std::optional<std::uint64_t> checkedMultiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t result;
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}
inline std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
    return result;
}
inline std::optional<std::int64_t> checkedSubtract(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
    return result;
}
inline std::optional<std::int64_t> checkedMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}

// Saturating forms for the places that clamp rather than refuse.
inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return checkedAdd(a, b).value_or(UINT64_MAX);
}
inline std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
    return checkedMultiply(a, b).value_or(UINT64_MAX);
}
// Signed forms that stay at INT64_MAX or INT64_MIN instead of wrapping, for totals of stored
// counts that outside data may have made arbitrarily large.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    if (const auto sum = checkedAdd(a, b)) return *sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}
inline std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
    if (const auto difference = checkedSubtract(a, b)) return *difference;
    return b < 0 ? INT64_MAX : INT64_MIN;
}
// The total of byte counts, staying at UINT64_MAX once it is reached; 0 for none.
inline std::uint64_t saturatingSum(std::span<const std::uint64_t> values) {
    std::uint64_t total = 0;
    for (const std::uint64_t value : values) total = saturatingAdd(total, value);
    return total;
}

}  // namespace korvel
