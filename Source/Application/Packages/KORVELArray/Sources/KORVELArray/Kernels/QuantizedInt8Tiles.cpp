#include "KORVELArray/Kernels/QuantizedInt8Tiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::mx::kernels::quantized {

namespace {

// Values of one block of the weight widened together: a whole number of groups of any size. The
// block's codes (48 weight rows × 256 bytes, 12 KiB) stay in the first-level cache while every
// row tile of x passes over them.
constexpr std::int64_t blockValues = 256;
constexpr std::int64_t blockGroupsMax = blockValues / 32;
constexpr std::int64_t blockTiles = int8BlockColumns / int8TileColumns;
constexpr std::int64_t rowTilesMax = int8LargestBlockRows / int8TileRows;
constexpr int tileRows = int8TileRows;
constexpr int tileColumns = int8TileColumns;
static_assert(int8BlockColumns % int8TileColumns == 0 && int8BlockColumns % 8 == 0 && int8LargestBlockRows % int8TileRows == 0);

float scaleAt(const void* values, std::int64_t index, ScaleType type) {
    switch (type) {
    case ScaleType::float32: return static_cast<const float*>(values)[index];
    case ScaleType::bfloat16: return bfloat16ToFloat(static_cast<const std::uint16_t*>(values)[index]);
    case ScaleType::float16: return float16ToFloat(static_cast<const std::uint16_t*>(values)[index]);
    }
    return 0;
}

// One block of 32 values of a row of x as int8 codes (the eight quads in order, one per int32
// lane) and its step.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i roundBlock(const float* values, float& step) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    // packs of packs leave the eight quads in the order 0, 2, 4, 6, 1, 3, 5, 7 of int32 lanes.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i lowest = _mm256_set1_epi8(-127);
    const __m256 v0 = _mm256_loadu_ps(values);
    const __m256 v1 = _mm256_loadu_ps(values + 8);
    const __m256 v2 = _mm256_loadu_ps(values + 16);
    const __m256 v3 = _mm256_loadu_ps(values + 24);
    const __m256 largest = _mm256_max_ps(_mm256_max_ps(_mm256_and_ps(v0, magnitude), _mm256_and_ps(v1, magnitude)),
                                         _mm256_max_ps(_mm256_and_ps(v2, magnitude), _mm256_and_ps(v3, magnitude)));
    __m128 top = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
    top = _mm_max_ps(top, _mm_movehl_ps(top, top));
    top = _mm_max_ss(top, _mm_movehdup_ps(top));
    step = _mm_cvtss_f32(top) / 127.0f;
    const __m256 inverse = _mm256_set1_ps(step > 0 ? 1.0f / step : 0.0f);
    const __m256i q0 = _mm256_cvtps_epi32(_mm256_mul_ps(v0, inverse));
    const __m256i q1 = _mm256_cvtps_epi32(_mm256_mul_ps(v1, inverse));
    const __m256i q2 = _mm256_cvtps_epi32(_mm256_mul_ps(v2, inverse));
    const __m256i q3 = _mm256_cvtps_epi32(_mm256_mul_ps(v3, inverse));
    const __m256i bytes = _mm256_max_epi8(_mm256_packs_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3)), lowest);
    return _mm256_permutevar8x32_epi32(bytes, order);
}

// Transposes 8 vectors of 8 floats in place: afterwards values[i] holds element i of each.
__attribute__((target("avx2,fma"), always_inline)) inline void transpose8(__m256 values[8]) {
    __m256 pairs[8];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        pairs[2 * i] = _mm256_unpacklo_ps(values[2 * i], values[2 * i + 1]);
        pairs[2 * i + 1] = _mm256_unpackhi_ps(values[2 * i], values[2 * i + 1]);
    }
    // Per 128-bit lane L: values[4i + k] holds element 4L + k of vectors 4i … 4i + 3.
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i) {
        values[4 * i] = _mm256_shuffle_ps(pairs[4 * i], pairs[4 * i + 2], 0x44);
        values[4 * i + 1] = _mm256_shuffle_ps(pairs[4 * i], pairs[4 * i + 2], 0xEE);
        values[4 * i + 2] = _mm256_shuffle_ps(pairs[4 * i + 1], pairs[4 * i + 3], 0x44);
        values[4 * i + 3] = _mm256_shuffle_ps(pairs[4 * i + 1], pairs[4 * i + 3], 0xEE);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        pairs[k] = _mm256_permute2f128_ps(values[k], values[4 + k], 0x20);
        pairs[4 + k] = _mm256_permute2f128_ps(values[k], values[4 + k], 0x31);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) values[i] = pairs[i];
}

// Blocks [blockBegin, blockEnd) of the `rows` rows (at most 16, x's rows `ldx` apart) of one row
// tile, eight rows at a time: each row's block rounded, then the eight rows' quads transposed so
// that each quad of the eight is one store into its cache line of the tile (a row at a time would
// write every line of the tile sixteen times, from the second-level cache once a tile outgrows the
// first). Σq of each row from the transposed quads: vpmaddubsw of ones and the codes, then
// vpmaddwd, in int32 lanes. Rows past `rows` are zeros.
__attribute__((target("avx2,fma"))) void prepareTile(const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t blockBegin,
                                                     std::int64_t blockEnd, std::int32_t* codes, float* steps, float* sums) {
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    for (std::int64_t b = blockBegin; b < blockEnd; ++b) {
        for (int half = 0; half < 2; ++half) {
            __m256 quads[8];
            alignas(32) float rowSteps[8];
            for (int r = 0; r < 8; ++r) {
                const std::int64_t row = half * 8 + r;
                if (row < rows) {
                    quads[r] = _mm256_castsi256_ps(roundBlock(x + row * ldx + b * int8BlockValues, rowSteps[r]));
                } else {
                    quads[r] = _mm256_setzero_ps();
                    rowSteps[r] = 0;
                }
            }
            transpose8(quads);
            std::int32_t* target = codes + b * (int8BlockValues / 4) * tileRows + half * 8;
            __m256i total = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int q = 0; q < 8; ++q) {
                const __m256i quad = _mm256_castps_si256(quads[q]);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + q * tileRows), quad);
                total = _mm256_add_epi32(total, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, quad), ones16));
            }
            const __m256 step = _mm256_load_ps(rowSteps);
            _mm256_storeu_ps(steps + b * tileRows + half * 8, step);
            _mm256_storeu_ps(sums + b * tileRows + half * 8, _mm256_mul_ps(_mm256_cvtepi32_ps(total), step));
        }
    }
}

// Widens the codes of weight rows [first, first + count) over values [value, value + values)
// to one unsigned byte each, in order, one run of `blockValues` per row, and converts their
// scales and biases; rows past `count` up to a whole tile are zeros.
__attribute__((target("avx2,fma"))) void widenBlock(const PackedMatrix& m, std::int64_t first, std::int64_t count, std::int64_t value,
                                                    std::int64_t values, std::uint8_t* codes, float* scales, float* biases) {
    const std::int64_t groups = m.groupsPerRow();
    const std::int64_t firstGroup = value / m.groupSize;
    const std::int64_t blockGroups = values / m.groupSize;
    const std::int64_t padded = (count + tileColumns - 1) / tileColumns * tileColumns;
    const __m128i nibble = _mm_set1_epi8(0x0F);
    for (std::int64_t row = 0; row < padded; ++row) {
        std::uint8_t* target = codes + row * blockValues;
        float* rowScales = scales + row * blockGroupsMax;
        float* rowBiases = biases + row * blockGroupsMax;
        if (row >= count) {
            std::memset(target, 0, static_cast<std::size_t>(values));
            std::fill(rowScales, rowScales + blockGroups, 0.0f);
            std::fill(rowBiases, rowBiases + blockGroups, 0.0f);
            continue;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(m.words) + (first + row) * (m.columns / 2) + value / 2;
        for (std::int64_t i = 0; i < values; i += 32) {
            const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i / 2));
            const __m128i low = _mm_and_si128(packed, nibble);
            const __m128i high = _mm_and_si128(_mm_srli_epi16(packed, 4), nibble);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), _mm_unpacklo_epi8(low, high));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i + 16), _mm_unpackhi_epi8(low, high));
        }
        for (std::int64_t g = 0; g < blockGroups; ++g) {
            rowScales[g] = scaleAt(m.scales, (first + row) * groups + firstGroup + g, m.scaleType);
            rowBiases[g] = scaleAt(m.biases, (first + row) * groups + firstGroup + g, m.scaleType);
        }
    }
}

// GCC's partial redundancy elimination would hoist the broadcasts of the inner loop ahead of
// their multiplies and spill the accumulators; clang keeps the order as written.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVEL_KEEP_ACCUMULATORS __attribute__((optimize("no-tree-pre")))
#else
#define KORVEL_KEEP_ACCUMULATORS
#endif

// Four weight codes broadcast to every int32 lane.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i quad(const std::uint8_t* p) {
    std::int32_t value;
    std::memcpy(&value, p, sizeof value);
    return _mm256_set1_epi32(value);
}

// Integer sums of one block of 32 values: 16 x rows (the lanes of two vectors) against the 3
// weight rows of a tile. Per quad two loads of x codes and three broadcasts of weight codes, five
// loads for six multiplies (a pair of weight rows took four for four, and the tiles wait on the
// loads more than on the multiplies). With vpmaddubsw the quads' products are summed in int16
// (the first quad starts the sums, so nothing is zeroed), then six vpmaddwd turn them to int32;
// with AVX-VNNI vpdpbusd adds each quad's four products straight into the int32 sums. The eight
// quads are written out: a loop would carry the sums from one register to another on every quad
// (GCC copies each one back), which costs as many instructions as the additions.
struct TileBlockSums {
    __m256i sums[tileColumns][2];
};

__attribute__((target("avx2,fma"), always_inline)) inline void blockSums(const std::int32_t* x, const std::uint8_t* w, TileBlockSums& out) {
    const std::uint8_t* w0 = w;
    const std::uint8_t* w1 = w + blockValues;
    const std::uint8_t* w2 = w + 2 * blockValues;
    __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8));
    __m256i v = quad(w0);
    __m256i a00 = _mm256_maddubs_epi16(v, x0);
    __m256i a01 = _mm256_maddubs_epi16(v, x1);
    v = quad(w1);
    __m256i a10 = _mm256_maddubs_epi16(v, x0);
    __m256i a11 = _mm256_maddubs_epi16(v, x1);
    v = quad(w2);
    __m256i a20 = _mm256_maddubs_epi16(v, x0);
    __m256i a21 = _mm256_maddubs_epi16(v, x1);
#pragma GCC unroll 7
    for (int q = 1; q < int8BlockValues / 4; ++q) {
        x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + q * tileRows));
        x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + q * tileRows + 8));
        v = quad(w0 + 4 * q);
        a00 = _mm256_add_epi16(a00, _mm256_maddubs_epi16(v, x0));
        a01 = _mm256_add_epi16(a01, _mm256_maddubs_epi16(v, x1));
        v = quad(w1 + 4 * q);
        a10 = _mm256_add_epi16(a10, _mm256_maddubs_epi16(v, x0));
        a11 = _mm256_add_epi16(a11, _mm256_maddubs_epi16(v, x1));
        v = quad(w2 + 4 * q);
        a20 = _mm256_add_epi16(a20, _mm256_maddubs_epi16(v, x0));
        a21 = _mm256_add_epi16(a21, _mm256_maddubs_epi16(v, x1));
        // Each quad's sums pass through here in registers: GCC would otherwise regroup the
        // additions into a tree, multiply every quad first and spill the products.
        __asm__("" : "+x"(a00), "+x"(a01), "+x"(a10), "+x"(a11), "+x"(a20), "+x"(a21));
    }
    const __m256i ones = _mm256_set1_epi16(1);
    out = TileBlockSums{{{_mm256_madd_epi16(a00, ones), _mm256_madd_epi16(a01, ones)},
                         {_mm256_madd_epi16(a10, ones), _mm256_madd_epi16(a11, ones)},
                         {_mm256_madd_epi16(a20, ones), _mm256_madd_epi16(a21, ones)}}};
}

__attribute__((target("avx2,fma,avxvnni"), always_inline)) inline void blockSumsVNNI(const std::int32_t* x, const std::uint8_t* w,
                                                                                     TileBlockSums& out) {
    const std::uint8_t* w0 = w;
    const std::uint8_t* w1 = w + blockValues;
    const std::uint8_t* w2 = w + 2 * blockValues;
    __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00;
#pragma GCC unroll 8
    for (int q = 0; q < int8BlockValues / 4; ++q) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + q * tileRows));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + q * tileRows + 8));
        __m256i v = quad(w0 + 4 * q);
        a00 = _mm256_dpbusd_avx_epi32(a00, v, x0);
        a01 = _mm256_dpbusd_avx_epi32(a01, v, x1);
        v = quad(w1 + 4 * q);
        a10 = _mm256_dpbusd_avx_epi32(a10, v, x0);
        a11 = _mm256_dpbusd_avx_epi32(a11, v, x1);
        v = quad(w2 + 4 * q);
        a20 = _mm256_dpbusd_avx_epi32(a20, v, x0);
        a21 = _mm256_dpbusd_avx_epi32(a21, v, x1);
    }
    out = TileBlockSums{{{a00, a01}, {a10, a11}, {a20, a21}}};
}

// The operands of one tile over a widened block: x's codes, steps and sums of one row tile, the
// tile's widened weight codes (rows `blockValues` apart) with their scales and biases (rows
// `blockGroupsMax` apart), `groups` weight groups of `groupBlocks` blocks of 32, and the tile's
// columns of c [3][16].
struct TileOperands {
    const std::int32_t* x;
    const float* steps;
    const float* sums;
    const std::uint8_t* w;
    const float* scales;
    const float* biases;
    std::int64_t groups;
    std::int64_t groupBlocks;
    float* c;
};

// The float sums of one group, in registers (six, beside the six of a block and x's two steps):
// each block's integer sums are scaled by x's steps into the group's, and at the end of each
// group those are scaled by the weight's scale and the bias term bias · Σx is added, in the order
// the 512-bit tiles use. Σx of the group is summed from x's block sums at its end.
struct TileGroup {
    __m256 sums[tileColumns][2];
};

__attribute__((target("avx2,fma"), always_inline)) inline void beginTileGroup(TileGroup& s) {
#pragma GCC unroll 3
    for (int j = 0; j < tileColumns; ++j) s.sums[j][0] = s.sums[j][1] = _mm256_setzero_ps();
}

__attribute__((target("avx2,fma"), always_inline)) inline void addTileBlock(const TileBlockSums& block, const TileOperands& t,
                                                                            std::int64_t b, TileGroup& s) {
    const __m256 step0 = _mm256_loadu_ps(t.steps + b * tileRows);
    const __m256 step1 = _mm256_loadu_ps(t.steps + b * tileRows + 8);
#pragma GCC unroll 3
    for (int j = 0; j < tileColumns; ++j) {
        s.sums[j][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block.sums[j][0]), step0, s.sums[j][0]);
        s.sums[j][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(block.sums[j][1]), step1, s.sums[j][1]);
    }
}

__attribute__((target("avx2,fma"), always_inline)) inline void endTileGroup(const TileGroup& s, const TileOperands& t, std::int64_t g) {
    __m256 total0 = _mm256_setzero_ps(), total1 = total0;
    for (std::int64_t b = g * t.groupBlocks; b < (g + 1) * t.groupBlocks; ++b) {
        total0 = _mm256_add_ps(total0, _mm256_loadu_ps(t.sums + b * tileRows));
        total1 = _mm256_add_ps(total1, _mm256_loadu_ps(t.sums + b * tileRows + 8));
    }
#pragma GCC unroll 3
    for (int j = 0; j < tileColumns; ++j) {
        const __m256 scale = _mm256_set1_ps(t.scales[j * blockGroupsMax + g]);
        const __m256 bias = _mm256_set1_ps(t.biases[j * blockGroupsMax + g]);
        float* c = t.c + j * tileRows;
        _mm256_store_ps(c, _mm256_fmadd_ps(s.sums[j][0], scale, _mm256_fmadd_ps(total0, bias, _mm256_load_ps(c))));
        _mm256_store_ps(c + 8, _mm256_fmadd_ps(s.sums[j][1], scale, _mm256_fmadd_ps(total1, bias, _mm256_load_ps(c + 8))));
    }
}

// One tile (16 x rows by 3 weight rows) over the block, added into its columns of c. (The two
// differ only in the block sums; each is compiled for its own instruction set.)
__attribute__((target("avx2,fma"))) KORVEL_KEEP_ACCUMULATORS void tile(const TileOperands& operands) {
    const TileOperands t = operands;  // a copy the stores into c cannot reach
    for (std::int64_t g = 0; g < t.groups; ++g) {
        TileGroup s;
        beginTileGroup(s);
        for (std::int64_t b = g * t.groupBlocks; b < (g + 1) * t.groupBlocks; ++b) {
            TileBlockSums block;
            blockSums(t.x + b * (int8BlockValues / 4) * tileRows, t.w + b * int8BlockValues, block);
            addTileBlock(block, t, b, s);
        }
        endTileGroup(s, t, g);
    }
}

__attribute__((target("avx2,fma,avxvnni"))) KORVEL_KEEP_ACCUMULATORS void tileVNNI(const TileOperands& operands) {
    const TileOperands t = operands;
    for (std::int64_t g = 0; g < t.groups; ++g) {
        TileGroup s;
        beginTileGroup(s);
        for (std::int64_t b = g * t.groupBlocks; b < (g + 1) * t.groupBlocks; ++b) {
            TileBlockSums block;
            blockSumsVNNI(t.x + b * (int8BlockValues / 4) * tileRows, t.w + b * int8BlockValues, block);
            addTileBlock(block, t, b, s);
        }
        endTileGroup(s, t, g);
    }
}

using Tile = void (*)(const TileOperands&);

}  // namespace

bool hasInt8Product(const PackedMatrix& matrix) {
    return matrix.bits == 4 && (matrix.groupSize == 32 || matrix.groupSize == 64 || matrix.groupSize == 128) && hasAVX2FMAAndF16C();
}

std::int64_t int8InputFloats(std::int64_t rows, std::int64_t columns) {
    const std::int64_t tiles = (rows + tileRows - 1) / tileRows;
    return tiles * tileRows * (columns / 4 + 2 * (columns / int8BlockValues));
}

Int8Input int8Input(std::int64_t rows, std::int64_t columns, float* scratch) {
    Int8Input input;
    input.rows = rows;
    input.columns = columns;
    const std::int64_t tiles = input.rowTiles();
    input.codes = reinterpret_cast<std::int32_t*>(scratch);
    input.steps = scratch + tiles * tileRows * (columns / 4);
    input.sums = input.steps + tiles * tileRows * (columns / int8BlockValues);
    return input;
}

void prepareInt8Blocks(const Int8Input& input, const float* x, std::int64_t ldx, std::int64_t tile, std::int64_t blockBegin,
                       std::int64_t blockEnd) {
    const std::int64_t quads = input.columns / 4;
    const std::int64_t blocks = input.columns / int8BlockValues;
    const std::int64_t rows = std::min<std::int64_t>(tileRows, input.rows - tile * tileRows);
    prepareTile(x + tile * tileRows * ldx, ldx, rows, blockBegin, blockEnd, input.codes + tile * quads * tileRows,
                input.steps + tile * blocks * tileRows, input.sums + tile * blocks * tileRows);
}

void prepareInt8Rows(const Int8Input& input, const float* x, std::int64_t ldx, std::int64_t tileBegin, std::int64_t tileEnd) {
    for (std::int64_t t = tileBegin; t < tileEnd; ++t) prepareInt8Blocks(input, x, ldx, t, 0, input.columns / int8BlockValues);
}

namespace {

__attribute__((target("avx2,fma"))) void product(Tile tile, const PackedMatrix& m, const Int8Input& input, float* out,
                                                 std::int64_t ldOut, std::int64_t rowBegin, std::int64_t rowEnd, std::int64_t columnBegin,
                                                 std::int64_t columnEnd) {
    alignas(32) float c[rowTilesMax][blockTiles][tileColumns * tileRows];
    alignas(32) std::uint8_t codes[int8BlockColumns * blockValues];
    float scales[int8BlockColumns * blockGroupsMax];
    float biases[int8BlockColumns * blockGroupsMax];
    const std::int64_t columns = columnEnd - columnBegin;
    const std::int64_t tiles = (columns + tileColumns - 1) / tileColumns;
    const std::int64_t rows = rowEnd - rowBegin;
    const std::int64_t rowTiles = (rows + tileRows - 1) / tileRows;
    const std::int64_t quads = m.columns / 4;
    const std::int64_t blocks = m.columns / int8BlockValues;
    const std::int64_t groupBlocks = m.groupSize / int8BlockValues;
    const std::int64_t rowBytes = m.columns / 2;
    // Every tile of the used row tiles starts at zero: the transposes below read whole runs of
    // eight columns, past the last one a narrow block fills.
    std::fill(&c[0][0][0], &c[0][0][0] + rowTiles * blockTiles * tileColumns * tileRows, 0.0f);
    const std::int64_t firstTile = rowBegin / tileRows;
    for (std::int64_t value = 0; value < m.columns; value += blockValues) {
        const std::int64_t count = std::min(blockValues, m.columns - value);
        widenBlock(m, columnBegin, columns, value, count, codes, scales, biases);
        // The next block's codes, 128 bytes a weight row (three cache lines where rows do not start
        // on one), arrive while this one is multiplied: rows far apart are too scattered for the
        // hardware prefetcher. On the last block, the first codes of the weight rows after this
        // block's: a thread's next block is most often the one after it.
        const bool last = value + blockValues >= m.columns;
        const std::int64_t nextRows = last ? std::min(columns, m.rows - columnEnd) : columns;
        const char* next = reinterpret_cast<const char*>(m.words) +
                           (last ? columnEnd * rowBytes : columnBegin * rowBytes + (value + blockValues) / 2);
        for (std::int64_t row = 0; row < nextRows; ++row) {
            _mm_prefetch(next + row * rowBytes, _MM_HINT_T0);
            _mm_prefetch(next + row * rowBytes + 64, _MM_HINT_T0);
            _mm_prefetch(next + row * rowBytes + 127, _MM_HINT_T0);
        }
        const std::int64_t firstBlock = value / int8BlockValues;
        const std::int64_t blockGroups = count / m.groupSize;
        for (std::int64_t t = 0; t < rowTiles; ++t) {
            const std::int64_t rowTile = firstTile + t;
            const std::int32_t* x = input.codes + (rowTile * quads + value / 4) * tileRows;
            const float* steps = input.steps + (rowTile * blocks + firstBlock) * tileRows;
            const float* sums = input.sums + (rowTile * blocks + firstBlock) * tileRows;
            for (std::int64_t u = 0; u < tiles; ++u) {
                const std::int64_t row = u * tileColumns;
                tile({x, steps, sums, codes + row * blockValues, scales + row * blockGroupsMax, biases + row * blockGroupsMax, blockGroups,
                      groupBlocks, c[t][u]});
            }
        }
    }
    // Each output row from the tiles' columns, eight values at a time stored whole: eight
    // consecutive columns (a tile's three lie side by side) over eight x rows are read as eight
    // vectors and transposed.
    for (std::int64_t t = 0; t < rowTiles; ++t) {
        for (int half = 0; half < 2; ++half) {
            const std::int64_t firstRow = t * tileRows + half * 8;
            const int rowsHere = static_cast<int>(std::min<std::int64_t>(8, rows - firstRow));
            if (rowsHere <= 0) break;
            for (std::int64_t first = 0; first < columns; first += 8) {
                const int width = static_cast<int>(std::min<std::int64_t>(8, columns - first));
                __m256 values[8];
                for (int k = 0; k < 8; ++k) {
                    values[k] = _mm256_load_ps(&c[t][0][0] + (first + k) * tileRows + half * 8);
                }
                transpose8(values);
                float* target = out + (rowBegin + firstRow) * ldOut + columnBegin + first;
                if (width == 8) {
                    for (int lane = 0; lane < rowsHere; ++lane) _mm256_storeu_ps(target + lane * ldOut, values[lane]);
                } else {
                    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(width), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
                    for (int lane = 0; lane < rowsHere; ++lane) _mm256_maskstore_ps(target + lane * ldOut, mask, values[lane]);
                }
            }
        }
    }
}

}  // namespace

bool hasInt8VNNIProduct() { return hasAVX2FMAAndF16C() && cpuFeatures().avxVnni; }

void int8Product(const PackedMatrix& matrix, const Int8Input& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                 std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd) {
    product(tile, matrix, input, out, ldOut, rowBegin, rowEnd, columnBegin, columnEnd);
}

void int8VNNIProduct(const PackedMatrix& matrix, const Int8Input& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                     std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd) {
    product(tileVNNI, matrix, input, out, ldOut, rowBegin, rowEnd, columnBegin, columnEnd);
}

namespace reference {

void int8Row(const float* x, std::int64_t columns, std::int8_t* codes, float* steps, float* sums) {
    for (std::int64_t b = 0; b < columns / int8BlockValues; ++b) {
        const float* values = x + b * int8BlockValues;
        float largest = 0;
        for (int i = 0; i < int8BlockValues; ++i) largest = std::max(largest, std::abs(values[i]));
        const float step = largest / 127.0f;
        const float inverse = step > 0 ? 1.0f / step : 0.0f;
        steps[b] = step;
        int total = 0;
        for (int i = 0; i < int8BlockValues; ++i) {
            const float scaled = values[i] * inverse;
            const auto q = static_cast<std::int8_t>(std::clamp(std::nearbyint(scaled), -127.0f, 127.0f));
            codes[b * int8BlockValues + i] = q;
            total += q;
        }
        sums[b] = static_cast<float>(total) * step;
    }
}

void int8Product(const PackedMatrix& m, const std::int8_t* codes, const float* steps, const float* sums, std::int64_t rows, float* out,
                 std::int64_t ldOut, std::int64_t rowBegin, std::int64_t rowEnd) {
    const std::int64_t blocks = m.columns / int8BlockValues;
    const std::int64_t groupBlocks = m.groupSize / int8BlockValues;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t n = rowBegin; n < rowEnd; ++n) {
            const std::uint32_t* row = m.words + n * m.wordsPerRow();
            double total = 0;
            for (std::int64_t b = 0; b < blocks; ++b) {
                std::int64_t integer = 0;
                for (int i = 0; i < int8BlockValues; ++i) {
                    const std::int64_t k = b * int8BlockValues + i;
                    integer += static_cast<std::int64_t>(code(row, k, 4)) * codes[r * m.columns + k];
                }
                const std::int64_t g = b / groupBlocks;
                const double scale = scaleAt(m.scales, n * m.groupsPerRow() + g, m.scaleType);
                const double bias = scaleAt(m.biases, n * m.groupsPerRow() + g, m.scaleType);
                total += scale * steps[r * blocks + b] * static_cast<double>(integer) + bias * sums[r * blocks + b];
            }
            out[r * ldOut + n] = static_cast<float>(total);
        }
    }
}

}  // namespace reference

}  // namespace korvel::mx::kernels::quantized
