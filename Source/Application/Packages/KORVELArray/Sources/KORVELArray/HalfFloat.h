#pragma once

#include <bit>
#include <cstdint>

namespace korvel::mx {

// 16-bit float storage types. They hold the bits only; arithmetic happens in float32 after
// conversion. Conversions from float32 round to nearest, ties to even; NaN stays NaN (quiet).

struct bfloat16_t {
    std::uint16_t bits = 0;
};

struct float16_t {
    std::uint16_t bits = 0;
};

inline float bfloat16ToFloat(std::uint16_t bits) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

inline std::uint16_t floatToBfloat16(float value) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x0040u);
    const std::uint32_t roundingBias = 0x7FFFu + ((x >> 16) & 1u);
    return static_cast<std::uint16_t>((x + roundingBias) >> 16);
}

inline float float16ToFloat(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    const std::uint32_t mantissa = bits & 0x3FFu;
    if (exponent == 0) {
        // Zero or subnormal: mantissa × 2^-24 is exact in float32.
        const float magnitude = static_cast<float>(mantissa) * 0x1.0p-24f;
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | sign);
    }
    if (exponent == 31) {
        // Infinity, or NaN made quiet (as the hardware conversion does).
        const std::uint32_t quiet = mantissa != 0 ? 0x00400000u : 0;
        return std::bit_cast<float>(sign | 0x7F800000u | quiet | (mantissa << 13));
    }
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

inline std::uint16_t floatToFloat16(float value) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t magnitude = x & 0x7FFFFFFFu;
    if (magnitude > 0x7F800000u) {
        return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu));
    }
    if (magnitude >= 0x47800000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // ≥ 65536 or ∞
    if (magnitude >= 0x38800000u) {
        // Normal in half precision: re-bias the exponent (127 → 15) and drop 13 mantissa bits. A
        // carry out of the mantissa correctly bumps the exponent, up to infinity at 65520.
        const std::uint32_t rebiased = magnitude - 0x38000000u;
        const std::uint32_t rounded = rebiased + 0x0FFFu + ((rebiased >> 13) & 1u);
        return static_cast<std::uint16_t>(sign | (rounded >> 13));
    }
    if (magnitude <= 0x33000000u) return sign;  // ≤ 2^-25 rounds to zero (the tie goes to even)
    // Half subnormal: count in units of 2^-24.
    const std::uint32_t exponent = magnitude >> 23;
    const std::uint32_t significand = (magnitude & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 126u - exponent;
    std::uint32_t quotient = significand >> shift;
    const std::uint32_t remainder = significand & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    if (remainder > halfway || (remainder == halfway && (quotient & 1u) != 0)) ++quotient;
    return static_cast<std::uint16_t>(sign | quotient);
}

}  // namespace korvel::mx
