#include "KORVELArray/Kernels/QuantizedTiles.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/CpuDispatch.h"
#include "KORVELArray/Kernels/HorizontalSum.h"

namespace korvel::mx::kernels::quantized {

namespace {

// Column pairs of one block of the weight, widened together: 256 values, a whole number of groups
// of any size. The block's widened codes (48 weight rows × 128 pairs × 4 bytes, 24 KiB) stay in
// the first-level cache while every row tile of x passes over them.
constexpr std::int64_t blockPairs = 128;
constexpr std::int64_t blockGroupsMax = 2 * blockPairs / 32;
constexpr std::int64_t blockTiles = tiledBlockColumns / tileColumns;
constexpr std::int64_t rowTilesMax = tiledBlockRows / tileRows;
static_assert(tiledBlockColumns % tileColumns == 0 && tiledBlockRows % tileRows == 0);

float scaleAt(const void* values, std::int64_t index, ScaleType type) {
    switch (type) {
    case ScaleType::float32: return static_cast<const float*>(values)[index];
    case ScaleType::bfloat16: return bfloat16ToFloat(static_cast<const std::uint16_t*>(values)[index]);
    case ScaleType::float16: return float16ToFloat(static_cast<const std::uint16_t*>(values)[index]);
    }
    return 0;
}

// One row of x as int16 codes, a step and a sum per group; the code pairs go to lane `lane` of
// the row tile (stride 16 int32 per pair).
__attribute__((target("avx2,fma"))) void prepareRow(const float* x, std::int64_t columns, int groupSize, std::int32_t* codes,
                                                    float* steps, float* sums, int lane) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    alignas(32) std::int32_t pairs[8];
    for (std::int64_t g = 0; g < columns / groupSize; ++g) {
        const float* values = x + g * groupSize;
        __m256 total = _mm256_setzero_ps();
        __m256 largest = _mm256_setzero_ps();
        for (int i = 0; i < groupSize; i += 8) {
            const __m256 v = _mm256_loadu_ps(values + i);
            total = _mm256_add_ps(total, v);
            largest = _mm256_max_ps(_mm256_and_ps(v, magnitude), largest);
        }
        __m128 top = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
        top = _mm_max_ps(top, _mm_movehl_ps(top, top));
        top = _mm_max_ss(top, _mm_movehdup_ps(top));
        const float step = _mm_cvtss_f32(top) / 32767.0f;
        steps[g * tileRows + lane] = step;
        sums[g * tileRows + lane] = horizontalSum(total);
        const __m256 inverse = _mm256_set1_ps(step > 0 ? 1.0f / step : 0.0f);
        for (int i = 0; i < groupSize; i += 16) {
            const __m256i low = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(values + i), inverse));
            const __m256i high = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(values + i + 8), inverse));
            // int16 codes 0…15 in order: as int32 lanes, the pairs (2p, 2p + 1).
            _mm256_store_si256(reinterpret_cast<__m256i*>(pairs), _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), 0xD8));
            std::int32_t* target = codes + (g * groupSize + i) / 2 * tileRows + lane;
            for (int p = 0; p < 8; ++p) target[p * tileRows] = pairs[p];
        }
    }
}

// Widens the codes of weight rows [first, first + count) over pairs [pair, pair + pairs) into
// int32 lanes (low code, high code as int16), one run of `blockPairs` per row, and converts their
// scales and biases; rows past `count` up to a whole tile are zeros.
__attribute__((target("avx2,fma"))) void widenBlock(const PackedMatrix& m, std::int64_t first, std::int64_t count, std::int64_t pair,
                                                    std::int64_t pairs, std::int32_t* codes, float* scales, float* biases) {
    const std::int64_t groups = m.groupsPerRow();
    const std::int64_t firstGroup = 2 * pair / m.groupSize;
    const std::int64_t blockGroups = 2 * pairs / m.groupSize;
    const std::int64_t padded = (count + tileColumns - 1) / tileColumns * tileColumns;
    const __m256i lowMask = _mm256_set1_epi32(0x0F);
    const __m256i highMask = _mm256_set1_epi32(0xF0);
    for (std::int64_t row = 0; row < padded; ++row) {
        std::int32_t* target = codes + row * blockPairs;
        float* rowScales = scales + row * blockGroupsMax;
        float* rowBiases = biases + row * blockGroupsMax;
        if (row >= count) {
            std::memset(target, 0, static_cast<std::size_t>(pairs) * sizeof(std::int32_t));
            std::fill(rowScales, rowScales + blockGroups, 0.0f);
            std::fill(rowBiases, rowBiases + blockGroups, 0.0f);
            continue;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(m.words) + (first + row) * (m.columns / 2) + pair;
        for (std::int64_t p = 0; p < pairs; p += 8) {
            const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + p)));
            const __m256i widened = _mm256_or_si256(_mm256_and_si256(v, lowMask), _mm256_slli_epi32(_mm256_and_si256(v, highMask), 12));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + p), widened);
        }
        for (std::int64_t g = 0; g < blockGroups; ++g) {
            rowScales[g] = scaleAt(m.scales, (first + row) * groups + firstGroup + g, m.scaleType);
            rowBiases[g] = scaleAt(m.biases, (first + row) * groups + firstGroup + g, m.scaleType);
        }
    }
}

// GCC's partial redundancy elimination hoists the six broadcasts of the tile's inner loop ahead of
// their multiplies, which leaves too few registers for the twelve accumulators and spills them on
// every pair; clang keeps the order as written.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVEL_KEEP_ACCUMULATORS __attribute__((optimize("no-tree-pre")))
#else
#define KORVEL_KEEP_ACCUMULATORS
#endif

// Integer sums of one group: 16 x rows (the lanes of two vectors) against 6 weight rows, per pair
// two loads of x codes, six broadcasts of weight code pairs and twelve vpmaddwd.
struct GroupSums {
    __m256i sums[tileColumns][2];
};

__attribute__((target("avx2,fma"), always_inline)) inline void groupSums(const std::int32_t* x, const std::int32_t* w,
                                                                         std::int64_t pairs, GroupSums& out) {
    __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00;
    __m256i a30 = a00, a31 = a00, a40 = a00, a41 = a00, a50 = a00, a51 = a00;
    const std::int32_t* w0 = w;
    const std::int32_t* w1 = w + blockPairs;
    const std::int32_t* w2 = w + 2 * blockPairs;
    const std::int32_t* w3 = w + 3 * blockPairs;
    const std::int32_t* w4 = w + 4 * blockPairs;
    const std::int32_t* w5 = w + 5 * blockPairs;
    for (std::int64_t p = 0; p < pairs; ++p) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8));
        x += tileRows;
        __m256i v = _mm256_set1_epi32(w0[p]);
        a00 = _mm256_add_epi32(a00, _mm256_madd_epi16(x0, v));
        a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(x1, v));
        v = _mm256_set1_epi32(w1[p]);
        a10 = _mm256_add_epi32(a10, _mm256_madd_epi16(x0, v));
        a11 = _mm256_add_epi32(a11, _mm256_madd_epi16(x1, v));
        v = _mm256_set1_epi32(w2[p]);
        a20 = _mm256_add_epi32(a20, _mm256_madd_epi16(x0, v));
        a21 = _mm256_add_epi32(a21, _mm256_madd_epi16(x1, v));
        v = _mm256_set1_epi32(w3[p]);
        a30 = _mm256_add_epi32(a30, _mm256_madd_epi16(x0, v));
        a31 = _mm256_add_epi32(a31, _mm256_madd_epi16(x1, v));
        v = _mm256_set1_epi32(w4[p]);
        a40 = _mm256_add_epi32(a40, _mm256_madd_epi16(x0, v));
        a41 = _mm256_add_epi32(a41, _mm256_madd_epi16(x1, v));
        v = _mm256_set1_epi32(w5[p]);
        a50 = _mm256_add_epi32(a50, _mm256_madd_epi16(x0, v));
        a51 = _mm256_add_epi32(a51, _mm256_madd_epi16(x1, v));
    }
    out = GroupSums{{{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}, {a40, a41}, {a50, a51}}};
}

// One tile over `groups` groups of `groupPairs` pairs, added into c [6][16]: at the end of each
// group the integer sums are scaled by the weight's scale times x's step, and the bias term
// bias · Σx is added. (Pairs of 4-bit codes and int16 x sum to at most 2 · 15 · 32767 per lane
// and pair, 64 pairs to a group of 128: far inside int32.)
__attribute__((target("avx2,fma"))) KORVEL_KEEP_ACCUMULATORS void tile(const std::int32_t* x, const float* steps, const float* sums,
                                                                       const std::int32_t* w, const float* scales, const float* biases,
                                                                       std::int64_t groups, std::int64_t groupPairs, float* c) {
    for (std::int64_t g = 0; g < groups; ++g) {
        GroupSums group;
        groupSums(x + g * groupPairs * tileRows, w + g * groupPairs, groupPairs, group);
        const __m256 step0 = _mm256_loadu_ps(steps + g * tileRows);
        const __m256 step1 = _mm256_loadu_ps(steps + g * tileRows + 8);
        const __m256 sum0 = _mm256_loadu_ps(sums + g * tileRows);
        const __m256 sum1 = _mm256_loadu_ps(sums + g * tileRows + 8);
#pragma GCC unroll 6
        for (int j = 0; j < tileColumns; ++j) {
            const __m256 scale = _mm256_set1_ps(scales[j * blockGroupsMax + g]);
            const __m256 bias = _mm256_set1_ps(biases[j * blockGroupsMax + g]);
            float* cj = c + j * tileRows;
            __m256 c0 = _mm256_fmadd_ps(sum0, bias, _mm256_load_ps(cj));
            __m256 c1 = _mm256_fmadd_ps(sum1, bias, _mm256_load_ps(cj + 8));
            c0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(group.sums[j][0]), _mm256_mul_ps(step0, scale), c0);
            c1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(group.sums[j][1]), _mm256_mul_ps(step1, scale), c1);
            _mm256_store_ps(cj, c0);
            _mm256_store_ps(cj + 8, c1);
        }
    }
}

}  // namespace

bool hasTiledProduct(const PackedMatrix& matrix) {
    return matrix.bits == 4 && (matrix.groupSize == 32 || matrix.groupSize == 64 || matrix.groupSize == 128) && hasAVX2FMAAndF16C();
}

std::int64_t tiledInputFloats(std::int64_t rows, std::int64_t columns, int groupSize) {
    const std::int64_t tiles = (rows + tileRows - 1) / tileRows;
    return tiles * tileRows * (columns / 2 + 2 * (columns / groupSize));
}

TiledInput tiledInput(std::int64_t rows, std::int64_t columns, int groupSize, float* scratch) {
    TiledInput input;
    input.rows = rows;
    input.columns = columns;
    input.groupSize = groupSize;
    const std::int64_t tiles = input.rowTiles();
    input.codes = reinterpret_cast<std::int32_t*>(scratch);
    input.steps = scratch + tiles * tileRows * (columns / 2);
    input.sums = input.steps + tiles * tileRows * (columns / groupSize);
    return input;
}

void prepareTiledRows(const TiledInput& input, const float* x, std::int64_t ldx, std::int64_t tileBegin, std::int64_t tileEnd) {
    const std::int64_t pairs = input.columns / 2;
    const std::int64_t groups = input.columns / input.groupSize;
    for (std::int64_t t = tileBegin; t < tileEnd; ++t) {
        std::int32_t* codes = input.codes + t * pairs * tileRows;
        float* steps = input.steps + t * groups * tileRows;
        float* sums = input.sums + t * groups * tileRows;
        for (int lane = 0; lane < tileRows; ++lane) {
            const std::int64_t row = t * tileRows + lane;
            if (row < input.rows) {
                prepareRow(x + row * ldx, input.columns, input.groupSize, codes, steps, sums, lane);
                continue;
            }
            for (std::int64_t p = 0; p < pairs; ++p) codes[p * tileRows + lane] = 0;
            for (std::int64_t g = 0; g < groups; ++g) steps[g * tileRows + lane] = sums[g * tileRows + lane] = 0;
        }
    }
}

void tiledProduct(const PackedMatrix& m, const TiledInput& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                  std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd) {
    alignas(32) float c[rowTilesMax][blockTiles][tileColumns * tileRows];
    alignas(32) std::int32_t codes[tiledBlockColumns * blockPairs];
    float scales[tiledBlockColumns * blockGroupsMax];
    float biases[tiledBlockColumns * blockGroupsMax];
    const std::int64_t columns = columnEnd - columnBegin;
    const std::int64_t tiles = (columns + tileColumns - 1) / tileColumns;
    const std::int64_t rowTiles = (rowEnd - rowBegin + tileRows - 1) / tileRows;
    const std::int64_t pairs = m.columns / 2;
    const std::int64_t groups = m.groupsPerRow();
    const std::int64_t groupPairs = m.groupSize / 2;
    for (std::int64_t t = 0; t < rowTiles; ++t) {
        for (std::int64_t u = 0; u < tiles; ++u) std::fill(c[t][u], c[t][u] + tileColumns * tileRows, 0.0f);
    }
    const std::int64_t firstTile = rowBegin / tileRows;
    for (std::int64_t pair = 0; pair < pairs; pair += blockPairs) {
        const std::int64_t count = std::min(blockPairs, pairs - pair);
        widenBlock(m, columnBegin, columns, pair, count, codes, scales, biases);
        // The next block's codes, 128 bytes a weight row, arrive while this one is multiplied:
        // rows far apart are too scattered for the hardware prefetcher.
        if (pair + blockPairs < pairs) {
            for (std::int64_t row = 0; row < columns; ++row) {
                const auto* next = reinterpret_cast<const char*>(m.words) + (columnBegin + row) * pairs + pair + blockPairs;
                _mm_prefetch(next, _MM_HINT_T0);
                _mm_prefetch(next + 64, _MM_HINT_T0);
            }
        }
        const std::int64_t firstGroup = 2 * pair / m.groupSize;
        const std::int64_t blockGroups = 2 * count / m.groupSize;
        for (std::int64_t t = 0; t < rowTiles; ++t) {
            const std::int64_t rowTile = firstTile + t;
            const std::int32_t* x = input.codes + (rowTile * pairs + pair) * tileRows;
            const float* steps = input.steps + (rowTile * groups + firstGroup) * tileRows;
            const float* sums = input.sums + (rowTile * groups + firstGroup) * tileRows;
            for (std::int64_t u = 0; u < tiles; ++u) {
                const std::int64_t row = u * tileColumns;
                tile(x, steps, sums, codes + row * blockPairs, scales + row * blockGroupsMax, biases + row * blockGroupsMax,
                     blockGroups, groupPairs, c[t][u]);
            }
        }
    }
    for (std::int64_t t = 0; t < rowTiles; ++t) {
        const int lanes = static_cast<int>(std::min<std::int64_t>(tileRows, rowEnd - rowBegin - t * tileRows));
        for (int lane = 0; lane < lanes; ++lane) {
            float* target = out + (rowBegin + t * tileRows + lane) * ldOut + columnBegin;
            for (std::int64_t u = 0; u < tiles; ++u) {
                const int width = static_cast<int>(std::min<std::int64_t>(tileColumns, columns - u * tileColumns));
                for (int j = 0; j < width; ++j) target[u * tileColumns + j] = c[t][u][j * tileRows + lane];
            }
        }
    }
}

}  // namespace korvel::mx::kernels::quantized
