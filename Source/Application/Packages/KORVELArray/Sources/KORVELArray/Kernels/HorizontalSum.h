#pragma once

#include <immintrin.h>

namespace korvel::mx::kernels {

// The sum of a vector's eight lanes. For AVX2 kernels; always inlined into its caller.
__attribute__((target("avx2"), always_inline)) inline float horizontalSum(__m256 v) {
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quad = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(quad, _mm_movehdup_ps(quad)));
}

}  // namespace korvel::mx::kernels
