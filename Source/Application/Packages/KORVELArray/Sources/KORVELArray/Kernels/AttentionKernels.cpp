#include "KORVELArray/Kernels/AttentionKernels.h"
#include "KORVELArray/Kernels/AttentionKernelsWide.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <type_traits>
#include <vector>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/CpuDispatch.h"
#include "KORVELArray/Kernels/HorizontalSum.h"
#include "KORVELArray/Kernels/VectorKernels.h"

namespace korvel::mx::kernels::fast {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
// Keys scored before their values are summed. A block of float32 keys of 128 features is 64 KiB,
// so the values it weighs are read while its scores are still in the first-level cache.
constexpr std::int64_t keyBlock = 128;

template <CacheElement E>
using Stored = std::conditional_t<E == CacheElement::float32, float, std::uint16_t>;

template <CacheElement E>
inline float widenOne(Stored<E> x) {
    if constexpr (E == CacheElement::float32) return x;
    else if constexpr (E == CacheElement::bfloat16) return mx::bfloat16ToFloat(x);
    else return mx::float16ToFloat(x);
}

// Where query q's running state lives, and its highest score and weight sum after the values.
struct StateLayout {
    std::int64_t valueSize;
    float* accumulator(float* state, std::int64_t q) const { return state + q * attentionStateSize(valueSize); }
    const float* accumulator(const float* state, std::int64_t q) const { return state + q * attentionStateSize(valueSize); }
};

std::int64_t rowQueries(const AttentionRow& row) { return std::clamp<std::int64_t>(row.queryCount, 0, maxQueriesPerRow); }

// The key range [first, last) within the visible keys; empty when first ≥ last.
std::pair<std::int64_t, std::int64_t> visibleRange(const AttentionRow& row, std::int64_t first, std::int64_t last) {
    const std::int64_t end = row.keyIndices != nullptr ? std::min(last, row.visible) : std::min({last, row.keyCount, row.visible});
    return {std::max<std::int64_t>(first, 0), end};
}

// ---- The scalar path: one key at a time, the softmax kept online per query.

template <CacheElement E>
void attendKeysScalar(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state) {
    const auto* keys = static_cast<const Stored<E>*>(row.keys);
    const auto* values = static_cast<const Stored<E>*>(row.values);
    const auto [begin, end] = visibleRange(row, first, last);
    const StateLayout layout{row.valueSize};
    for (std::int64_t q = 0; q < rowQueries(row); ++q) {
        const float* query = row.query + q * row.queryStride;
        const float* mask = row.mask != nullptr ? row.mask + q * row.maskStride : nullptr;
        float* accumulator = layout.accumulator(state, q);
        std::fill(accumulator, accumulator + row.valueSize, 0.0f);
        float highest = negativeInfinity;
        float total = 0;
        for (std::int64_t j = begin; j < end; ++j) {
            const std::int64_t index = row.keyIndices != nullptr ? row.keyIndices[j] : j;
            const Stored<E>* key = keys + index * row.keyStride;
            float dot = 0;
            for (std::int64_t d = 0; d < row.headSize; ++d) dot += query[d] * widenOne<E>(key[d]);
            const float score = row.scale * dot + (mask != nullptr ? mask[j] : 0.0f);
            if (score != score) total = notANumber;
            if (!(score > negativeInfinity)) continue;  // masked, or NaN (already recorded)
            if (score > highest) {
                const float correction = highest == negativeInfinity ? 0.0f : std::exp(highest - score);
                total *= correction;
                for (std::int64_t d = 0; d < row.valueSize; ++d) accumulator[d] *= correction;
                highest = score;
            }
            const float weight = std::exp(score - highest);
            if (weight == 0.0f) continue;
            total += weight;
            const Stored<E>* value = values + index * row.valueStride;
            for (std::int64_t d = 0; d < row.valueSize; ++d) accumulator[d] += weight * widenOne<E>(value[d]);
        }
        accumulator[row.valueSize] = highest;
        accumulator[row.valueSize + 1] = total;
    }
}

// ---- The vector path: blocks of keys, eight keys scored per pass over a query.

#define KORVEL_AVX2 __attribute__((target("avx2,fma,f16c")))
#define KORVEL_AVX2_INLINE __attribute__((target("avx2,fma,f16c"), always_inline)) inline

template <CacheElement E>
KORVEL_AVX2_INLINE __m256 load8(const Stored<E>* p) {
    if constexpr (E == CacheElement::float32) {
        return _mm256_loadu_ps(p);
    } else if constexpr (E == CacheElement::bfloat16) {
        // The eight elements loaded into both halves, and each moved into the high half of its
        // float with zeros below: one shuffle, where widening and then shifting takes two on the
        // processor's few shuffle and shift ports, which the products' multiplies share.
        constexpr char z = -128;
        const __m256i order = _mm256_setr_epi8(z, z, 0, 1, z, z, 2, 3, z, z, 4, 5, z, z, 6, 7, z, z, 8, 9, z, z, 10, 11, z, z, 12, 13, z, z, 14, 15);
        const __m256i both = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_castsi256_ps(_mm256_shuffle_epi8(both, order));
    } else {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
}

// The dot products of one query with keys k, k + stride, …, k + 7·stride, in one vector.
template <CacheElement E>
KORVEL_AVX2_INLINE __m256 dot8(const float* query, const Stored<E>* k, std::int64_t stride, std::int64_t size) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    std::int64_t d = 0;
    for (; d + 8 <= size; d += 8) {
        const __m256 q = _mm256_loadu_ps(query + d);
        a0 = _mm256_fmadd_ps(q, load8<E>(k + d), a0);
        a1 = _mm256_fmadd_ps(q, load8<E>(k + stride + d), a1);
        a2 = _mm256_fmadd_ps(q, load8<E>(k + 2 * stride + d), a2);
        a3 = _mm256_fmadd_ps(q, load8<E>(k + 3 * stride + d), a3);
        a4 = _mm256_fmadd_ps(q, load8<E>(k + 4 * stride + d), a4);
        a5 = _mm256_fmadd_ps(q, load8<E>(k + 5 * stride + d), a5);
        a6 = _mm256_fmadd_ps(q, load8<E>(k + 6 * stride + d), a6);
        a7 = _mm256_fmadd_ps(q, load8<E>(k + 7 * stride + d), a7);
    }
    // Pairwise sums leave keys 0–3 of each 128-bit half in u0 and keys 4–7 in u1.
    const __m256 u0 = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    const __m256 u1 = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
    __m256 sums = _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
    if (d < size) {
        alignas(32) float tail[8];
        for (int i = 0; i < 8; ++i) {
            float t = 0;
            for (std::int64_t e = d; e < size; ++e) t += query[e] * widenOne<E>(k[i * stride + e]);
            tail[i] = t;
        }
        sums = _mm256_add_ps(sums, _mm256_load_ps(tail));
    }
    return sums;
}

// Four sums a0…a3 of eight lanes each as one vector of four, plus what features [d, size) of
// keys k, k + stride, … add to them against the query, scaled.
KORVEL_AVX2_INLINE __m128 sumFour(__m256 a0, __m256 a1, __m256 a2, __m256 a3, const float* query, const float* k, std::int64_t stride,
                                  std::int64_t d, std::int64_t size, __m256 scale) {
    const __m256 pairs = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    __m128 sums = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
    if (d < size) {
        alignas(16) float tail[4];
        for (int i = 0; i < 4; ++i) {
            float t = 0;
            for (std::int64_t e = d; e < size; ++e) t += query[e] * k[i * stride + e];
            tail[i] = t;
        }
        sums = _mm_add_ps(sums, _mm_load_ps(tail));
    }
    return _mm_mul_ps(sums, _mm256_castps256_ps128(scale));
}

// The scaled dot products of two queries with four float32 keys k, k + stride, …, k + 3·stride,
// stored at out0 and out1: each key is loaded once per feature step for both queries, and each
// query once for the four keys (the sixteen registers hold the eight sums without spilling).
KORVEL_AVX2_INLINE void dotTwoByFour(const float* q0, const float* q1, const float* k, std::int64_t stride, std::int64_t size, __m256 scale,
                                     float* out0, float* out1) {
    __m256 a00 = _mm256_setzero_ps(), a01 = a00, a02 = a00, a03 = a00, a10 = a00, a11 = a00, a12 = a00, a13 = a00;
    const float* k1 = k + stride;
    const float* k2 = k + 2 * stride;
    const float* k3 = k + 3 * stride;
    std::int64_t d = 0;
    for (; d + 8 <= size; d += 8) {
        const __m256 x0 = _mm256_loadu_ps(q0 + d), x1 = _mm256_loadu_ps(q1 + d);
        __m256 key = _mm256_loadu_ps(k + d);
        a00 = _mm256_fmadd_ps(x0, key, a00);
        a10 = _mm256_fmadd_ps(x1, key, a10);
        key = _mm256_loadu_ps(k1 + d);
        a01 = _mm256_fmadd_ps(x0, key, a01);
        a11 = _mm256_fmadd_ps(x1, key, a11);
        key = _mm256_loadu_ps(k2 + d);
        a02 = _mm256_fmadd_ps(x0, key, a02);
        a12 = _mm256_fmadd_ps(x1, key, a12);
        key = _mm256_loadu_ps(k3 + d);
        a03 = _mm256_fmadd_ps(x0, key, a03);
        a13 = _mm256_fmadd_ps(x1, key, a13);
    }
    _mm_storeu_ps(out0, sumFour(a00, a01, a02, a03, q0, k, stride, d, size, scale));
    _mm_storeu_ps(out1, sumFour(a10, a11, a12, a13, q1, k, stride, d, size, scale));
}

KORVEL_AVX2_INLINE void dotOneByFour(const float* q0, const float* k, std::int64_t stride, std::int64_t size, __m256 scale, float* out0) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    std::int64_t d = 0;
    for (; d + 8 <= size; d += 8) {
        const __m256 x0 = _mm256_loadu_ps(q0 + d);
        a0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(k + d), a0);
        a1 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(k + stride + d), a1);
        a2 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(k + 2 * stride + d), a2);
        a3 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(k + 3 * stride + d), a3);
    }
    _mm_storeu_ps(out0, sumFour(a0, a1, a2, a3, q0, k, stride, d, size, scale));
}

template <CacheElement E>
KORVEL_AVX2_INLINE float dot1(const float* query, const Stored<E>* k, std::int64_t size) {
    __m256 a = _mm256_setzero_ps();
    std::int64_t d = 0;
    for (; d + 8 <= size; d += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(query + d), load8<E>(k + d), a);
    float total = horizontalSum(a);
    for (; d < size; ++d) total += query[d] * widenOne<E>(k[d]);
    return total;
}

// accumulator += weight · value
template <CacheElement E>
KORVEL_AVX2_INLINE void addWeighted(float* accumulator, float weight, const Stored<E>* value, std::int64_t size) {
    const __m256 w = _mm256_set1_ps(weight);
    std::int64_t d = 0;
    for (; d + 8 <= size; d += 8) {
        _mm256_storeu_ps(accumulator + d, _mm256_fmadd_ps(w, load8<E>(value + d), _mm256_loadu_ps(accumulator + d)));
    }
    for (; d < size; ++d) accumulator[d] += weight * widenOne<E>(value[d]);
}

KORVEL_AVX2_INLINE void scaleBy(float* accumulator, float factor, std::int64_t size) {
    const __m256 f = _mm256_set1_ps(factor);
    std::int64_t d = 0;
    for (; d + 8 <= size; d += 8) _mm256_storeu_ps(accumulator + d, _mm256_mul_ps(f, _mm256_loadu_ps(accumulator + d)));
    for (; d < size; ++d) accumulator[d] *= factor;
}

// Asks for `rows` rows of `size` elements, `stride` apart, into the second-level cache, or with
// `firstLevel` into the first.
template <CacheElement E, bool firstLevel = false>
KORVEL_AVX2_INLINE void prefetchRows(const Stored<E>* first, std::int64_t stride, std::int64_t rows, std::int64_t size) {
    const auto bytes = static_cast<std::int64_t>(size * sizeof(Stored<E>));
    for (std::int64_t i = 0; i < rows; ++i) {
        const char* row = reinterpret_cast<const char*>(first + i * stride);
        for (std::int64_t offset = 0; offset < bytes; offset += 64) {
            if constexpr (firstLevel) _mm_prefetch(row + offset, _MM_HINT_T0);
            else _mm_prefetch(row + offset, _MM_HINT_T1);
        }
    }
}

// The weights of a block of keys for some queries, and the values they weigh.
template <CacheElement E>
struct ValueBlock {
    const float* const* weights;  // one row of keyBlock per query
    const bool* dense;            // keys whose weight is non-zero for every query
    const Stored<E>* values;
    std::int64_t stride;
    std::int64_t count;
    std::int64_t size;
};

// Features [d, d + 8·W) of Q queries' accumulators += Σ over the dense keys of weight · value,
// kept in registers across the block.
template <CacheElement E, int Q, int W>
KORVEL_AVX2_INLINE void weighValueColumns(float* const* accumulators, const ValueBlock<E>& block, std::int64_t d) {
    __m256 sums[Q][W];
    for (int q = 0; q < Q; ++q) {
        for (int w = 0; w < W; ++w) sums[q][w] = _mm256_loadu_ps(accumulators[q] + d + 8 * w);
    }
    for (std::int64_t i = 0; i < block.count; ++i) {
        if (!block.dense[i]) continue;
        const Stored<E>* value = block.values + i * block.stride + d;
        __m256 x[W];
        for (int w = 0; w < W; ++w) x[w] = load8<E>(value + 8 * w);
        for (int q = 0; q < Q; ++q) {
            const __m256 weight = _mm256_broadcast_ss(&block.weights[q][i]);
            for (int w = 0; w < W; ++w) sums[q][w] = _mm256_fmadd_ps(weight, x[w], sums[q][w]);
        }
    }
    for (int q = 0; q < Q; ++q) {
        for (int w = 0; w < W; ++w) _mm256_storeu_ps(accumulators[q] + d + 8 * w, sums[q][w]);
    }
}

template <CacheElement E, int Q>
KORVEL_AVX2_INLINE void weighValues(float* const* accumulators, const ValueBlock<E>& block) {
    std::int64_t d = 0;
    for (; d + 16 <= block.size; d += 16) weighValueColumns<E, Q, 2>(accumulators, block, d);
    if (d + 8 <= block.size) {
        weighValueColumns<E, Q, 1>(accumulators, block, d);
        d += 8;
    }
    for (; d < block.size; ++d) {
        for (std::int64_t i = 0; i < block.count; ++i) {
            if (!block.dense[i]) continue;
            const float value = widenOne<E>(block.values[i * block.stride + d]);
            for (int q = 0; q < Q; ++q) accumulators[q][d] += block.weights[q][i] * value;
        }
    }
}

// s[0, n) += mask (when there is one). Returns the highest of them, NaNs passed over (−∞ when
// there is none), and notes whether one is NaN. Eight at a time: one running maximum would be a
// chain of dependent compares as long as the block.
KORVEL_AVX2_INLINE float addMaskAndFindHighest(float* s, const float* mask, std::int64_t n, bool& sawNaN) {
    __m256 highest = _mm256_set1_ps(negativeInfinity);
    __m256 unordered = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_loadu_ps(s + i);
        if (mask != nullptr) {
            x = _mm256_add_ps(x, _mm256_loadu_ps(mask + i));
            _mm256_storeu_ps(s + i, x);
        }
        highest = _mm256_max_ps(x, highest);  // keeps `highest` where x is NaN
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    }
    alignas(32) float parts[8];
    _mm256_store_ps(parts, highest);
    float result = negativeInfinity;
    for (const float x : parts) result = x > result ? x : result;
    sawNaN = _mm256_movemask_ps(unordered) != 0;
    for (; i < n; ++i) {
        if (mask != nullptr) s[i] += mask[i];
        result = s[i] > result ? s[i] : result;
        sawNaN |= s[i] != s[i];
    }
    return result;
}

KORVEL_AVX2_INLINE float sumOf(const float* s, std::int64_t n) {
    __m256 sums = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) sums = _mm256_add_ps(sums, _mm256_loadu_ps(s + i));
    float total = horizontalSum(sums);
    for (; i < n; ++i) total += s[i];
    return total;
}

// Rows scored between requests, and how far ahead of the scored keys their keys are asked for.
constexpr std::int64_t requestRun = 8;
constexpr std::int64_t requestAhead = 64;

// One query of a pass over keys: the query, its mask (or null), how many keys it sees, and where
// its running state goes.
struct Lane {
    const float* query;
    const float* mask;
    std::int64_t visible;
    float* state;
};
constexpr std::int64_t maxLanes = maxQueriesPerTile;

// The lanes' queries against keys [first, last) of the row's cache, each limited to its own
// visible keys: keys past a lane's limit are masked for it alone, and a block it sees none of is
// neither scored nor weighed for it. With `tiled` (the lanes of several positions, or a decode
// step's query heads when four or more share the key head) 16-bit keys are widened to float32 once
// for all lanes and scored by a kernel that shares each key among three lanes in registers; fewer
// lanes read the stored keys directly, eight keys a lane.
// With `resume` the lanes' states already hold earlier keys and are carried on, not started.
// With `wideLoops` (tiled only, heads of at most wide::maxWideHeadSize) the scores and the weighed
// values are the 512-bit loops': up to wide::maxRowLanes lanes score each key as it is stored,
// more share keys transposed once for all of them.
template <CacheElement E>
KORVEL_AVX2 void attendLanesAVX2(const AttentionRow& row, const Lane* lanes, std::int64_t laneCount, std::int64_t first,
                                 std::int64_t last, bool tiled, bool resume = false, bool wideLoops = false) {
    alignas(64) float scores[maxLanes][keyBlock];
    alignas(32) float widened[8 * maxHeadSize];
    float highest[maxLanes];
    float total[maxLanes];
    std::int64_t reach = 0;
    for (std::int64_t l = 0; l < laneCount; ++l) {
        if (resume) {
            highest[l] = lanes[l].state[row.valueSize];
            total[l] = lanes[l].state[row.valueSize + 1];
        } else {
            std::fill(lanes[l].state, lanes[l].state + row.valueSize, 0.0f);
            highest[l] = negativeInfinity;
            total[l] = 0;
        }
        reach = std::max(reach, lanes[l].visible);
    }
    const auto* keys = static_cast<const Stored<E>*>(row.keys);
    const auto* values = static_cast<const Stored<E>*>(row.values);
    const bool wide = wideLoops && tiled && row.headSize <= wide::maxWideHeadSize;
    // Few lanes score each key in its stored layout; more share the transposed runs.
    const bool byRows = wide && laneCount <= wide::maxRowLanes;
    alignas(64) float packed[wide::maxWideHeadSize * maxLanes];
    if (wide) {
        const float* queries[maxLanes];
        for (std::int64_t l = 0; l < laneCount; ++l) queries[l] = lanes[l].query;
        if (byRows) wide::packQueryRows(queries, laneCount, row.headSize, packed);
        else wide::packQueries(queries, laneCount, row.headSize, packed);
    }
    const bool widen = E != CacheElement::float32 && tiled && !wide;
    // The weighed values are the 512-bit loops' whenever those may run: they add the same
    // products in the same order as the 256-bit ones (whose scalar tail of a head that is not a
    // multiple of eight they would not match).
    const bool wideValues = wide || (wideLoops && row.valueSize % 8 == 0);
    const __m256 scale = _mm256_set1_ps(row.scale);
    const std::int64_t begin = std::max<std::int64_t>(first, 0);
    const std::int64_t end = std::min({last, row.keyCount, reach});
    for (std::int64_t block = begin; block < end; block += keyBlock) {
        const std::int64_t count = std::min(keyBlock, end - block);
        const Stored<E>* blockKeys = keys + block * row.keyStride;
        // The values of this block are read feature-column by column below, and the keys of the
        // next by eight rows at once: neither pattern is one the hardware prefetcher follows
        // well, so both are requested now, to arrive while this block's keys are scored. Scores
        // by rows request theirs a few rows at a time instead (below).
        if (!byRows) {
            prefetchRows<E>(values + block * row.valueStride, row.valueStride, count, row.valueSize);
            prefetchRows<E>(keys + (block + count) * row.keyStride, row.keyStride, std::min(keyBlock, end - block - count), row.headSize);
        }
        std::int64_t seen[maxLanes];
        for (std::int64_t l = 0; l < laneCount; ++l) seen[l] = std::clamp<std::int64_t>(lanes[l].visible - block, 0, count);
        // Eight keys at a time against every lane, so the eight key rows are read from memory
        // once and from the first-level cache for the other lanes.
        std::int64_t j = wide ? count : 0;
        if (byRows) {
            // A run of rows at a time, each run after asking for the values of its keys (weighed
            // once the block is scored) and for the keys requestAhead rows on. A decode step's
            // thread then keeps a few requests in flight all through its block, as a plain stream
            // does. Asked for all at once, a block's rows would wait for free miss buffers while
            // no score is computed, and none would be in flight while the rest are. Each run
            // scores its keys exactly as one call over the block does.
            for (std::int64_t from = 0; from < count; from += requestRun) {
                const std::int64_t n = std::min(requestRun, count - from);
                const std::int64_t ahead = block + from + requestAhead;
                prefetchRows<E, true>(keys + ahead * row.keyStride, row.keyStride, std::clamp<std::int64_t>(end - ahead, 0, n),
                                      row.headSize);
                prefetchRows<E, true>(values + (block + from) * row.valueStride, row.valueStride, n, row.valueSize);
                wide::scoreKeyRows(E, blockKeys + from * row.keyStride, row.keyStride, n, row.headSize, packed, laneCount, row.scale,
                                   scores[0] + from, keyBlock);
            }
        } else if (wide) {
            wide::scoreKeys(E, blockKeys, row.keyStride, count, row.headSize, packed, laneCount, row.scale, scores[0], keyBlock);
        }
        for (; j + 8 <= count; j += 8) {
            const Stored<E>* k = blockKeys + j * row.keyStride;
            if (widen) {
                for (int i = 0; i < 8; ++i) {
                    const Stored<E>* key = k + i * row.keyStride;
                    float* to = widened + i * row.headSize;
                    std::int64_t d = 0;
                    for (; d + 8 <= row.headSize; d += 8) _mm256_storeu_ps(to + d, load8<E>(key + d));
                    for (; d < row.headSize; ++d) to[d] = widenOne<E>(key[d]);
                }
            }
            if (tiled) {
                const float* wide = widen ? widened : reinterpret_cast<const float*>(k);
                const std::int64_t wideStride = widen ? row.headSize : row.keyStride;
                const float* queries[maxLanes];
                float* out[maxLanes];
                for (std::int64_t half = 0; half < 8; half += 4) {
                    std::int64_t n = 0;
                    for (std::int64_t l = 0; l < laneCount; ++l) {
                        if (j >= seen[l]) continue;
                        queries[n] = lanes[l].query;
                        out[n++] = scores[l] + j + half;
                    }
                    const float* four = wide + half * wideStride;
                    std::int64_t m = 0;
                    for (; m + 2 <= n; m += 2) {
                        dotTwoByFour(queries[m], queries[m + 1], four, wideStride, row.headSize, scale, out[m], out[m + 1]);
                    }
                    if (m < n) dotOneByFour(queries[m], four, wideStride, row.headSize, scale, out[m]);
                }
                continue;
            }
            for (std::int64_t l = 0; l < laneCount; ++l) {
                if (j >= seen[l]) continue;
                const __m256 dots = dot8<E>(lanes[l].query, k, row.keyStride, row.headSize);
                _mm256_store_ps(scores[l] + j, _mm256_mul_ps(dots, scale));
            }
        }
        for (; j < count; ++j) {
            for (std::int64_t l = 0; l < laneCount; ++l) {
                if (j < seen[l]) scores[l][j] = row.scale * dot1<E>(lanes[l].query, blockKeys + j * row.keyStride, row.headSize);
            }
        }
        std::int64_t active[maxLanes];
        std::int64_t activeCount = 0;
        for (std::int64_t l = 0; l < laneCount; ++l) {
            float* s = scores[l];
            const std::int64_t n = seen[l];
            bool sawNaN = false;
            const float blockMax = addMaskAndFindHighest(s, lanes[l].mask != nullptr ? lanes[l].mask + block : nullptr, n, sawNaN);
            if (sawNaN) total[l] = notANumber;
            // Every key of the block the lane sees is masked, or it sees none: it adds nothing.
            if (blockMax == negativeInfinity) continue;
            active[activeCount++] = l;
            const float newMax = std::max(highest[l], blockMax);
            for (std::int64_t i = 0; i < n; ++i) s[i] -= newMax;
            vector::exp(s, s, n);
            std::fill(s + n, s + count, 0.0f);  // the keys past its limit
            const float blockSum = sumOf(s, n);
            const float correction = highest[l] == negativeInfinity ? 0.0f : std::exp(highest[l] - newMax);
            if (correction != 1.0f) {
                total[l] *= correction;
                scaleBy(lanes[l].state, correction, row.valueSize);
            }
            highest[l] = newMax;
            total[l] += blockSum;
        }
        // Keys whose weight is zero for some lane are summed apart, so that their values are
        // never read for it; the others go through the register-blocked loop.
        // A bit per key with a zero weight for some lane, eight keys a compare.
        std::uint64_t zero[keyBlock / 64] = {};
        for (std::int64_t a = 0; a < activeCount; ++a) {
            const float* s = scores[active[a]];
            std::int64_t i = 0;
            for (; i + 8 <= count; i += 8) {
                const auto bits = static_cast<std::uint64_t>(
                    _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(s + i), _mm256_setzero_ps(), _CMP_EQ_OQ)));
                zero[i / 64] |= bits << (i % 64);
            }
            for (; i < count; ++i) zero[i / 64] |= static_cast<std::uint64_t>(s[i] == 0.0f) << (i % 64);
        }
        bool dense[keyBlock];
        for (std::int64_t i = 0; i < count; ++i) dense[i] = ((zero[i / 64] >> (i % 64)) & 1) == 0;
        const Stored<E>* blockValues = values + block * row.valueStride;
        if (wideValues && activeCount > 0) {
            float* accumulators[maxLanes];
            const float* weights[maxLanes];
            for (std::int64_t a = 0; a < activeCount; ++a) {
                accumulators[a] = lanes[active[a]].state;
                weights[a] = scores[active[a]];
            }
            wide::weighValues(E, accumulators, weights, activeCount, dense, blockValues, row.valueStride, count, row.valueSize);
        }
        for (std::int64_t a = 0; a < activeCount && !wideValues; a += 4) {
            float* accumulators[4] = {};
            const float* weights[4] = {};
            for (std::int64_t n = 0; n < 4 && a + n < activeCount; ++n) {
                accumulators[n] = lanes[active[a + n]].state;
                weights[n] = scores[active[a + n]];
            }
            const ValueBlock<E> weighed{weights, dense, blockValues, row.valueStride, count, row.valueSize};
            switch (std::min<std::int64_t>(4, activeCount - a)) {
            case 1: weighValues<E, 1>(accumulators, weighed); break;
            case 2: weighValues<E, 2>(accumulators, weighed); break;
            case 3: weighValues<E, 3>(accumulators, weighed); break;
            default: weighValues<E, 4>(accumulators, weighed); break;
            }
        }
        for (std::int64_t i = 0; i < count; ++i) {
            if (dense[i]) continue;
            for (std::int64_t a = 0; a < activeCount; ++a) {
                const float weight = scores[active[a]][i];
                if (weight != 0.0f) addWeighted<E>(lanes[active[a]].state, weight, blockValues + i * row.valueStride, row.valueSize);
            }
        }
    }
    for (std::int64_t l = 0; l < laneCount; ++l) {
        lanes[l].state[row.valueSize] = highest[l];
        lanes[l].state[row.valueSize + 1] = total[l];
    }
}

// Whether the CPU runs the 512-bit loops, checked once.
bool wideLoopsAvailable() {
    static const bool available = wide::available();
    return available;
}

// Query heads of one row that share each key widened once (and, on 512-bit registers, loaded
// once for several of them) score it faster that way than each reading it on its own.
constexpr bool sharesKeys(std::int64_t queries) { return queries >= 4; }

// ---- Decode rows on 256-bit registers: one position's query heads (up to eight) against their
// keys, no mask, heads of a multiple of sixteen features. A decode step's attention is bound by
// how fast its cache streams, which the general pass above falls well short of on AVX2: it widens
// 16-bit keys into a buffer, sums four lanes per key across registers twice and asks for a whole
// block's rows at once. Here a group of lanes widens each run of sixteen stored features once,
// into registers, and scores several keys against each query it loads; the rows are requested a
// few at a time ahead of their use. Features are summed in their stored order whatever the cache
// stores, so that a 16-bit cache and a float32 one differ by what they store alone.

// Keys a block scores before its values are weighed: its scores and value rows stay in the
// first-level cache between the two.
constexpr std::int64_t decodeBlock = 32;
// How far ahead of the scored key its key row, and the value row weighed next block, are asked for.
constexpr std::int64_t decodeKeysAhead = 64;
constexpr std::int64_t decodeValuesAhead = decodeBlock;
// Lanes one pass over a block's keys or values serves.
constexpr int decodeLaneGroup = 4;

// Sixteen stored elements as two float32 vectors, features 0–7 and 8–15.
template <CacheElement E>
KORVEL_AVX2_INLINE void load16(const Stored<E>* p, __m256& first, __m256& second) {
    first = load8<E>(p);
    second = load8<E>(p + 8);
}

// Four sums of eight lanes as one vector of four.
KORVEL_AVX2_INLINE __m128 sumEach(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 pairs = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    return _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
}

// scores[l][j + k] = scale · query l · key (j + k) for the L queries (aligned copies) and K keys from j on.
template <CacheElement E, int L, int K>
KORVEL_AVX2_INLINE void scoreDecodeKeys(const float* const* packed, const Stored<E>* keys, std::int64_t stride, std::int64_t headSize,
                                        float scale, float* const* scores, std::int64_t j) {
    __m256 sums[L * K];
    for (int i = 0; i < L * K; ++i) sums[i] = _mm256_setzero_ps();
    // The K keys' features in registers eight at a time, each used for every lane: features
    // 0–7 of a run of sixteen go into every sum before features 8–15 do.
    for (std::int64_t d = 0; d < headSize; d += 16) {
        for (int half = 0; half < 16; half += 8) {
            __m256 key[K];
            for (int k = 0; k < K; ++k) key[k] = load8<E>(keys + k * stride + d + half);
            for (int l = 0; l < L; ++l) {
                const __m256 q = _mm256_load_ps(packed[l] + d + half);
                for (int k = 0; k < K; ++k) sums[l * K + k] = _mm256_fmadd_ps(key[k], q, sums[l * K + k]);
            }
        }
    }
    alignas(16) float totals[((L * K + 3) / 4) * 4];
    for (int i = 0; i < L * K; i += 4) {
        const __m256 zero = _mm256_setzero_ps();
        const __m128 four = sumEach(sums[i], i + 1 < L * K ? sums[i + 1] : zero, i + 2 < L * K ? sums[i + 2] : zero,
                                    i + 3 < L * K ? sums[i + 3] : zero);
        _mm_store_ps(totals + i, _mm_mul_ps(four, _mm_set1_ps(scale)));
    }
    for (int l = 0; l < L; ++l) {
        for (int k = 0; k < K; ++k) scores[l][j + k] = totals[l * K + k];
    }
}

// The scores of L lanes for keys [0, count) of a block, requesting rows ahead as they go.
template <CacheElement E, int L>
KORVEL_AVX2_INLINE void scoreDecodeBlock(const float* const* packed, const Stored<E>* keys, const Stored<E>* values, std::int64_t block,
                                         std::int64_t count, std::int64_t end, const AttentionRow& row, float* const* scores,
                                         bool requests) {
    // The sums (L · K of them) and one half of each key's sixteen features fit the sixteen
    // registers; the queries are read from memory by the multiply-adds. Three lanes take two keys
    // a pass: with three, the cache streamed from memory ran a tenth slower on one thread.
    constexpr int K = L <= 2 ? 4 : L == 3 ? 2 : 3;
    std::int64_t j = 0;
    for (; j + K <= count; j += K) {
        if (requests) {
            // The last group asks for the rows of the keys left after it too, so that every
            // key of the block has its rows requested whatever K divides.
            const std::int64_t asked = j + 2 * K > count ? count - j : K;
            const std::int64_t keyAhead = block + j + decodeKeysAhead;
            const std::int64_t valueAhead = block + j + decodeValuesAhead;
            prefetchRows<E, true>(keys + keyAhead * row.keyStride, row.keyStride, std::clamp<std::int64_t>(end - keyAhead, 0, asked),
                                  row.headSize);
            prefetchRows<E, true>(values + valueAhead * row.valueStride, row.valueStride, std::clamp<std::int64_t>(end - valueAhead, 0, asked),
                                  row.valueSize);
        }
        scoreDecodeKeys<E, L, K>(packed, keys + (block + j) * row.keyStride, row.keyStride, row.headSize, row.scale, scores, j);
    }
    for (; j < count; ++j) scoreDecodeKeys<E, L, 1>(packed, keys + (block + j) * row.keyStride, row.keyStride, row.headSize, row.scale, scores, j);
}

// accumulators[l] += Σ over the block's keys i of weights[l][i] · value i, V vectors of eight
// features at a time: each of the L · V sums adds one product a key, so that few lanes still keep
// enough independent sums in flight to hide the multiply-add's latency.
template <CacheElement E, int L, int V>
KORVEL_AVX2_INLINE void weighDecodeColumns(float* const* accumulators, const float* const* weights, const Stored<E>* values,
                                           std::int64_t stride, std::int64_t count, std::int64_t d) {
    __m256 sums[L][V];
    for (int l = 0; l < L; ++l) {
        for (int w = 0; w < V; ++w) sums[l][w] = _mm256_load_ps(accumulators[l] + d + 8 * w);
    }
    for (std::int64_t i = 0; i < count; ++i) {
        __m256 weight[L];
        for (int l = 0; l < L; ++l) weight[l] = _mm256_broadcast_ss(weights[l] + i);
        for (int w = 0; w < V; ++w) {
            const __m256 x = load8<E>(values + i * stride + d + 8 * w);
            for (int l = 0; l < L; ++l) sums[l][w] = _mm256_fmadd_ps(weight[l], x, sums[l][w]);
        }
    }
    for (int l = 0; l < L; ++l) {
        for (int w = 0; w < V; ++w) _mm256_store_ps(accumulators[l] + d + 8 * w, sums[l][w]);
    }
}

template <CacheElement E, int L>
KORVEL_AVX2_INLINE void weighDecodeValues(float* const* accumulators, const float* const* weights, const Stored<E>* values,
                                          std::int64_t stride, std::int64_t count, std::int64_t size) {
    // Four vectors a lane for one or two lanes, three for three, two for more: as many sums as
    // the sixteen registers hold beside the weights and one value vector.
    constexpr int wide = L <= 2 ? 4 : L == 3 ? 3 : 2;
    std::int64_t d = 0;
    for (; d + 8 * wide <= size; d += 8 * wide) weighDecodeColumns<E, L, wide>(accumulators, weights, values, stride, count, d);
    for (; d < size; d += 8) weighDecodeColumns<E, L, 1>(accumulators, weights, values, stride, count, d);
}

// One value row weighed into one accumulator, for keys whose weight is zero for another lane.
template <CacheElement E>
KORVEL_AVX2_INLINE void weighDecodeValue(float* accumulator, float weight, const Stored<E>* value, std::int64_t size) {
    const __m256 w = _mm256_set1_ps(weight);
    for (std::int64_t d = 0; d < size; d += 16) {
        __m256 first, second;
        load16<E>(value + d, first, second);
        _mm256_store_ps(accumulator + d, _mm256_fmadd_ps(w, first, _mm256_load_ps(accumulator + d)));
        _mm256_store_ps(accumulator + d + 8, _mm256_fmadd_ps(w, second, _mm256_load_ps(accumulator + d + 8)));
    }
}

// Whether a row goes through the decode pass: no mask, no key list, heads it packs.
bool decodeRowFits(const AttentionRow& row) {
    return row.mask == nullptr && row.keyIndices == nullptr && row.headSize > 0 && row.headSize % 16 == 0 && row.valueSize > 0 &&
           row.valueSize % 16 == 0 && row.headSize <= maxHeadSize && row.valueSize <= maxHeadSize;
}

template <CacheElement E, int L>
KORVEL_AVX2 void scoreDecodeGroup(const float* const* packed, const Stored<E>* keys, const Stored<E>* values, std::int64_t block,
                                  std::int64_t count, std::int64_t end, const AttentionRow& row, float* const* scores, bool requests) {
    scoreDecodeBlock<E, L>(packed, keys, values, block, count, end, row, scores, requests);
}

template <CacheElement E, int L>
KORVEL_AVX2 void weighDecodeGroup(float* const* accumulators, const float* const* weights, const Stored<E>* values, std::int64_t stride,
                                  std::int64_t count, std::int64_t size) {
    weighDecodeValues<E, L>(accumulators, weights, values, stride, count, size);
}

// Lanes [0, lanes) of a group, split into the instantiated widths.
template <CacheElement E>
void scoreDecodeLanes(int lanes, const float* const* packed, const Stored<E>* keys, const Stored<E>* values, std::int64_t block,
                      std::int64_t count, std::int64_t end, const AttentionRow& row, float* const* scores) {
    // The first group asks for the rows; the others read them from the cache after it.
    for (int l = 0; l < lanes; l += decodeLaneGroup) {
        const bool requests = l == 0;
        switch (std::min(decodeLaneGroup, lanes - l)) {
        case 1: scoreDecodeGroup<E, 1>(packed + l, keys, values, block, count, end, row, scores + l, requests); break;
        case 2: scoreDecodeGroup<E, 2>(packed + l, keys, values, block, count, end, row, scores + l, requests); break;
        case 3: scoreDecodeGroup<E, 3>(packed + l, keys, values, block, count, end, row, scores + l, requests); break;
        default: scoreDecodeGroup<E, 4>(packed + l, keys, values, block, count, end, row, scores + l, requests); break;
        }
    }
}

template <CacheElement E>
void weighDecodeLanes(int lanes, float* const* accumulators, const float* const* weights, const Stored<E>* values, std::int64_t stride,
                      std::int64_t count, std::int64_t size) {
    for (int l = 0; l < lanes; l += decodeLaneGroup) {
        switch (std::min(decodeLaneGroup, lanes - l)) {
        case 1: weighDecodeGroup<E, 1>(accumulators + l, weights + l, values, stride, count, size); break;
        case 2: weighDecodeGroup<E, 2>(accumulators + l, weights + l, values, stride, count, size); break;
        case 3: weighDecodeGroup<E, 3>(accumulators + l, weights + l, values, stride, count, size); break;
        default: weighDecodeGroup<E, 4>(accumulators + l, weights + l, values, stride, count, size); break;
        }
    }
}

// attendKeys for a row that decodeRowFits: the same running states, the softmax kept online per
// block of keys. A block whose weights are all non-zero goes through the register-blocked loop;
// one where a lane's weight is zero (underflow, or a score of −∞) adds only the non-zero ones, so
// that a value row is never read for a lane that gives it no weight.
template <CacheElement E>
KORVEL_AVX2 void attendDecodeRow(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state) {
    alignas(32) float packed[maxQueriesPerRow][maxHeadSize];
    alignas(32) float accumulated[maxQueriesPerRow][maxHeadSize];
    alignas(32) float scores[maxQueriesPerRow][decodeBlock];
    const int lanes = static_cast<int>(rowQueries(row));
    const float* packedRows[maxQueriesPerRow];
    float* accumulators[maxQueriesPerRow];
    float* scoreRows[maxQueriesPerRow];
    float highest[maxQueriesPerRow];
    float total[maxQueriesPerRow];
    for (int l = 0; l < lanes; ++l) {
        // Aligned copies, read for every key.
        std::copy_n(row.query + l * row.queryStride, row.headSize, packed[l]);
        std::fill(accumulated[l], accumulated[l] + row.valueSize, 0.0f);
        packedRows[l] = packed[l];
        accumulators[l] = accumulated[l];
        scoreRows[l] = scores[l];
        highest[l] = negativeInfinity;
        total[l] = 0;
    }
    const auto* keys = static_cast<const Stored<E>*>(row.keys);
    const auto* values = static_cast<const Stored<E>*>(row.values);
    const auto [begin, end] = visibleRange(row, first, last);
    for (std::int64_t block = begin; block < end; block += decodeBlock) {
        const std::int64_t count = std::min(decodeBlock, end - block);
        scoreDecodeLanes<E>(lanes, packedRows, keys, values, block, count, end, row, scoreRows);
        bool dense = true;
        bool active[maxQueriesPerRow];
        for (int l = 0; l < lanes; ++l) {
            float* s = scores[l];
            bool sawNaN = false;
            const float blockMax = addMaskAndFindHighest(s, nullptr, count, sawNaN);
            if (sawNaN) total[l] = notANumber;
            active[l] = blockMax != negativeInfinity;
            if (!active[l]) {
                // Every key of the block scores −∞ (or NaN) for this lane: it adds nothing.
                dense = false;
                continue;
            }
            const float newMax = std::max(highest[l], blockMax);
            const __m256 shift = _mm256_set1_ps(newMax);
            std::int64_t i = 0;
            for (; i + 8 <= count; i += 8) _mm256_store_ps(s + i, _mm256_sub_ps(_mm256_load_ps(s + i), shift));
            for (; i < count; ++i) s[i] -= newMax;
            vector::exp(s, s, count);
            const float correction = highest[l] == negativeInfinity ? 0.0f : std::exp(highest[l] - newMax);
            if (correction != 1.0f) {
                total[l] *= correction;
                scaleBy(accumulated[l], correction, row.valueSize);
            }
            highest[l] = newMax;
            total[l] += sumOf(s, count);
            for (i = 0; i + 8 <= count && dense; i += 8) {
                dense = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(s + i), _mm256_setzero_ps(), _CMP_EQ_OQ)) == 0;
            }
            for (; i < count && dense; ++i) dense = s[i] != 0.0f;
        }
        const Stored<E>* blockValues = values + block * row.valueStride;
        if (dense) {
            weighDecodeLanes<E>(lanes, accumulators, scoreRows, blockValues, row.valueStride, count, row.valueSize);
            continue;
        }
        for (std::int64_t i = 0; i < count; ++i) {
            for (int l = 0; l < lanes; ++l) {
                if (active[l] && scores[l][i] != 0.0f) {
                    weighDecodeValue<E>(accumulated[l], scores[l][i], blockValues + i * row.valueStride, row.valueSize);
                }
            }
        }
    }
    const StateLayout layout{row.valueSize};
    for (int l = 0; l < lanes; ++l) {
        float* accumulator = layout.accumulator(state, l);
        std::copy_n(accumulated[l], row.valueSize, accumulator);
        accumulator[row.valueSize] = highest[l];
        accumulator[row.valueSize + 1] = total[l];
    }
}

// Whether a row's keys go through the decode pass rather than the general one: where it fits,
// and the 512-bit row loops (which score a decode step's keys on their own) would not run.
bool takesDecodePass(const AttentionRow& row, bool wideLoops) {
    return decodeRowFits(row) && !(wideLoops && sharesKeys(rowQueries(row)) && row.headSize <= wide::maxWideHeadSize);
}

template <CacheElement E>
void attendKeysAVX2(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state) {
    Lane lanes[maxQueriesPerRow] = {};
    const std::int64_t queries = rowQueries(row);
    const StateLayout layout{row.valueSize};
    for (std::int64_t q = 0; q < queries; ++q) {
        lanes[q] = {row.query + q * row.queryStride, row.mask != nullptr ? row.mask + q * row.maskStride : nullptr, row.visible,
                    layout.accumulator(state, q)};
    }
    attendLanesAVX2<E>(row, lanes, queries, first, last, sharesKeys(queries), false, sharesKeys(queries) && wideLoopsAvailable());
}

// A row with key indices: its keys and values are gathered, a run at a time, into a buffer on
// the stack, and the run goes through the lanes' pass as a contiguous cache. Only the listed rows
// are read from the cache; the pass reads the copies from the first-level cache.
template <CacheElement E>
void attendGatheredAVX2(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state) {
    constexpr std::int64_t bufferBytes = 64 * 1024;
    alignas(32) Stored<E> buffer[bufferBytes / sizeof(Stored<E>)];
    const std::int64_t perKey = std::max<std::int64_t>(row.headSize + row.valueSize, 1);
    const std::int64_t run = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::size(buffer)) / perKey / 8 * 8, 8, keyBlock);
    Stored<E>* gatheredKeys = buffer;
    Stored<E>* gatheredValues = buffer + run * row.headSize;
    const auto* keys = static_cast<const Stored<E>*>(row.keys);
    const auto* values = static_cast<const Stored<E>*>(row.values);
    const auto [begin, end] = visibleRange(row, first, last);
    const std::int64_t queries = rowQueries(row);
    const StateLayout layout{row.valueSize};
    Lane lanes[maxQueriesPerRow] = {};
    for (std::int64_t q = 0; q < queries; ++q) {
        float* accumulator = layout.accumulator(state, q);
        std::fill(accumulator, accumulator + row.valueSize, 0.0f);
        accumulator[row.valueSize] = negativeInfinity;
        accumulator[row.valueSize + 1] = 0;
    }
    // The listed rows lie scattered, in pieces too short for the hardware prefetcher: each key's
    // rows are requested a few keys before they are copied.
    constexpr std::int64_t copyAhead = 16;
    const std::int64_t keyBytes = row.headSize * std::int64_t{sizeof(Stored<E>)};
    const std::int64_t valueBytes = row.valueSize * std::int64_t{sizeof(Stored<E>)};
    for (std::int64_t from = begin; from < end; from += run) {
        const std::int64_t count = std::min(run, end - from);
        // Runs of consecutive keys (a sparse mask keeps whole blocks) are one copy each when the
        // cache's rows lie end to end.
        const bool packedRows = row.keyStride == row.headSize && row.valueStride == row.valueSize;
        for (std::int64_t i = 0; i < count;) {
            const std::int64_t index = row.keyIndices[from + i];
            std::int64_t length = 1;
            while (packedRows && i + length < count && row.keyIndices[from + i + length] == index + length) ++length;
            for (std::int64_t a = from + i + copyAhead; a < std::min(from + i + length + copyAhead, end); ++a) {
                const auto* key = reinterpret_cast<const char*>(keys + row.keyIndices[a] * row.keyStride);
                const auto* value = reinterpret_cast<const char*>(values + row.keyIndices[a] * row.valueStride);
                for (std::int64_t offset = 0; offset < keyBytes; offset += 64) _mm_prefetch(key + offset, _MM_HINT_T0);
                for (std::int64_t offset = 0; offset < valueBytes; offset += 64) _mm_prefetch(value + offset, _MM_HINT_T0);
            }
            std::copy_n(keys + index * row.keyStride, row.headSize * length, gatheredKeys + i * row.headSize);
            std::copy_n(values + index * row.valueStride, row.valueSize * length, gatheredValues + i * row.valueSize);
            i += length;
        }
        AttentionRow gathered = row;
        gathered.keys = gatheredKeys;
        gathered.keyStride = row.headSize;
        gathered.values = gatheredValues;
        gathered.valueStride = row.valueSize;
        gathered.keyCount = count;
        gathered.visible = count;
        gathered.mask = nullptr;
        gathered.keyIndices = nullptr;
        for (std::int64_t q = 0; q < queries; ++q) lanes[q] = {row.query + q * row.queryStride, nullptr, count, layout.accumulator(state, q)};
        attendLanesAVX2<E>(gathered, lanes, queries, 0, count, sharesKeys(queries), true, sharesKeys(queries) && wideLoopsAvailable());
    }
}

template <CacheElement E>
void attendTileAVX2(const AttentionTile& tile, bool wideLoops) {
    // One position (a decode step's whole row): the decode pass, wherever attendKeys takes it on
    // this CPU, so that a row gives the same bits whole, in parts, and on either register width.
    if (std::clamp<std::int64_t>(tile.positions, 0, positionsPerTile(rowQueries(tile.row))) == 1 &&
        takesDecodePass(tile.row, wideLoopsAvailable())) {
        float rowState[maxQueriesPerRow * attentionStateSize(maxHeadSize)];
        attendDecodeRow<E>(tile.row, 0, tile.row.keyCount, rowState);
        const float* states[] = {rowState};
        finishAttention(tile.row, states, 1);
        return;
    }
    float state[maxLanes * attentionStateSize(maxHeadSize)];
    Lane lanes[maxLanes] = {};
    const AttentionRow& row = tile.row;
    const std::int64_t queries = rowQueries(row);
    const std::int64_t positions = std::clamp<std::int64_t>(tile.positions, 0, positionsPerTile(queries));
    const std::int64_t stateSize = attentionStateSize(row.valueSize);
    for (std::int64_t p = 0; p < positions; ++p) {
        const AttentionRow at = positionRow(tile, p);
        for (std::int64_t q = 0; q < queries; ++q) {
            const std::int64_t l = p * queries + q;
            lanes[l] = {at.query + q * at.queryStride, at.mask != nullptr ? at.mask + q * at.maskStride : nullptr, at.visible,
                        state + l * stateSize};
        }
    }
    attendLanesAVX2<E>(row, lanes, positions * queries, 0, row.keyCount, positions > 1, false, wideLoops);
    for (std::int64_t p = 0; p < positions; ++p) {
        const float* states[] = {state + p * queries * stateSize};
        finishAttention(positionRow(tile, p), states, 1);
    }
}

template <CacheElement E>
struct ScalarKernel {
    static void run(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state) {
        attendKeysScalar<E>(row, first, last, state);
    }
};

template <CacheElement E>
struct VectorKernel {
    static void run(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state) {
        if (row.keyIndices != nullptr) attendGatheredAVX2<E>(row, first, last, state);
        else if (takesDecodePass(row, wideLoopsAvailable())) attendDecodeRow<E>(row, first, last, state);
        else attendKeysAVX2<E>(row, first, last, state);
    }
};

template <template <CacheElement> class Kernel>
void dispatchCache(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state) {
    switch (row.cache) {
    case CacheElement::float32: return Kernel<CacheElement::float32>::run(row, first, last, state);
    case CacheElement::bfloat16: return Kernel<CacheElement::bfloat16>::run(row, first, last, state);
    case CacheElement::float16: return Kernel<CacheElement::float16>::run(row, first, last, state);
    }
}

float cacheElement(const void* base, CacheElement cache, std::int64_t index) {
    switch (cache) {
    case CacheElement::float32: return static_cast<const float*>(base)[index];
    case CacheElement::bfloat16: return mx::bfloat16ToFloat(static_cast<const std::uint16_t*>(base)[index]);
    case CacheElement::float16: return mx::float16ToFloat(static_cast<const std::uint16_t*>(base)[index]);
    }
    return 0;
}

// One pass over all of a row's keys with `attend`, then the answer from its one state.
void attendWholeRow(const AttentionRow& row, void (*attend)(const AttentionRow&, std::int64_t, std::int64_t, float*)) {
    float state[maxQueriesPerRow * attentionStateSize(maxHeadSize)];
    attend(row, 0, row.keyCount, state);
    const float* states[] = {state};
    finishAttention(row, states, 1);
}

}  // namespace

namespace {

// Sixty-four mask bytes a test, then each quarter's positions compressed into a vector, stored
// whole; the count moves past the kept ones.
__attribute__((target("avx512f,avx512bw"))) std::int64_t listAllowedKeysWide(const std::uint8_t* allowed, std::int64_t count,
                                                                              std::int32_t* listed) {
    const __m512i steps = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::int64_t kept = 0;
    std::int64_t j = 0;
    for (; j + 64 <= count; j += 64) {
        const __m512i bytes = _mm512_loadu_si512(allowed + j);
        const std::uint64_t nonZero = _mm512_test_epi8_mask(bytes, bytes);
        if (nonZero == 0) continue;
        for (int quarter = 0; quarter < 4; ++quarter) {
            const auto lanes = static_cast<__mmask16>(nonZero >> (16 * quarter));
            const __m512i positions = _mm512_add_epi32(steps, _mm512_set1_epi32(static_cast<int>(j + 16 * quarter)));
            _mm512_storeu_si512(listed + kept, _mm512_maskz_compress_epi32(lanes, positions));
            kept += __builtin_popcount(lanes);
        }
    }
    for (; j < count; ++j) {
        listed[kept] = static_cast<std::int32_t>(j);
        kept += allowed[j] != 0;
    }
    return kept;
}

}  // namespace

std::int64_t listAllowedKeys(const std::uint8_t* allowed, std::int64_t count, std::int32_t* listed) {
    static const bool wide = cpuFeatures().avx512f && cpuFeatures().avx512bw;
    return wide ? listAllowedKeysWide(allowed, count, listed) : portable::listAllowedKeys(allowed, count, listed);
}

AttentionRow positionRow(const AttentionTile& tile, std::int64_t position) {
    AttentionRow row = tile.row;
    row.query += position * tile.positionQueryStride;
    if (row.mask != nullptr) row.mask += position * tile.positionMaskStride;
    row.out += position * tile.positionOutStride;
    row.visible += position * tile.visibleStep;
    return row;
}

void attendKeys(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state) {
    if (hasAVX2FMAAndF16C()) dispatchCache<VectorKernel>(row, first, last, state);
    else dispatchCache<ScalarKernel>(row, first, last, state);
}

void finishAttention(const AttentionRow& row, const float* const* states, std::int64_t count) {
    const StateLayout layout{row.valueSize};
    for (std::int64_t q = 0; q < rowQueries(row); ++q) {
        float* out = row.out + q * row.outStride;
        float highest = negativeInfinity;
        for (std::int64_t p = 0; p < count; ++p) highest = std::max(highest, layout.accumulator(states[p], q)[row.valueSize]);
        std::fill(out, out + row.valueSize, 0.0f);
        float total = 0;
        for (std::int64_t p = 0; p < count; ++p) {
            const float* accumulator = layout.accumulator(states[p], q);
            const float partMax = accumulator[row.valueSize];
            // A part that saw no key has nothing to add; its sum still carries a NaN it met.
            const float factor = partMax == negativeInfinity ? 0.0f : std::exp(partMax - highest);
            total += accumulator[row.valueSize + 1] * factor;
            if (factor == 0.0f) continue;
            for (std::int64_t d = 0; d < row.valueSize; ++d) out[d] += factor * accumulator[d];
        }
        if (total == 0.0f) continue;  // no key visible, or every one masked
        const float inverse = 1.0f / total;
        for (std::int64_t d = 0; d < row.valueSize; ++d) out[d] *= inverse;
    }
}

void attendRow(const AttentionRow& row) { attendWholeRow(row, attendKeys); }

namespace {

void attendTileOn(const AttentionTile& tile, bool wideLoops) {
    switch (tile.row.cache) {
    case CacheElement::float32: return attendTileAVX2<CacheElement::float32>(tile, wideLoops);
    case CacheElement::bfloat16: return attendTileAVX2<CacheElement::bfloat16>(tile, wideLoops);
    case CacheElement::float16: return attendTileAVX2<CacheElement::float16>(tile, wideLoops);
    }
}

}  // namespace

void attendTile(const AttentionTile& tile) {
    if (!hasAVX2FMAAndF16C()) return portable::attendTile(tile);
    static const bool wideLoops = wide::available();
    attendTileOn(tile, wideLoops);
}

namespace avx2 {

void attendTile(const AttentionTile& tile) {
    if (!hasAVX2FMAAndF16C()) return portable::attendTile(tile);
    attendTileOn(tile, false);
}

}  // namespace avx2

namespace portable {

std::int64_t listAllowedKeys(const std::uint8_t* allowed, std::int64_t count, std::int32_t* listed) {
    // Every position is written and the count moves past the allowed ones: no branch per key,
    // whose outcome a block mask leaves to chance.
    std::int64_t kept = 0;
    for (std::int64_t j = 0; j < count; ++j) {
        listed[kept] = static_cast<std::int32_t>(j);
        kept += allowed[j] != 0;
    }
    return kept;
}

void attendKeys(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state) {
    dispatchCache<ScalarKernel>(row, first, last, state);
}

void attendRow(const AttentionRow& row) { attendWholeRow(row, portable::attendKeys); }

void attendTile(const AttentionTile& tile) {
    const std::int64_t positions = std::clamp<std::int64_t>(tile.positions, 0, positionsPerTile(rowQueries(tile.row)));
    for (std::int64_t p = 0; p < positions; ++p) portable::attendRow(positionRow(tile, p));
}

}  // namespace portable

namespace reference {

void attendRow(const AttentionRow& row) {
    const std::int64_t keys = std::max<std::int64_t>(0, row.keyIndices != nullptr ? row.visible : std::min(row.keyCount, row.visible));
    const auto keyAt = [&](std::int64_t j) -> std::int64_t { return row.keyIndices != nullptr ? row.keyIndices[j] : j; };
    std::vector<double> scores(static_cast<std::size_t>(keys));
    for (std::int64_t q = 0; q < row.queryCount; ++q) {
        const float* query = row.query + q * row.queryStride;
        const float* mask = row.mask != nullptr ? row.mask + q * row.maskStride : nullptr;
        double highest = -std::numeric_limits<double>::infinity();
        bool sawNaN = false;
        for (std::int64_t j = 0; j < keys; ++j) {
            double score = 0;
            for (std::int64_t d = 0; d < row.headSize; ++d) {
                score += static_cast<double>(query[d]) * cacheElement(row.keys, row.cache, keyAt(j) * row.keyStride + d);
            }
            score = score * row.scale + (mask ? mask[j] : 0.0f);
            scores[static_cast<std::size_t>(j)] = score;
            sawNaN |= std::isnan(score);
            highest = std::max(highest, score);
        }
        float* out = row.out + q * row.outStride;
        if (sawNaN || highest == -std::numeric_limits<double>::infinity()) {
            std::fill(out, out + row.valueSize, sawNaN ? notANumber : 0.0f);
            continue;
        }
        double total = 0;
        for (auto& score : scores) {
            score = std::exp(score - highest);
            total += score;
        }
        for (std::int64_t d = 0; d < row.valueSize; ++d) {
            double value = 0;
            for (std::int64_t j = 0; j < keys; ++j) {
                const double weight = scores[static_cast<std::size_t>(j)];
                if (weight != 0) value += weight * cacheElement(row.values, row.cache, keyAt(j) * row.valueStride + d);
            }
            out[d] = static_cast<float>(value / total);
        }
    }
}

void attendTile(const AttentionTile& tile) {
    for (std::int64_t p = 0; p < tile.positions; ++p) reference::attendRow(positionRow(tile, p));
}

}  // namespace reference

}  // namespace korvel::mx::kernels::fast
