/*
 * Runs the gated delta recurrence over a range of state rows, one position after another, and
 * writes the output of each position and row. Three sets of vector primitives (scalar, AVX2 with
 * FMA, AVX-512F) offer the same four operations, and one macro holds the loop that calls them,
 * expanded once per instruction set. A caller asks which path the processor can run, then passes
 * that path to the row function, which dispatches without checking it again. State is carried from
 * position to position in the head's state buffer, so positions must go by in order, while rows
 * never read one another. A plain double-precision loop computes the same recurrence as a
 * reference for the float kernels.
 */
#include "KORVELModels/GatedDeltaKernels.h"

#include <algorithm>
#include <immintrin.h>

#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::models::kernels {

namespace {

// Rows of one head updated together over a run of positions: the rows' state (8 × Dk floats) and
// the run's keys and queries (2 × 16 × Dk floats) stay in the first-level cache while the run's
// positions go by.
constexpr std::int64_t rowTile = 8;
// With 20 positions the runs are 0 to 8, 8 to 16 and 16 to 20. Every row tile finishes a run
// before the next run starts, which is valid because a row depends on its own earlier positions
// only.
constexpr std::int64_t positionRun = 8;

// The inlining is forced so that the primitives dissolve into the row loop, where they are called
// for every position and group of rows.
#define KORVEL_GATED_DELTA_INLINE __attribute__((always_inline)) inline

// The interface that the row macro expects of its Ops argument: dot and update for a single row,
// dot4 and update4 for four consecutive rows. The other sets must keep these signatures and the
// same meaning of keep, since the macro text is shared.
struct ScalarOps {
    static KORVEL_GATED_DELTA_INLINE float dot(const float* a, const float* b, std::int64_t n) {
        // Four partial sums mimic vector lanes. The order of additions differs from a plain
        // running sum, so the last bits of the result may differ between paths.
        float sums[4] = {0, 0, 0, 0};
        std::int64_t j = 0;
        for (; j + 4 <= n; j += 4) {
            for (int lane = 0; lane < 4; ++lane) sums[lane] += a[j + lane] * b[j + lane];
        }
        // The lanes are folded before the tail, so the remaining n mod 4 products are added to the
        // finished sum one by one.
        float sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        for (; j < n; ++j) sum += a[j] * b[j];
        return sum;
    }

    // t ← g·s + delta·k (unless the position is masked) and returns (g·s + delta·k) · q; t is s
    // itself except where a row is first read from the state before position 0.
    static KORVEL_GATED_DELTA_INLINE float update(const float* s, float* t, const float* k, const float* q, float g, float delta, std::int64_t n,
                                                  bool keep) {
        // The output is summed from the updated values while they are at hand, which saves a
        // second pass over the row for the product with q.
        float sums[4] = {0, 0, 0, 0};
        std::int64_t j = 0;
        for (; j + 4 <= n; j += 4) {
            for (int lane = 0; lane < 4; ++lane) {
                const float updated = g * s[j + lane] + delta * k[j + lane];
                sums[lane] += updated * q[j + lane];
                // Only the store depends on keep; the sum above takes the updated value either
                // way, so a masked position still yields an output. Each element of s is read
                // before the same element of t is written, which lets s and t be the same row.
                if (keep) t[j + lane] = updated;
            }
        }
        float sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        for (; j < n; ++j) {
            const float updated = g * s[j] + delta * k[j];
            sum += updated * q[j];
            if (keep) t[j] = updated;
        }
        return sum;
    }

    // Four consecutive rows of one state at once (rows n floats apart).
    static KORVEL_GATED_DELTA_INLINE void dot4(const float* s, const float* k, std::int64_t n, float* out) {
        // Row r starts at s + r * n, so the rows must be packed with no padding between them.
        for (int r = 0; r < 4; ++r) out[r] = dot(s + r * n, k, n);
    }
    static KORVEL_GATED_DELTA_INLINE void update4(const float* s, float* t, const float* k, const float* q, float g, const float* delta,
                                                  std::int64_t n, bool keep, float* out) {
        // All four rows share k, q and g, but each has its own delta, because delta depends on the
        // row's value and prediction.
        for (int r = 0; r < 4; ++r) out[r] = update(s + r * n, t + r * n, k, q, g, delta[r], n, keep);
    }
};

#define KORVEL_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// Folds eight lanes to four, two and one. For lanes 1 to 8, pair is [6, 8, 10, 12], the low lanes
// of quad are 16 and 20, and the last add gives 36.
KORVEL_AVX2_INLINE float sumLanes(__m256 v) {
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quad = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(quad, _mm_movehdup_ps(quad)));
}

// The sums of four vectors' lanes as one vector [Σa, Σb, Σc, Σd]: three horizontal adds for all
// four, where a sum of each alone takes its own chain of shuffles.
KORVEL_AVX2_INLINE __m128 sumLanes4(__m256 a, __m256 b, __m256 c, __m256 d) {
    // A 256-bit horizontal add works within each 128-bit half. After two levels the low half of
    // abcd holds the sums of lanes 0 to 3 of a, b, c and d, and the high half those of lanes 4 to
    // 7, so adding the halves completes all four sums in argument order.
    const __m256 ab = _mm256_hadd_ps(a, b);
    const __m256 cd = _mm256_hadd_ps(c, d);
    const __m256 abcd = _mm256_hadd_ps(ab, cd);
    return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

// The 256-bit set. Loads and stores are the unaligned forms, so rows, keys and queries need no
// particular alignment, and lengths that are not a multiple of 8 end in scalar tails.
struct AVX2Ops {
    // Two accumulators let consecutive FMAs proceed without waiting on each other's result. For n
    // = 30, the first loop takes 16 channels, the second 8 and the scalar tail the last 6.
    static KORVEL_AVX2_INLINE float dot(const float* a, const float* b, std::int64_t n) {
        __m256 first = _mm256_setzero_ps();
        __m256 second = _mm256_setzero_ps();
        std::int64_t j = 0;
        for (; j + 16 <= n; j += 16) {
            first = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), first);
            second = _mm256_fmadd_ps(_mm256_loadu_ps(a + j + 8), _mm256_loadu_ps(b + j + 8), second);
        }
        // Runs at most once, since fewer than 16 channels remain here.
        for (; j + 8 <= n; j += 8) first = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), first);
        float sum = sumLanes(_mm256_add_ps(first, second));
        for (; j < n; ++j) sum += a[j] * b[j];
        return sum;
    }

    // Combines the decay, the rank-one step and the product with q in one pass over the row. Both
    // blocks of 8 are computed before either is stored, and later iterations touch other channels,
    // so updating in place with t equal to s is sound.
    static KORVEL_AVX2_INLINE float update(const float* s, float* t, const float* k, const float* q, float g, float delta, std::int64_t n,
                                           bool keep) {
        const __m256 decay = _mm256_set1_ps(g);
        const __m256 step = _mm256_set1_ps(delta);
        __m256 first = _mm256_setzero_ps();
        __m256 second = _mm256_setzero_ps();
        std::int64_t j = 0;
        for (; j + 16 <= n; j += 16) {
            const __m256 a = _mm256_fmadd_ps(step, _mm256_loadu_ps(k + j), _mm256_mul_ps(decay, _mm256_loadu_ps(s + j)));
            const __m256 b = _mm256_fmadd_ps(step, _mm256_loadu_ps(k + j + 8), _mm256_mul_ps(decay, _mm256_loadu_ps(s + j + 8)));
            first = _mm256_fmadd_ps(a, _mm256_loadu_ps(q + j), first);
            second = _mm256_fmadd_ps(b, _mm256_loadu_ps(q + j + 8), second);
            if (keep) {
                _mm256_storeu_ps(t + j, a);
                _mm256_storeu_ps(t + j + 8, b);
            }
        }
        for (; j + 8 <= n; j += 8) {
            const __m256 a = _mm256_fmadd_ps(step, _mm256_loadu_ps(k + j), _mm256_mul_ps(decay, _mm256_loadu_ps(s + j)));
            first = _mm256_fmadd_ps(a, _mm256_loadu_ps(q + j), first);
            if (keep) _mm256_storeu_ps(t + j, a);
        }
        float sum = sumLanes(_mm256_add_ps(first, second));
        // The tail repeats the vector formula on the last n mod 8 channels and must stay in step
        // with it, including the test of keep before the store.
        for (; j < n; ++j) {
            const float updated = g * s[j] + delta * k[j];
            sum += updated * q[j];
            if (keep) t[j] = updated;
        }
        return sum;
    }

    // Four rows share every load of k and q: per 8 channels one k (and q) load serves four FMAs.
    // Written out row by row so that the sums stay in registers at any optimisation level.
    static KORVEL_AVX2_INLINE void dot4(const float* s, const float* k, std::int64_t n, float* out) {
        // One accumulator per row is enough here: the four rows' FMAs are already independent of
        // one another, as the two accumulators are in the single-row form.
        __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps(), sum2 = _mm256_setzero_ps(), sum3 = _mm256_setzero_ps();
        std::int64_t j = 0;
        for (; j + 8 <= n; j += 8) {
            const __m256 key = _mm256_loadu_ps(k + j);
            sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(s + j), key, sum0);
            sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(s + n + j), key, sum1);
            sum2 = _mm256_fmadd_ps(_mm256_loadu_ps(s + 2 * n + j), key, sum2);
            sum3 = _mm256_fmadd_ps(_mm256_loadu_ps(s + 3 * n + j), key, sum3);
        }
        // This store sets all four outputs, so out needs no initial value but must have room for
        // four floats. It has to come before the tail, which adds to out; with n below 8 it stores
        // zeros.
        _mm_storeu_ps(out, sumLanes4(sum0, sum1, sum2, sum3));
        for (; j < n; ++j) {
            for (int r = 0; r < 4; ++r) out[r] += s[r * n + j] * k[j];
        }
    }

    // Making keep a template argument settles the store at compile time, so the inner loop carries
    // no branch for masked positions.
    template <bool keep>
    static KORVEL_AVX2_INLINE void update4Rows(const float* s, float* t, const float* k, const float* q, float g, const float* delta,
                                               std::int64_t n, float* out) {
        const __m256 decay = _mm256_set1_ps(g);
        const __m256 step0 = _mm256_set1_ps(delta[0]), step1 = _mm256_set1_ps(delta[1]);
        const __m256 step2 = _mm256_set1_ps(delta[2]), step3 = _mm256_set1_ps(delta[3]);
        __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps(), sum2 = _mm256_setzero_ps(), sum3 = _mm256_setzero_ps();
        std::int64_t j = 0;
        for (; j + 8 <= n; j += 8) {
            const __m256 key = _mm256_loadu_ps(k + j);
            const __m256 query = _mm256_loadu_ps(q + j);
            // The decayed state is formed first and the step is fused onto it, giving g * s +
            // delta * k with the multiplication by delta not rounded separately.
            const __m256 u0 = _mm256_fmadd_ps(step0, key, _mm256_mul_ps(decay, _mm256_loadu_ps(s + j)));
            const __m256 u1 = _mm256_fmadd_ps(step1, key, _mm256_mul_ps(decay, _mm256_loadu_ps(s + n + j)));
            const __m256 u2 = _mm256_fmadd_ps(step2, key, _mm256_mul_ps(decay, _mm256_loadu_ps(s + 2 * n + j)));
            const __m256 u3 = _mm256_fmadd_ps(step3, key, _mm256_mul_ps(decay, _mm256_loadu_ps(s + 3 * n + j)));
            sum0 = _mm256_fmadd_ps(u0, query, sum0);
            sum1 = _mm256_fmadd_ps(u1, query, sum1);
            sum2 = _mm256_fmadd_ps(u2, query, sum2);
            sum3 = _mm256_fmadd_ps(u3, query, sum3);
            // All four rows of this block have been loaded into u0 to u3 by now, so writing them
            // back over the source rows loses nothing.
            if constexpr (keep) {
                _mm256_storeu_ps(t + j, u0);
                _mm256_storeu_ps(t + n + j, u1);
                _mm256_storeu_ps(t + 2 * n + j, u2);
                _mm256_storeu_ps(t + 3 * n + j, u3);
            }
        }
        // The partial sums are written here and completed by the tail below, as in dot4.
        _mm_storeu_ps(out, sumLanes4(sum0, sum1, sum2, sum3));
        for (; j < n; ++j) {
            for (int r = 0; r < 4; ++r) {
                const float updated = g * s[r * n + j] + delta[r] * k[j];
                out[r] += updated * q[j];
                if constexpr (keep) t[r * n + j] = updated;
            }
        }
    }

    static KORVEL_AVX2_INLINE void update4(const float* s, float* t, const float* k, const float* q, float g, const float* delta, std::int64_t n,
                                           bool keep, float* out) {
        // Turns the run-time flag into the template argument, so the flag is tested once per group
        // of four rows rather than once per block of channels.
        if (keep) {
            update4Rows<true>(s, t, k, q, g, delta, n, out);
        } else {
            update4Rows<false>(s, t, k, q, g, delta, n, out);
        }
    }
};

// A function that is always inlined must fit the target of its caller, so the 512-bit helpers
// carry the attribute of the row function that uses them.
#define KORVEL_AVX512_INLINE __attribute__((target("avx512f"), always_inline)) inline

// The two 256-bit halves of v added (a vector shuffle: GCC 12 warns falsely inside the extract
// intrinsics).
KORVEL_AVX512_INLINE __m256 halves(__m512 v) {
    const __m256 low = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 high = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm256_add_ps(low, high);
}

// Overload for sixteen lanes: one extra fold to eight, then the same steps as the 256-bit form.
KORVEL_AVX512_INLINE float sumLanes(__m512 v) {
    const __m256 half = halves(v);
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(half), _mm256_extractf128_ps(half, 1));
    const __m128 quad = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(quad, _mm_movehdup_ps(quad)));
}

// The same reduction as sumLanes4, repeated under the avx512f target so that it can be inlined
// into the functions below. The inputs are vectors already folded from 16 lanes to 8.
KORVEL_AVX512_INLINE __m128 sumHalves4(__m256 a, __m256 b, __m256 c, __m256 d) {
    const __m256 ab = _mm256_hadd_ps(a, b);
    const __m256 cd = _mm256_hadd_ps(c, d);
    const __m256 abcd = _mm256_hadd_ps(ab, cd);
    return _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1));
}

// The 512-bit set, with blocks of 16 channels. There is no 8-wide step, so a scalar tail can be up
// to 15 channels long.
struct AVX512Ops {
    // For n = 60, the first loop takes 32 channels, the second 16 and the scalar tail the
    // remaining 12.
    static KORVEL_AVX512_INLINE float dot(const float* a, const float* b, std::int64_t n) {
        __m512 first = _mm512_setzero_ps();
        __m512 second = _mm512_setzero_ps();
        std::int64_t j = 0;
        for (; j + 32 <= n; j += 32) {
            first = _mm512_fmadd_ps(_mm512_loadu_ps(a + j), _mm512_loadu_ps(b + j), first);
            second = _mm512_fmadd_ps(_mm512_loadu_ps(a + j + 16), _mm512_loadu_ps(b + j + 16), second);
        }
        for (; j + 16 <= n; j += 16) first = _mm512_fmadd_ps(_mm512_loadu_ps(a + j), _mm512_loadu_ps(b + j), first);
        float sum = sumLanes(_mm512_add_ps(first, second));
        for (; j < n; ++j) sum += a[j] * b[j];
        return sum;
    }

    // Uses a single accumulator and one block of 16 per step, unlike the AVX2 form with its paired
    // blocks; the result is the same up to the order of rounding.
    static KORVEL_AVX512_INLINE float update(const float* s, float* t, const float* k, const float* q, float g, float delta, std::int64_t n,
                                             bool keep) {
        const __m512 decay = _mm512_set1_ps(g);
        const __m512 step = _mm512_set1_ps(delta);
        __m512 sums = _mm512_setzero_ps();
        std::int64_t j = 0;
        for (; j + 16 <= n; j += 16) {
            const __m512 a = _mm512_fmadd_ps(step, _mm512_loadu_ps(k + j), _mm512_mul_ps(decay, _mm512_loadu_ps(s + j)));
            sums = _mm512_fmadd_ps(a, _mm512_loadu_ps(q + j), sums);
            if (keep) _mm512_storeu_ps(t + j, a);
        }
        float sum = sumLanes(sums);
        for (; j < n; ++j) {
            const float updated = g * s[j] + delta * k[j];
            sum += updated * q[j];
            if (keep) t[j] = updated;
        }
        return sum;
    }

    // Written out row by row, as in the AVX2 form: arrays of sums indexed in a loop were kept in
    // memory by GCC at -O2, a store and a reload per FMA.
    static KORVEL_AVX512_INLINE void dot4(const float* s, const float* k, std::int64_t n, float* out) {
        __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps(), sum2 = _mm512_setzero_ps(), sum3 = _mm512_setzero_ps();
        std::int64_t j = 0;
        for (; j + 16 <= n; j += 16) {
            const __m512 key = _mm512_loadu_ps(k + j);
            sum0 = _mm512_fmadd_ps(_mm512_loadu_ps(s + j), key, sum0);
            sum1 = _mm512_fmadd_ps(_mm512_loadu_ps(s + n + j), key, sum1);
            sum2 = _mm512_fmadd_ps(_mm512_loadu_ps(s + 2 * n + j), key, sum2);
            sum3 = _mm512_fmadd_ps(_mm512_loadu_ps(s + 3 * n + j), key, sum3);
        }
        // Each row's 16 partial sums are folded to 8, then the four rows are reduced together. The
        // store overwrites out, so the tail that adds to it must follow.
        _mm_storeu_ps(out, sumHalves4(halves(sum0), halves(sum1), halves(sum2), halves(sum3)));
        for (; j < n; ++j) {
            for (int r = 0; r < 4; ++r) out[r] += s[r * n + j] * k[j];
        }
    }

    // Follows the AVX2 version with blocks twice as wide: keep is fixed at compile time, and the
    // source rows are fully loaded before the stores, so s and t may coincide.
    template <bool keep>
    static KORVEL_AVX512_INLINE void update4Rows(const float* s, float* t, const float* k, const float* q, float g, const float* delta,
                                                 std::int64_t n, float* out) {
        const __m512 decay = _mm512_set1_ps(g);
        const __m512 step0 = _mm512_set1_ps(delta[0]), step1 = _mm512_set1_ps(delta[1]);
        const __m512 step2 = _mm512_set1_ps(delta[2]), step3 = _mm512_set1_ps(delta[3]);
        __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps(), sum2 = _mm512_setzero_ps(), sum3 = _mm512_setzero_ps();
        std::int64_t j = 0;
        for (; j + 16 <= n; j += 16) {
            const __m512 key = _mm512_loadu_ps(k + j);
            const __m512 query = _mm512_loadu_ps(q + j);
            const __m512 u0 = _mm512_fmadd_ps(step0, key, _mm512_mul_ps(decay, _mm512_loadu_ps(s + j)));
            const __m512 u1 = _mm512_fmadd_ps(step1, key, _mm512_mul_ps(decay, _mm512_loadu_ps(s + n + j)));
            const __m512 u2 = _mm512_fmadd_ps(step2, key, _mm512_mul_ps(decay, _mm512_loadu_ps(s + 2 * n + j)));
            const __m512 u3 = _mm512_fmadd_ps(step3, key, _mm512_mul_ps(decay, _mm512_loadu_ps(s + 3 * n + j)));
            sum0 = _mm512_fmadd_ps(u0, query, sum0);
            sum1 = _mm512_fmadd_ps(u1, query, sum1);
            sum2 = _mm512_fmadd_ps(u2, query, sum2);
            sum3 = _mm512_fmadd_ps(u3, query, sum3);
            if constexpr (keep) {
                _mm512_storeu_ps(t + j, u0);
                _mm512_storeu_ps(t + n + j, u1);
                _mm512_storeu_ps(t + 2 * n + j, u2);
                _mm512_storeu_ps(t + 3 * n + j, u3);
            }
        }
        _mm_storeu_ps(out, sumHalves4(halves(sum0), halves(sum1), halves(sum2), halves(sum3)));
        // Up to 15 channels per row are finished here, with the same decay, step and keep rule as
        // the vector loop.
        for (; j < n; ++j) {
            for (int r = 0; r < 4; ++r) {
                const float updated = g * s[r * n + j] + delta[r] * k[j];
                out[r] += updated * q[j];
                if constexpr (keep) t[r * n + j] = updated;
            }
        }
    }

    static KORVEL_AVX512_INLINE void update4(const float* s, float* t, const float* k, const float* q, float g, const float* delta,
                                             std::int64_t n, bool keep, float* out) {
        if (keep) {
            update4Rows<true>(s, t, k, q, g, delta, n, out);
        } else {
            update4Rows<false>(s, t, k, q, g, delta, n, out);
        }
    }
};

// The recurrence over rows [rowBegin, rowEnd): per position t and row i,
//   kv = g·(S_i · k), delta = (v_i − kv)·beta, S_i' = g·S_i + delta·k, y_i = S_i' · q,
// and S_i' is kept unless the position is masked. A macro rather than a template, so that each
// instruction set's copy is compiled with that set: a template body of its own would be compiled
// for the baseline and could not inline the vector operations.
#define KORVEL_GATED_DELTA_ROWS(Ops)                                                                       \
    const std::int64_t n = head.keyDim;                                                                    \
    for (std::int64_t runStart = 0; runStart < head.positions; runStart += positionRun) {                  \
        const std::int64_t runEnd = std::min(head.positions, runStart + positionRun);                      \
        for (std::int64_t tileStart = rowBegin; tileStart < rowEnd; tileStart += rowTile) {                \
            const std::int64_t tileEnd = std::min(rowEnd, tileStart + rowTile);                            \
            for (std::int64_t t = runStart; t < runEnd; ++t) {                                             \
                const float* k = head.k + t * head.keyStride;                                              \
                const float* q = head.q + t * head.keyStride;                                              \
                const float* v = head.v + t * head.valueStride;                                            \
                float* y = head.y + t * head.yStride;                                                      \
                const float g = head.g[t * head.gateStride];                                               \
                const float beta = head.beta[t * head.gateStride];                                         \
                const bool keep = head.mask == nullptr || head.mask[t * head.maskStride] != 0;             \
                /* Position 0 reads the given state and writes the new one: no pass to copy it. */         \
                const bool fromInitial = t == 0 && head.initialState != nullptr;                          \
                if (fromInitial && !keep) {                                                                \
                    std::copy(head.initialState + tileStart * n, head.initialState + tileEnd * n,          \
                              head.state + tileStart * n);                                                 \
                }                                                                                          \
                const float* source = fromInitial && keep ? head.initialState : head.state;                \
                std::int64_t row = tileStart;                                                              \
                for (; row + 4 <= tileEnd; row += 4) {                                                     \
                    const float* s = source + row * n;                                                     \
                    float predicted[4];                                                                    \
                    float delta[4];                                                                        \
                    Ops::dot4(s, k, n, predicted);                                                         \
                    for (int r = 0; r < 4; ++r) delta[r] = (v[row + r] - g * predicted[r]) * beta;         \
                    Ops::update4(s, head.state + row * n, k, q, g, delta, n, keep, y + row);               \
                }                                                                                          \
                for (; row < tileEnd; ++row) {                                                             \
                    const float* s = source + row * n;                                                     \
                    const float delta = (v[row] - g * Ops::dot(s, k, n)) * beta;                           \
                    y[row] = Ops::update(s, head.state + row * n, k, q, g, delta, n, keep);                \
                }                                                                                          \
            }                                                                                              \
        }                                                                                                  \
    }

// The macro body reads head, rowBegin and rowEnd by name, so these parameters cannot be renamed
// here alone. For one row with s = [1, 2], k = [1, 0], q = [1, 1], v = 3, g = 0.5 and beta = 0.5,
// the prediction s·k is 1, delta is (3 - 0.5) * 0.5 = 1.25, the new row is [1.75, 1] and y is
// 2.75. Were the position masked, y would still be 2.75 but the row would stay [1, 2].
void rowsScalar(const GatedDeltaHead& head, std::int64_t rowBegin, std::int64_t rowEnd) { KORVEL_GATED_DELTA_ROWS(ScalarOps) }

// The target attribute must match that of the AVX2Ops members, which could not be inlined
// otherwise. Rows 0 to 13, for example, form a tile of two groups of four and a tile with one
// group of four and a single row, number 12.
__attribute__((target("avx2,fma"))) void rowsAVX2(const GatedDeltaHead& head, std::int64_t rowBegin, std::int64_t rowEnd) {
    KORVEL_GATED_DELTA_ROWS(AVX2Ops)
}

// When position 0 is masked and an initial state is given, the macro copies that state into
// head.state, because position 1 reads from there. When it is kept, the update itself writes the
// new rows and no copy is needed.
__attribute__((target("avx512f"))) void rowsAVX512(const GatedDeltaHead& head, std::int64_t rowBegin, std::int64_t rowEnd) {
    KORVEL_GATED_DELTA_ROWS(AVX512Ops)
}

}  // namespace

// Tells whether this processor can run a path. It must hold for any path handed to gatedDeltaRows,
// since executing vector instructions the processor lacks ends in an illegal instruction fault.
bool gatedDeltaPathAvailable(GatedDeltaPath path) {
    switch (path) {
    case GatedDeltaPath::scalar: return true;
    case GatedDeltaPath::avx2: return mx::kernels::hasAVX2AndFMA();
    case GatedDeltaPath::avx512: {
        // The runtime's feature check also asks whether the system saves the 512-bit registers.
        static const bool supported = __builtin_cpu_supports("avx512f");
        // The static is initialised on the first call, thread-safely, and later calls just read
        // it.
        return supported;
    }
    }
    // Reached only by a value outside the enumerators handled above, which is reported as
    // unavailable.
    return false;
}

// Tries the widest vectors first and falls back step by step; the scalar path is always available,
// so the result can always be run.
GatedDeltaPath bestGatedDeltaPath() {
    if (gatedDeltaPathAvailable(GatedDeltaPath::avx512)) return GatedDeltaPath::avx512;
    if (gatedDeltaPathAvailable(GatedDeltaPath::avx2)) return GatedDeltaPath::avx2;
    return GatedDeltaPath::scalar;
}

// Processes rows from rowBegin up to but not including rowEnd over all positions; an empty range
// does nothing. A call writes only its own rows of head.state and of each position's y, so
// disjoint ranges of one head do not depend on each other. Calling it again on the same head
// continues from the updated state, unless initialState is set, in which case position 0 starts
// from that again.
void gatedDeltaRows(const GatedDeltaHead& head, std::int64_t rowBegin, std::int64_t rowEnd, GatedDeltaPath path) {
    switch (path) {
    case GatedDeltaPath::avx512: rowsAVX512(head, rowBegin, rowEnd); return;
    case GatedDeltaPath::avx2: rowsAVX2(head, rowBegin, rowEnd); return;
    case GatedDeltaPath::scalar: rowsScalar(head, rowBegin, rowEnd); return;
    }
}

// Works in double precision throughout, on buffers of its own. The caller must fill state with the
// starting values, valueDim rows of keyDim doubles, because neither head.state nor
// head.initialState is read here; on return it holds the final state.
void gatedDeltaReference(const GatedDeltaHead& head, double* state, double* y) {
    const std::int64_t n = head.keyDim;
    for (std::int64_t t = 0; t < head.positions; ++t) {
        const float* k = head.k + t * head.keyStride;
        const float* q = head.q + t * head.keyStride;
        const float* v = head.v + t * head.valueStride;
        const double g = head.g[t * head.gateStride];
        const double beta = head.beta[t * head.gateStride];
        // A null mask means that every position is kept; otherwise a zero entry masks its
        // position.
        const bool keep = head.mask == nullptr || head.mask[t * head.maskStride] != 0;
        for (std::int64_t row = 0; row < head.valueDim; ++row) {
            double* s = state + row * n;
            double predicted = 0;
            // The whole prediction must be finished before the loop below starts to overwrite the
            // row. Here g multiplies each term, whereas the float kernels apply it once to the
            // finished sum, which is equal apart from rounding.
            for (std::int64_t j = 0; j < n; ++j) predicted += g * s[j] * k[j];
            const double delta = (v[row] - predicted) * beta;
            double out = 0;
            for (std::int64_t j = 0; j < n; ++j) {
                const double updated = g * s[j] + static_cast<double>(k[j]) * delta;
                // The output uses the updated value whether or not it is kept, matching the float
                // kernels at masked positions.
                out += updated * q[j];
                if (keep) s[j] = updated;
            }
            // Outputs are packed by position with valueDim entries each, and head.yStride is not
            // used: with valueDim = 4, position 2 and row 1 land at index 9. A comparison with
            // head.y has to allow for the two layouts.
            y[t * head.valueDim + row] = out;
        }
    }
}

}  // namespace korvel::models::kernels
