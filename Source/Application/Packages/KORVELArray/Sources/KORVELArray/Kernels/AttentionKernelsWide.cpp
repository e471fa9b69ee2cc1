/*
 * Computes the two heavy steps of attention on 512-bit registers: the scaled dot products of query
 * lanes with a block of keys, and the sums of values under weights the caller supplies. Scores
 * have two routes: `packQueries` then `scoreKeys` interleaves the lanes and transposes keys in
 * runs of 32, while `packQueryRows` then `scoreKeyRows` keeps each query contiguous and takes two
 * keys at a time. `weighValues` adds to the caller's accumulators. Each entry point turns the
 * storage type into a template argument, then picks kernels unrolled for their lane count from a
 * constexpr table. Nothing is kept between calls, so queries must be packed with the lane count
 * they are scored with, and `available` must have answered true beforehand.
 */
#include "KORVELArray/Kernels/AttentionKernelsWide.h"

#include <algorithm>
#include <array>
#include <immintrin.h>
#include <type_traits>
#include <utility>

#include "KORVELArray/Kernels/CpuDispatch.h"

// Everything here runs only where the CPU has AVX-512 F, BW and VL (checked by `available`).
#define KORVEL_WIDE_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl")))
// The helpers pass `__m512` values around inside hot loops, so they must dissolve into their
// caller. The target list has to match that of the functions using them, because a compiler
// refuses to inline a function whose instruction set the caller lacks.
#define KORVEL_WIDE_INLINE __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl"), always_inline)) inline

// GCC's partial redundancy elimination would hoist the broadcasts of the inner loops ahead of
// their multiplies and spill the accumulators.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVEL_KEEP_ACCUMULATORS __attribute__((optimize("no-tree-pre")))
#else
#define KORVEL_KEEP_ACCUMULATORS
#endif

namespace korvel::mx::kernels::fast::wide {

namespace {

// Keys widened and transposed together, two vectors of them.
constexpr std::int64_t keyRun = 32;
// Lanes scored together: 24 sums, the two key vectors and a broadcast in 32 registers.
constexpr int scoreLanes = 12;
// Lanes and 16-feature vectors weighed together: 24 sums and four value vectors.
constexpr int valueLanes = 6;
// With the broadcast weight a full block takes 6 · 4 + 4 + 1 = 29 of the 32 registers. A seventh
// lane would need 28 + 4 + 1 = 33 and spill.
constexpr int valueVectors = 4;

// GCC 12 warns that the undefined source of the unmasked forms may be used uninitialised; the
// zeroing forms with every lane set are the same instructions.
constexpr __mmask16 all16 = 0xFFFF;
// For the `pd` forms, which move two neighbouring floats as one of eight doubles.
constexpr __mmask8 all8 = 0xFF;

// Both 16-bit formats map to the same integer type, so the element type cannot be deduced from a
// pointer: E has to be named at each call.
template <CacheElement E>
using Stored = std::conditional_t<E == CacheElement::float32, float, std::uint16_t>;

// The 16 elements at p the mask selects, widened to float32; the others are zero and not read.
template <CacheElement E>
KORVEL_WIDE_INLINE __m512 load16(const Stored<E>* p, __mmask16 mask) {
    if constexpr (E == CacheElement::float32) {
        // A masked load does not fault on lanes it leaves out, so the tail of the last row can be
        // read right up to the end of its memory.
        return _mm512_maskz_loadu_ps(mask, p);
    } else if constexpr (E == CacheElement::bfloat16) {
        // A bfloat16 is the upper half of a float32, so widening is exact: zero-extend, then shift
        // into place. 0x3F80 becomes 0x3F800000, which is 1.0.
        const __m512i wide = _mm512_maskz_cvtepu16_epi32(all16, _mm256_maskz_loadu_epi16(mask, p));
        return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(all16, wide, 16));
    } else {
        // Half precision has a five-bit exponent, so a shift is not enough and the bits need a
        // real conversion: 0x3C00 becomes 1.0.
        return _mm512_maskz_cvtph_ps(all16, _mm256_maskz_loadu_epi16(mask, p));
    }
}

// Mask of the lowest n lanes: 5 gives 0x1F, 0 gives an empty mask. Callers pass whatever is left
// of a row, which may be far above 16, and shifting by 32 or more would be undefined, hence the
// early answer. n must not be negative.
constexpr __mmask16 firstLanes(std::int64_t n) {
    return n >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << n) - 1);
}

// r[j][i] = r[i][j] for a 16 × 16 block.
KORVEL_WIDE_INLINE void transpose16(__m512* r) {
    // Four rounds of pairing: single floats, then pairs of floats, both within 128-bit blocks,
    // then whole blocks twice. After this first round a block of t[i] alternates rows i and i + 1
    // for its first two columns, and t[i + 1] does so for the other two.
    __m512 t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_maskz_unpacklo_ps(all16, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_ps(all16, r[i], r[i + 1]);
    }
    // s[4i + c]: lane k holds column 4k + c of rows 4i … 4i + 3.
    __m512 s[16];
    // Joining the pairs of rows i, i + 1 with those of rows i + 2, i + 3 completes four rows of
    // one column per block. Columns 0 and 1 come from the low interleave (a, c), columns 2 and 3
    // from the high one (b, d).
    for (int i = 0; i < 16; i += 4) {
        const __m512d a = _mm512_castps_pd(t[i]), b = _mm512_castps_pd(t[i + 1]);
        const __m512d c = _mm512_castps_pd(t[i + 2]), d = _mm512_castps_pd(t[i + 3]);
        s[i] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(all8, a, c));
        s[i + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(all8, a, c));
        s[i + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(all8, b, d));
        s[i + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(all8, b, d));
    }
    // 0x44 keeps blocks 0 and 1 of both sources and 0xEE blocks 2 and 3; then 0x88 picks the even
    // blocks and 0xDD the odd ones. So r[4 + c] gathers block 1 of s[c], s[4 + c], s[8 + c] and
    // s[12 + c], which is column 4 + c of rows 0 to 15. The sources are in s by now, so r can be
    // overwritten.
    for (int c = 0; c < 4; ++c) {
        const __m512 p = _mm512_maskz_shuffle_f32x4(all16, s[c], s[4 + c], 0x44), q = _mm512_maskz_shuffle_f32x4(all16, s[c], s[4 + c], 0xEE);
        const __m512 p2 = _mm512_maskz_shuffle_f32x4(all16, s[8 + c], s[12 + c], 0x44), q2 = _mm512_maskz_shuffle_f32x4(all16, s[8 + c], s[12 + c], 0xEE);
        r[c] = _mm512_maskz_shuffle_f32x4(all16, p, p2, 0x88);
        r[4 + c] = _mm512_maskz_shuffle_f32x4(all16, p, p2, 0xDD);
        r[8 + c] = _mm512_maskz_shuffle_f32x4(all16, q, q2, 0x88);
        r[12 + c] = _mm512_maskz_shuffle_f32x4(all16, q, q2, 0xDD);
    }
}

// to[d · keyRun + i] = key i's feature d (float32), for i < keyRun (keys past n are zero).
template <CacheElement E>
KORVEL_WIDE_TARGET void widenRun(const Stored<E>* keys, std::int64_t stride, std::int64_t n, std::int64_t headSize, float* to) {
    // Two 16 × 16 transposes side by side fill one run: key 17's feature 3 lands at to[3 · 32 +
    // 17] = to[113].
    for (std::int64_t half = 0; half < keyRun; half += 16) {
        for (std::int64_t d = 0; d < headSize; d += 16) {
            const __mmask16 features = firstLanes(headSize - d);
            __m512 r[16];
            for (std::int64_t i = 0; i < 16; ++i) {
                // Keys past n are never dereferenced, so a short last run stays within the cache.
                r[i] = half + i < n ? load16<E>(keys + (half + i) * stride + d, features) : _mm512_setzero_ps();
            }
            transpose16(r);
            const std::int64_t rows = std::min<std::int64_t>(16, headSize - d);
            // The transpose yields 16 rows even when fewer features remain; storing just those
            // that exist keeps the write within headSize · keyRun floats. The stores are aligned,
            // so `to` must sit on a 64-byte boundary.
            for (std::int64_t i = 0; i < rows; ++i) _mm512_store_ps(to + (d + i) * keyRun + half, r[i]);
        }
    }
}

// L lanes' scores against one run of transposed keys.
template <int L>
KORVEL_WIDE_TARGET KORVEL_KEEP_ACCUMULATORS void scoreRun(const float* run, std::int64_t headSize, const float* packed,
                                                          std::int64_t laneCount, float scale, float* scores, std::int64_t scoreStride) {
    // The scale is applied once to the finished sums rather than to each product.
    const __m512 scaled = _mm512_set1_ps(scale);
    __m512 sums[L][2];
    #pragma GCC unroll 16
    for (int l = 0; l < L; ++l) sums[l][0] = sums[l][1] = _mm512_setzero_ps();
    for (std::int64_t d = 0; d < headSize; ++d) {
        const __m512 k0 = _mm512_load_ps(run + d * keyRun), k1 = _mm512_load_ps(run + d * keyRun + 16);
        // The step between features is the full lane count, not L: `packed` interleaves all lanes,
        // and the caller has already moved it to the first lane of this group.
        const float* q = packed + d * laneCount;
        #pragma GCC unroll 16
        for (int l = 0; l < L; ++l) {
            const __m512 x = _mm512_set1_ps(q[l]);
            sums[l][0] = _mm512_fmadd_ps(x, k0, sums[l][0]);
            sums[l][1] = _mm512_fmadd_ps(x, k1, sums[l][1]);
        }
    }
    #pragma GCC unroll 16
    for (int l = 0; l < L; ++l) {
        // Both vectors are stored whole, also for a run with fewer than 32 keys; the surplus
        // entries are the scores of zero keys. With 40 keys the second run writes scores 32 to 63.
        // Each lane's row therefore needs room for the key count rounded up to 32, or its tail
        // would land on the next lane's first scores.
        _mm512_storeu_ps(scores + l * scoreStride, _mm512_mul_ps(sums[l][0], scaled));
        _mm512_storeu_ps(scores + l * scoreStride + 16, _mm512_mul_ps(sums[l][1], scaled));
    }
}

using ScoreRun = void (*)(const float*, std::int64_t, const float*, std::int64_t, float, float*, std::int64_t);

// Entry i is the kernel for i + 1 lanes, hence the n − 1 when it is looked up.
template <int... L>
constexpr auto scoreRuns(std::integer_sequence<int, L...>) {
    return std::array<ScoreRun, sizeof...(L)>{&scoreRun<L + 1>...};
}

// Transposing pays off because the widened run is reused by all lane groups: 32 lanes go as 12, 12
// and 8 over the same 32 keys.
template <CacheElement E>
KORVEL_WIDE_TARGET void scoreKeysOf(const Stored<E>* keys, std::int64_t keyStride, std::int64_t count, std::int64_t headSize,
                                    const float* packed, std::int64_t laneCount, float scale, float* scores, std::int64_t scoreStride) {
    static constexpr auto runs = scoreRuns(std::make_integer_sequence<int, scoreLanes>{});
    // `headSize` may not exceed `maxWideHeadSize`, as this buffer has no room for more features.
    // The alignment is needed by the aligned loads and stores of `scoreRun` and `widenRun`.
    alignas(64) float run[maxWideHeadSize * keyRun];
    for (std::int64_t j = 0; j < count; j += keyRun) {
        widenRun<E>(keys + j * keyStride, keyStride, std::min(keyRun, count - j), headSize, run);
        for (std::int64_t l = 0; l < laneCount; l += scoreLanes) {
            const std::int64_t n = std::min<std::int64_t>(scoreLanes, laneCount - l);
            runs[static_cast<std::size_t>(n - 1)](run, headSize, packed + l, laneCount, scale, scores + l * scoreStride + j, scoreStride);
        }
    }
}

// Sixteen vectors' element sums as one vector, v[i]'s sum in element i.
KORVEL_WIDE_INLINE __m512 sumsOfSixteen(const __m512* v) {
    // Reduces sixteen vectors together instead of one by one. For a = v[2i] and b = v[2i + 1], a
    // block of pairs[i] holds a0 + a2, b0 + b2, a1 + a3, b1 + b3, and the next round adds the two
    // halves of that.
    __m512 pairs[8];
    for (int i = 0; i < 8; ++i) {
        pairs[i] = _mm512_add_ps(_mm512_maskz_unpacklo_ps(all16, v[2 * i], v[2 * i + 1]), _mm512_maskz_unpackhi_ps(all16, v[2 * i], v[2 * i + 1]));
    }
    // Each 128-bit block of quads[i] holds that block's sums of v[4i] … v[4i + 3].
    __m512 quads[4];
    for (int i = 0; i < 4; ++i) {
        const __m512d a = _mm512_castps_pd(pairs[2 * i]), b = _mm512_castps_pd(pairs[2 * i + 1]);
        quads[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_maskz_unpacklo_pd(all8, a, b)), _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(all8, a, b)));
    }
    // What remains is adding the four blocks of each vector: 0x88 and 0xDD line up even and odd
    // blocks, so each addition halves their number. Operand order keeps quads[k] in block k, which
    // is what puts v[i]'s sum in element i.
    __m512 halves[2];
    for (int i = 0; i < 2; ++i) {
        halves[i] = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(all16, quads[2 * i], quads[2 * i + 1], 0x88),
                                  _mm512_maskz_shuffle_f32x4(all16, quads[2 * i], quads[2 * i + 1], 0xDD));
    }
    return _mm512_add_ps(_mm512_maskz_shuffle_f32x4(all16, halves[0], halves[1], 0x88), _mm512_maskz_shuffle_f32x4(all16, halves[0], halves[1], 0xDD));
}

// Features [d, d + 16) of two keys against L lanes' query rows: key 0's sums in sums[0, L), key 1's in sums[8, 8 + L).
template <CacheElement E, int L>
KORVEL_WIDE_INLINE void scoreRowStep(const Stored<E>* k0, const Stored<E>* k1, const float* rows, std::int64_t d, __mmask16 features,
                                     __m512* sums) {
    // The keys are loaded and widened once for all L lanes. The query load is aligned and takes a
    // full vector even when `features` is partial, so it relies on the zero padding that
    // `packQueryRows` writes.
    const __m512 x0 = load16<E>(k0 + d, features), x1 = load16<E>(k1 + d, features);
    #pragma GCC unroll 16
    for (int l = 0; l < L; ++l) {
        const __m512 q = _mm512_load_ps(rows + l * maxWideHeadSize + d);
        sums[l] = _mm512_fmadd_ps(q, x0, sums[l]);
        sums[8 + l] = _mm512_fmadd_ps(q, x1, sums[8 + l]);
    }
}

// L lanes' scores against keys [0, count), two keys per pass over the features.
template <CacheElement E, int L>
KORVEL_WIDE_TARGET KORVEL_KEEP_ACCUMULATORS void scoreRowPairs(const Stored<E>* keys, std::int64_t keyStride, std::int64_t count,
                                                               std::int64_t headSize, const float* rows, float scale, float* scores,
                                                               std::int64_t scoreStride) {
    const __m512 scaled = _mm512_set1_ps(scale);
    // For 40 features the full steps cover 32 and `rest` is 0xFF for the last eight; for a
    // multiple of sixteen `rest` is empty and the extra step is skipped.
    const std::int64_t whole = headSize / 16 * 16;
    const __mmask16 rest = firstLanes(headSize - whole);
    for (std::int64_t j = 0; j < count; j += 2) {
        const Stored<E>* k0 = keys + j * keyStride;
        // With an odd count the last key stands in for its missing partner, which avoids reading
        // past the keys; its second set of scores is dropped below.
        const Stored<E>* k1 = j + 1 < count ? k0 + keyStride : k0;
        __m512 sums[16];
        #pragma GCC unroll 16
        // Slots no lane uses stay zero, since the reduction takes sixteen vectors whatever L is.
        // Key 1's sums start at slot 8, so the layout holds at most eight lanes.
        for (int i = 0; i < 16; ++i) sums[i] = _mm512_setzero_ps();
        for (std::int64_t d = 0; d < whole; d += 16) scoreRowStep<E, L>(k0, k1, rows, d, all16, sums);
        if (rest != 0) scoreRowStep<E, L>(k0, k1, rows, whole, rest, sums);
        alignas(64) float total[16];
        _mm512_store_ps(total, _mm512_mul_ps(sumsOfSixteen(sums), scaled));
        #pragma GCC unroll 16
        for (int l = 0; l < L; ++l) {
            scores[l * scoreStride + j] = total[l];
            // Unlike `scoreRun`, this route writes exactly `count` scores per lane and needs no
            // slack behind them.
            if (j + 1 < count) scores[l * scoreStride + j + 1] = total[8 + l];
        }
    }
}

template <CacheElement E>
using ScoreRowPairs = void (*)(const Stored<E>*, std::int64_t, std::int64_t, std::int64_t, const float*, float, float*, std::int64_t);

template <CacheElement E, int... L>
constexpr auto scoreRowPairsTable(std::integer_sequence<int, L...>) {
    return std::array<ScoreRowPairs<E>, sizeof...(L)>{&scoreRowPairs<E, L + 1>...};
}

template <CacheElement E>
void scoreKeyRowsOf(const void* keys, std::int64_t keyStride, std::int64_t count, std::int64_t headSize, const float* rows,
                    std::int64_t laneCount, float scale, float* scores, std::int64_t scoreStride) {
    static constexpr auto table = scoreRowPairsTable<E>(std::make_integer_sequence<int, maxRowLanes>{});
    // Without lanes the lookup below would index before the table. `laneCount` must also not
    // exceed `maxRowLanes`, the table's length.
    if (laneCount <= 0) return;
    table[static_cast<std::size_t>(laneCount - 1)](static_cast<const Stored<E>*>(keys), keyStride, count, headSize, rows, scale, scores,
                                                   scoreStride);
}

// Features [d, d + 16·W) of Q lanes' accumulators (the last vector cut to `last`) += the dense
// keys' weighed values.
template <CacheElement E, int Q, int W>
KORVEL_WIDE_TARGET KORVEL_KEEP_ACCUMULATORS void weighColumns(float* const* accumulators, const float* const* weights, const bool* dense,
                                                              const Stored<E>* values, std::int64_t stride, std::int64_t count,
                                                              std::int64_t d, __mmask16 last) {
    // The accumulators stay in registers for the whole walk over the keys and are read and written
    // once per column strip.
    __m512 sums[Q][W];
    #pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
        #pragma GCC unroll 16
        // Starting from what the accumulators hold lets successive blocks of keys add up; the
        // caller has to initialise them before the first.
        for (int w = 0; w < W; ++w) sums[q][w] = _mm512_maskz_loadu_ps(w + 1 == W ? last : all16, accumulators[q] + d + 16 * w);
    }
    for (std::int64_t i = 0; i < count; ++i) {
        // A key not marked dense is skipped for all lanes: its values are not read and its weights
        // have no effect here.
        if (!dense[i]) continue;
        const Stored<E>* value = values + i * stride + d;
        __m512 x[W];
        #pragma GCC unroll 16
        for (int w = 0; w < W; ++w) x[w] = load16<E>(value + 16 * w, w + 1 == W ? last : all16);
        #pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) {
            const __m512 weight = _mm512_set1_ps(weights[q][i]);
            #pragma GCC unroll 16
            for (int w = 0; w < W; ++w) sums[q][w] = _mm512_fmadd_ps(weight, x[w], sums[q][w]);
        }
    }
    #pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
        #pragma GCC unroll 16
        // The masked store leaves the floats behind a partial last vector untouched.
        for (int w = 0; w < W; ++w) _mm512_mask_storeu_ps(accumulators[q] + d + 16 * w, w + 1 == W ? last : all16, sums[q][w]);
    }
}

template <CacheElement E>
using WeighColumns = void (*)(float* const*, const float* const*, const bool*, const Stored<E>*, std::int64_t, std::int64_t, std::int64_t,
                              __mmask16);

template <CacheElement E, int Q, int... W>
constexpr auto weighRow(std::integer_sequence<int, W...>) {
    return std::array<WeighColumns<E>, sizeof...(W)>{&weighColumns<E, Q, W + 1>...};
}

// Indexed as [lanes − 1][vectors − 1], so both the lane group and the width of the last strip have
// a kernel with fixed loop counts.
template <CacheElement E, int... Q>
constexpr auto weighTable(std::integer_sequence<int, Q...>) {
    return std::array<std::array<WeighColumns<E>, valueVectors>, sizeof...(Q)>{
        weighRow<E, Q + 1>(std::make_integer_sequence<int, valueVectors>{})...};
}

template <CacheElement E>
KORVEL_WIDE_TARGET void weighValuesOf(float* const* accumulators, const float* const* weights, std::int64_t laneCount, const bool* dense,
                                      const Stored<E>* values, std::int64_t stride, std::int64_t count, std::int64_t size) {
    static constexpr auto table = weighTable<E>(std::make_integer_sequence<int, valueLanes>{});
    // Groups as even as they go: 32 lanes are six groups of five or six, not five of six and one of two.
    const std::int64_t groups = (laneCount + valueLanes - 1) / valueLanes;
    std::int64_t from = 0;
    // With no lanes there are zero groups, and the body, which divides by that number, does not
    // run.
    for (std::int64_t g = 0; g < groups; ++g) {
        // The first laneCount % groups groups take one lane more: 32 lanes in 6 groups give 6, 6,
        // 5, 5, 5, 5. Each group walks the values again, so a tiny one would cost nearly a full
        // pass of loads.
        const std::int64_t q = laneCount / groups + (g < laneCount % groups ? 1 : 0);
        const auto& row = table[static_cast<std::size_t>(q - 1)];
        std::int64_t d = 0;
        for (; d + 16 * valueVectors <= size; d += 16 * valueVectors) {
            row[valueVectors - 1](accumulators + from, weights + from, dense, values, stride, count, d, 0xFFFF);
        }
        // The remainder goes in one narrower strip. For size 150 the loop above covers 128,
        // leaving 22 features: two vectors, the last with firstLanes(6) = 0x3F. A remainder of 32
        // gives two vectors and a full mask.
        if (d < size) {
            const std::int64_t rest = size - d;
            const std::int64_t vectors = (rest + 15) / 16;
            row[static_cast<std::size_t>(vectors - 1)](accumulators + from, weights + from, dense, values, stride, count, d,
                                                       firstLanes(rest - 16 * (vectors - 1)));
        }
        from += q;
    }
}

}  // namespace

// All six features are required together, because the target attribute allows the compiler to use
// any of them anywhere in these kernels. The entry points do not test this themselves.
bool available() {
    const CpuFeatures& f = cpuFeatures();
    return f.avx2 && f.fma && f.f16c && f.avx512f && f.avx512bw && f.avx512vl;
}

// Puts the lanes of one feature next to each other, the order in which `scoreRun` broadcasts them:
// with 3 lanes, feature 2 of lane 1 is at packed[2 · 3 + 1] = packed[7]. `packed` needs headSize ·
// laneCount floats.
void packQueries(const float* const* queries, std::int64_t laneCount, std::int64_t headSize, float* packed) {
    for (std::int64_t l = 0; l < laneCount; ++l) {
        for (std::int64_t d = 0; d < headSize; ++d) packed[d * laneCount + l] = queries[l][d];
    }
}

void packQueryRows(const float* const* queries, std::int64_t laneCount, std::int64_t headSize, float* rows) {
    // Rows are padded to a whole vector because the last query load is not masked. The padding
    // must be zero: the key lanes there are zero, but zero times a leftover infinity or NaN would
    // spoil the sum. Rows start `maxWideHeadSize` floats apart whatever the head size.
    const std::int64_t padded = (headSize + 15) / 16 * 16;
    for (std::int64_t l = 0; l < laneCount; ++l) {
        std::copy_n(queries[l], headSize, rows + l * maxWideHeadSize);
        std::fill(rows + l * maxWideHeadSize + headSize, rows + l * maxWideHeadSize + padded, 0.0f);
    }
}

// Suits few lanes, as no transposed copy of the keys is made. `rows` must come from
// `packQueryRows` and be 64-byte aligned.
void scoreKeyRows(CacheElement cache, const void* keys, std::int64_t keyStride, std::int64_t count, std::int64_t headSize,
                  const float* rows, std::int64_t laneCount, float scale, float* scores, std::int64_t scoreStride) {
    switch (cache) {
    case CacheElement::float32: return scoreKeyRowsOf<CacheElement::float32>(keys, keyStride, count, headSize, rows, laneCount, scale, scores, scoreStride);
    case CacheElement::bfloat16: return scoreKeyRowsOf<CacheElement::bfloat16>(keys, keyStride, count, headSize, rows, laneCount, scale, scores, scoreStride);
    case CacheElement::float16: return scoreKeyRowsOf<CacheElement::float16>(keys, keyStride, count, headSize, rows, laneCount, scale, scores, scoreStride);
    }
}

// The pointer is cast before any stepping, so `keyStride` counts elements of the cache's type, not
// bytes. `scores` must have the slack that `scoreRun` writes into.
void scoreKeys(CacheElement cache, const void* keys, std::int64_t keyStride, std::int64_t count, std::int64_t headSize,
               const float* packed, std::int64_t laneCount, float scale, float* scores, std::int64_t scoreStride) {
    switch (cache) {
    case CacheElement::float32:
        return scoreKeysOf<CacheElement::float32>(static_cast<const float*>(keys), keyStride, count, headSize, packed, laneCount, scale,
                                                  scores, scoreStride);
    case CacheElement::bfloat16:
        return scoreKeysOf<CacheElement::bfloat16>(static_cast<const std::uint16_t*>(keys), keyStride, count, headSize, packed, laneCount,
                                                   scale, scores, scoreStride);
    case CacheElement::float16:
        return scoreKeysOf<CacheElement::float16>(static_cast<const std::uint16_t*>(keys), keyStride, count, headSize, packed, laneCount,
                                                  scale, scores, scoreStride);
    }
}

// `accumulators` and `weights` hold one pointer per lane, so lanes may live anywhere, while
// `dense` has one flag per key shared by them. `stride` is in elements, like the keys'.
void weighValues(CacheElement cache, float* const* accumulators, const float* const* weights, std::int64_t laneCount, const bool* dense,
                 const void* values, std::int64_t stride, std::int64_t count, std::int64_t size) {
    switch (cache) {
    case CacheElement::float32:
        return weighValuesOf<CacheElement::float32>(accumulators, weights, laneCount, dense, static_cast<const float*>(values), stride, count,
                                                    size);
    case CacheElement::bfloat16:
        return weighValuesOf<CacheElement::bfloat16>(accumulators, weights, laneCount, dense, static_cast<const std::uint16_t*>(values),
                                                     stride, count, size);
    case CacheElement::float16:
        return weighValuesOf<CacheElement::float16>(accumulators, weights, laneCount, dense, static_cast<const std::uint16_t*>(values),
                                                    stride, count, size);
    }
}

}  // namespace korvel::mx::kernels::fast::wide
