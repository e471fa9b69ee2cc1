#pragma once

// Sixteen bfloat16 values at a time on 512-bit registers (AVX-512 F), for kernels compiled for
// that target. The rounding is the scalar one of `floatToBfloat16` (to nearest, ties to even, a
// NaN kept as a quiet NaN of its high bits), done in integers: it keeps subnormals, which the
// conversion instruction of AVX512_BF16 flushes.

#include <immintrin.h>

namespace korvel::mx::kernels {

#define KORVEL_BFLOAT16_WIDE __attribute__((target("avx512f"), always_inline)) inline

// Every lane: the zero-masking forms stand in for the plain ones, whose undefined pass-through
// operand GCC 12 reports as maybe uninitialised.
inline constexpr __mmask16 allLanes = 0xFFFF;

// The float32 values of sixteen bfloat16 bit patterns.
KORVEL_BFLOAT16_WIDE __m512 widenBfloat16Wide(__m256i bits) { return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(allLanes, _mm512_maskz_cvtepu16_epi32(allLanes, bits), 16)); }

// Sixteen float32 values rounded to bfloat16, each bit pattern in the low half of its 32-bit lane.
KORVEL_BFLOAT16_WIDE __m512i roundToBfloat16Wide(__m512 values) {
    const __m512i x = _mm512_castps_si512(values);
    const __m512i high = _mm512_maskz_srli_epi32(allLanes, x, 16);
    const __m512i lowestKept = _mm512_and_si512(high, _mm512_set1_epi32(1));
    const __m512i rounded = _mm512_maskz_srli_epi32(allLanes, _mm512_add_epi32(_mm512_add_epi32(x, _mm512_set1_epi32(0x7FFF)), lowestKept), 16);
    const __mmask16 nan = _mm512_cmpgt_epu32_mask(_mm512_and_si512(x, _mm512_set1_epi32(0x7FFFFFFF)), _mm512_set1_epi32(0x7F800000));
    return _mm512_mask_blend_epi32(nan, rounded, _mm512_or_si512(high, _mm512_set1_epi32(0x40)));
}

// Those bit patterns packed into sixteen 16-bit values.
KORVEL_BFLOAT16_WIDE __m256i packBfloat16Wide(__m512i rounded) { return _mm512_maskz_cvtepi32_epi16(allLanes, rounded); }

// A rounded value read back as float32, as if stored and loaded.
KORVEL_BFLOAT16_WIDE __m512 roundedAsFloatWide(__m512i rounded) { return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(allLanes, rounded, 16)); }

}  // namespace korvel::mx::kernels
