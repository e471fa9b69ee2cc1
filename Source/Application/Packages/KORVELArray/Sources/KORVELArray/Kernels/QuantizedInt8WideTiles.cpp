#include "KORVELArray/Kernels/QuantizedInt8WideTiles.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/CpuDispatch.h"

// Everything here runs only where the CPU has AVX-512 F and BW; the tiles with vpdpbusd only where
// it has AVX-512 VNNI. The compiler may use any of these in the functions marked so, never in
// code that runs elsewhere.
#define KORVEL_WIDE_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512bw")))
#define KORVEL_WIDE_VNNI_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vnni")))

// GCC's partial redundancy elimination would hoist the broadcasts of the inner loop ahead of
// their multiplies and spill the accumulators; clang keeps the order as written.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVEL_KEEP_ACCUMULATORS __attribute__((optimize("no-tree-pre")))
#else
#define KORVEL_KEEP_ACCUMULATORS
#endif

namespace korvel::mx::kernels::quantized {

namespace {

// Values of one block of the weight widened together: a whole number of groups of any size. The
// block's codes (48 weight rows × 256 bytes, 12 KiB) stay in the first-level cache while every
// row tile of x passes over them.
constexpr std::int64_t blockValues = 256;
constexpr std::int64_t blockGroupsMax = blockValues / 32;
constexpr int lanes = int8TileRows;  // x rows in one vector
constexpr int tileVectors = 2;
constexpr int tileRows = tileVectors * lanes;
constexpr int tileColumns = 4;
constexpr int blockQuads = int8BlockValues / 4;  // quads of one block of 32 values
constexpr std::int64_t blockTiles = int8BlockColumns / tileColumns;
constexpr std::int64_t rowTilesMax = int8WideBlockRows / tileRows;
static_assert(int8BlockColumns % tileColumns == 0 && int8WideBlockRows % tileRows == 0);

float scaleAt(const void* values, std::int64_t index, ScaleType type) {
    switch (type) {
    case ScaleType::float32: return static_cast<const float*>(values)[index];
    case ScaleType::bfloat16: return bfloat16ToFloat(static_cast<const std::uint16_t*>(values)[index]);
    case ScaleType::float16: return float16ToFloat(static_cast<const std::uint16_t*>(values)[index]);
    }
    return 0;
}

// Widens the codes of weight rows [first, first + count) over values [value, value + values)
// to one unsigned byte each, in order, one run of `blockValues` per row, and converts their
// scales and biases; rows past `count` up to a whole tile are zeros. Each packed byte becomes
// the word (low nibble, high nibble): the byte b as a word, or'ed with b << 4, keeps the low
// nibble in its low byte and moves the high one into its high byte.
KORVEL_WIDE_TARGET void widenBlock(const PackedMatrix& m, std::int64_t first, std::int64_t count, std::int64_t value, std::int64_t values,
                                   std::uint8_t* codes, float* scales, float* biases) {
    const std::int64_t groups = m.groupsPerRow();
    const std::int64_t firstGroup = value / m.groupSize;
    const std::int64_t blockGroups = values / m.groupSize;
    const std::int64_t padded = (count + tileColumns - 1) / tileColumns * tileColumns;
    const __m512i nibbles = _mm512_set1_epi16(0x0F0F);
    const __m256i halfNibbles = _mm256_set1_epi16(0x0F0F);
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
        std::int64_t i = 0;
        for (; i + 64 <= values; i += 64) {
            const __m512i v = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i / 2)));
            _mm512_storeu_si512(target + i, _mm512_and_si512(_mm512_or_si512(v, _mm512_slli_epi16(v, 4)), nibbles));
        }
        if (i < values) {  // the last 32 values of a row whose length is an odd number of 32s
            const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i / 2)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + i), _mm256_and_si256(_mm256_or_si256(v, _mm256_slli_epi16(v, 4)), halfNibbles));
        }
        for (std::int64_t g = 0; g < blockGroups; ++g) {
            rowScales[g] = scaleAt(m.scales, (first + row) * groups + firstGroup + g, m.scaleType);
            rowBiases[g] = scaleAt(m.biases, (first + row) * groups + firstGroup + g, m.scaleType);
        }
    }
}

// One tile's operands over one widened block: the codes of its two x vectors (the second
// `xStride` int32 after the first, one row tile on), their steps and sums (`stepStride` apart),
// the widened codes of its four weight rows (`blockValues` apart) with their scales and biases
// (`blockGroupsMax` apart), and the block's groups.
struct TileOperands {
    const std::int32_t* x = nullptr;
    std::int64_t xStride = 0;
    const float* steps = nullptr;
    const float* sums = nullptr;
    std::int64_t stepStride = 0;
    const std::uint8_t* w = nullptr;
    const float* scales = nullptr;
    const float* biases = nullptr;
    std::int64_t groups = 0;
    std::int64_t groupBlocks = 0;
};

// Integer sums of one block of 32 values: 32 x rows (two vectors) against 4 weight rows.
struct BlockSums {
    __m512i sums[tileColumns][tileVectors];
};

// Four weight codes broadcast to every int32 lane.
KORVEL_WIDE_TARGET __attribute__((always_inline)) inline __m512i quad(const std::uint8_t* p) {
    std::int32_t value;
    std::memcpy(&value, p, sizeof value);
    return _mm512_set1_epi32(value);
}

// Per quad two loads of x codes, four broadcasts of weight codes and eight vpdpbusd.
KORVEL_WIDE_VNNI_TARGET __attribute__((always_inline)) inline void blockSumsVNNI(const std::int32_t* x0, const std::int32_t* x1,
                                                                                const std::uint8_t* w, BlockSums& out) {
    __m512i a00 = _mm512_setzero_si512(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00, a31 = a00;
    const std::uint8_t* w0 = w;
    const std::uint8_t* w1 = w + blockValues;
    const std::uint8_t* w2 = w + 2 * blockValues;
    const std::uint8_t* w3 = w + 3 * blockValues;
#pragma GCC unroll 8
    for (int q = 0; q < blockQuads; ++q) {
        const __m512i y0 = _mm512_loadu_si512(x0 + q * lanes);
        const __m512i y1 = _mm512_loadu_si512(x1 + q * lanes);
        __m512i v = quad(w0 + 4 * q);
        a00 = _mm512_dpbusd_epi32(a00, v, y0);
        a01 = _mm512_dpbusd_epi32(a01, v, y1);
        v = quad(w1 + 4 * q);
        a10 = _mm512_dpbusd_epi32(a10, v, y0);
        a11 = _mm512_dpbusd_epi32(a11, v, y1);
        v = quad(w2 + 4 * q);
        a20 = _mm512_dpbusd_epi32(a20, v, y0);
        a21 = _mm512_dpbusd_epi32(a21, v, y1);
        v = quad(w3 + 4 * q);
        a30 = _mm512_dpbusd_epi32(a30, v, y0);
        a31 = _mm512_dpbusd_epi32(a31, v, y1);
    }
    out = BlockSums{{{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}}};
}

// The same with vpmaddubsw: per quad eight products summed in int16, then per block eight
// vpmaddwd to int32.
KORVEL_WIDE_TARGET __attribute__((always_inline)) inline void blockSumsBW(const std::int32_t* x0, const std::int32_t* x1,
                                                                         const std::uint8_t* w, BlockSums& out) {
    __m512i a00 = _mm512_setzero_si512(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00, a31 = a00;
    const std::uint8_t* w0 = w;
    const std::uint8_t* w1 = w + blockValues;
    const std::uint8_t* w2 = w + 2 * blockValues;
    const std::uint8_t* w3 = w + 3 * blockValues;
#pragma GCC unroll 1
    for (int q = 0; q < blockQuads; ++q) {
        const __m512i y0 = _mm512_loadu_si512(x0 + q * lanes);
        const __m512i y1 = _mm512_loadu_si512(x1 + q * lanes);
        __m512i v = quad(w0 + 4 * q);
        a00 = _mm512_add_epi16(a00, _mm512_maddubs_epi16(v, y0));
        a01 = _mm512_add_epi16(a01, _mm512_maddubs_epi16(v, y1));
        v = quad(w1 + 4 * q);
        a10 = _mm512_add_epi16(a10, _mm512_maddubs_epi16(v, y0));
        a11 = _mm512_add_epi16(a11, _mm512_maddubs_epi16(v, y1));
        v = quad(w2 + 4 * q);
        a20 = _mm512_add_epi16(a20, _mm512_maddubs_epi16(v, y0));
        a21 = _mm512_add_epi16(a21, _mm512_maddubs_epi16(v, y1));
        v = quad(w3 + 4 * q);
        a30 = _mm512_add_epi16(a30, _mm512_maddubs_epi16(v, y0));
        a31 = _mm512_add_epi16(a31, _mm512_maddubs_epi16(v, y1));
    }
    const __m512i ones = _mm512_set1_epi16(1);
    out = BlockSums{{{_mm512_madd_epi16(a00, ones), _mm512_madd_epi16(a01, ones)},
                     {_mm512_madd_epi16(a10, ones), _mm512_madd_epi16(a11, ones)},
                     {_mm512_madd_epi16(a20, ones), _mm512_madd_epi16(a21, ones)},
                     {_mm512_madd_epi16(a30, ones), _mm512_madd_epi16(a31, ones)}}};
}

// int32 to float. (GCC 12 warns that the undefined source of the unmasked intrinsic may be used
// uninitialised; the zeroing form with every lane set is the same instruction.)
KORVEL_WIDE_TARGET __attribute__((always_inline)) inline __m512 toFloat(__m512i v) { return _mm512_maskz_cvtepi32_ps(0xFFFF, v); }

// What one tile (32 x rows by 4 weight rows) keeps in registers over a widened block, 24 of the
// 32: its output, the float sums of the current group, and Σx of the group's blocks. Each
// block's integer sums are scaled by x's steps into the group's sums; at the end of each group
// those are scaled by the weight's scale and the bias term bias · Σx is added.
struct TileSums {
    __m512 out[tileColumns][tileVectors];
    __m512 group[tileColumns][tileVectors];
    __m512 total[tileVectors];
};

KORVEL_WIDE_TARGET __attribute__((always_inline)) inline void loadOutput(const float* c, TileSums& s) {
#pragma GCC unroll 4
    for (int j = 0; j < tileColumns; ++j) {
#pragma GCC unroll 2
        for (int r = 0; r < tileVectors; ++r) s.out[j][r] = _mm512_load_ps(c + j * tileRows + r * lanes);
    }
}

KORVEL_WIDE_TARGET __attribute__((always_inline)) inline void storeOutput(const TileSums& s, float* c) {
#pragma GCC unroll 4
    for (int j = 0; j < tileColumns; ++j) {
#pragma GCC unroll 2
        for (int r = 0; r < tileVectors; ++r) _mm512_store_ps(c + j * tileRows + r * lanes, s.out[j][r]);
    }
}

KORVEL_WIDE_TARGET __attribute__((always_inline)) inline void beginGroup(TileSums& s) {
#pragma GCC unroll 4
    for (int j = 0; j < tileColumns; ++j) {
#pragma GCC unroll 2
        for (int r = 0; r < tileVectors; ++r) s.group[j][r] = _mm512_setzero_ps();
    }
#pragma GCC unroll 2
    for (int r = 0; r < tileVectors; ++r) s.total[r] = _mm512_setzero_ps();
}

// Block b's integer sums into the group's.
KORVEL_WIDE_TARGET __attribute__((always_inline)) inline void addBlock(const BlockSums& block, const TileOperands& t, std::int64_t b,
                                                                        TileSums& s) {
#pragma GCC unroll 2
    for (int r = 0; r < tileVectors; ++r) {
        const __m512 step = _mm512_loadu_ps(t.steps + r * t.stepStride + b * lanes);
        s.total[r] = _mm512_add_ps(s.total[r], _mm512_loadu_ps(t.sums + r * t.stepStride + b * lanes));
#pragma GCC unroll 4
        for (int j = 0; j < tileColumns; ++j) s.group[j][r] = _mm512_fmadd_ps(toFloat(block.sums[j][r]), step, s.group[j][r]);
    }
}

// Group g's sums into the output.
KORVEL_WIDE_TARGET __attribute__((always_inline)) inline void endGroup(const TileOperands& t, std::int64_t g, TileSums& s) {
#pragma GCC unroll 4
    for (int j = 0; j < tileColumns; ++j) {
        const __m512 scale = _mm512_set1_ps(t.scales[j * blockGroupsMax + g]);
        const __m512 bias = _mm512_set1_ps(t.biases[j * blockGroupsMax + g]);
#pragma GCC unroll 2
        for (int r = 0; r < tileVectors; ++r) s.out[j][r] = _mm512_fmadd_ps(s.group[j][r], scale, _mm512_fmadd_ps(s.total[r], bias, s.out[j][r]));
    }
}

// One tile over the block, added into c [4][32]. (The two differ only in the block sums; each is
// compiled for its own instruction set.)
KORVEL_WIDE_VNNI_TARGET KORVEL_KEEP_ACCUMULATORS void tileVNNI(const TileOperands& t, float* c) {
    TileSums s;
    loadOutput(c, s);
    for (std::int64_t g = 0; g < t.groups; ++g) {
        beginGroup(s);
        for (std::int64_t b = g * t.groupBlocks; b < (g + 1) * t.groupBlocks; ++b) {
            const std::int32_t* x = t.x + b * blockQuads * lanes;
            BlockSums block;
            blockSumsVNNI(x, x + t.xStride, t.w + b * int8BlockValues, block);
            addBlock(block, t, b, s);
        }
        endGroup(t, g, s);
    }
    storeOutput(s, c);
}

KORVEL_WIDE_TARGET KORVEL_KEEP_ACCUMULATORS void tileBW(const TileOperands& t, float* c) {
    TileSums s;
    loadOutput(c, s);
    for (std::int64_t g = 0; g < t.groups; ++g) {
        beginGroup(s);
        for (std::int64_t b = g * t.groupBlocks; b < (g + 1) * t.groupBlocks; ++b) {
            const std::int32_t* x = t.x + b * blockQuads * lanes;
            BlockSums block;
            blockSumsBW(x, x + t.xStride, t.w + b * int8BlockValues, block);
            addBlock(block, t, b, s);
        }
        endGroup(t, g, s);
    }
    storeOutput(s, c);
}

// Transposes 16 vectors of 16 floats in place: afterwards values[i] holds element i of each. (The
// zeroing forms with every lane set, as in `toFloat`.)
KORVEL_WIDE_TARGET __attribute__((always_inline)) inline void transpose16(__m512 values[16]) {
    __m512 pairs[16];
    // Per 128-bit lane, elements 4L, 4L + 1 and 4L + 2, 4L + 3 of two vectors interleaved.
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        pairs[2 * i] = _mm512_maskz_unpacklo_ps(0xFFFF, values[2 * i], values[2 * i + 1]);
        pairs[2 * i + 1] = _mm512_maskz_unpackhi_ps(0xFFFF, values[2 * i], values[2 * i + 1]);
    }
    // values[4i + k], lane L: element 4L + k of vectors 4i … 4i + 3.
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        values[4 * i] = _mm512_maskz_shuffle_ps(0xFFFF, pairs[4 * i], pairs[4 * i + 2], 0x44);
        values[4 * i + 1] = _mm512_maskz_shuffle_ps(0xFFFF, pairs[4 * i], pairs[4 * i + 2], 0xEE);
        values[4 * i + 2] = _mm512_maskz_shuffle_ps(0xFFFF, pairs[4 * i + 1], pairs[4 * i + 3], 0x44);
        values[4 * i + 3] = _mm512_maskz_shuffle_ps(0xFFFF, pairs[4 * i + 1], pairs[4 * i + 3], 0xEE);
    }
    // Lane L of the four groups of vectors together: element 4L + k of all 16.
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512 even0 = _mm512_maskz_shuffle_f32x4(0xFFFF, values[k], values[4 + k], 0x88);
        const __m512 odd0 = _mm512_maskz_shuffle_f32x4(0xFFFF, values[k], values[4 + k], 0xDD);
        const __m512 even1 = _mm512_maskz_shuffle_f32x4(0xFFFF, values[8 + k], values[12 + k], 0x88);
        const __m512 odd1 = _mm512_maskz_shuffle_f32x4(0xFFFF, values[8 + k], values[12 + k], 0xDD);
        pairs[k] = _mm512_maskz_shuffle_f32x4(0xFFFF, even0, even1, 0x88);
        pairs[8 + k] = _mm512_maskz_shuffle_f32x4(0xFFFF, even0, even1, 0xDD);
        pairs[4 + k] = _mm512_maskz_shuffle_f32x4(0xFFFF, odd0, odd1, 0x88);
        pairs[12 + k] = _mm512_maskz_shuffle_f32x4(0xFFFF, odd0, odd1, 0xDD);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) values[i] = pairs[i];
}

using Tile = void (*)(const TileOperands&, float*);

KORVEL_WIDE_TARGET void product(Tile tile, const PackedMatrix& m, const Int8Input& input, float* out, std::int64_t ldOut,
                                std::int64_t rowBegin, std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd) {
    alignas(64) float c[rowTilesMax][blockTiles][tileColumns * tileRows];
    alignas(64) std::uint8_t codes[int8BlockColumns * blockValues];
    float scales[int8BlockColumns * blockGroupsMax];
    float biases[int8BlockColumns * blockGroupsMax];
    const std::int64_t columns = columnEnd - columnBegin;
    const std::int64_t tiles = (columns + tileColumns - 1) / tileColumns;
    const std::int64_t rows = rowEnd - rowBegin;
    const std::int64_t vectors = (rows + lanes - 1) / lanes;
    const std::int64_t rowTiles = (rows + tileRows - 1) / tileRows;
    const std::int64_t quads = m.columns / 4;
    const std::int64_t blocks = m.columns / int8BlockValues;
    const std::int64_t rowBytes = m.columns / 2;
    // Every tile of the used row tiles starts at zero: the transposes below read whole runs of four
    // tiles, past the last one a narrow block fills.
    std::fill(&c[0][0][0], &c[0][0][0] + rowTiles * blockTiles * tileColumns * tileRows, 0.0f);
    const std::int64_t firstVector = rowBegin / lanes;
    TileOperands operands;
    operands.groupBlocks = m.groupSize / int8BlockValues;
    for (std::int64_t value = 0; value < m.columns; value += blockValues) {
        const std::int64_t count = std::min(blockValues, m.columns - value);
        widenBlock(m, columnBegin, columns, value, count, codes, scales, biases);
        // The next block's codes, 128 bytes a weight row (three cache lines where rows do not start
        // on one), arrive while this one is multiplied (rows far apart are too scattered for the
        // hardware prefetcher): a tile's four rows as the first row tile passes it, so that the
        // requests spread over the block. On the last block, the first codes of the weight rows
        // after this block's: a thread's next block is most often the one after it.
        const bool last = value + blockValues >= m.columns;
        const std::int64_t nextRows = last ? std::min(columns, m.rows - columnEnd) : columns;
        const bool prefetch = nextRows > 0;
        const char* next = reinterpret_cast<const char*>(m.words) +
                           (last ? columnEnd * rowBytes : columnBegin * rowBytes + (value + blockValues) / 2);
        const std::int64_t firstBlock = value / int8BlockValues;
        operands.groups = count / m.groupSize;
        for (std::int64_t t = 0; t < rowTiles; ++t) {
            const std::int64_t vector = firstVector + t * tileVectors;
            operands.x = input.codes + (vector * quads + value / 4) * lanes;
            operands.steps = input.steps + (vector * blocks + firstBlock) * lanes;
            operands.sums = input.sums + (vector * blocks + firstBlock) * lanes;
            // A last tile of one vector takes it twice (its second half is not written out).
            const bool whole = vectors - t * tileVectors >= tileVectors;
            operands.xStride = whole ? quads * lanes : 0;
            operands.stepStride = whole ? blocks * lanes : 0;
            for (std::int64_t u = 0; u < tiles; ++u) {
                const std::int64_t row = u * tileColumns;
                if (prefetch && t == 0) {
                    for (std::int64_t r = row; r < std::min(nextRows, row + tileColumns); ++r) {
                        _mm_prefetch(next + r * rowBytes, _MM_HINT_T0);
                        _mm_prefetch(next + r * rowBytes + 64, _MM_HINT_T0);
                        _mm_prefetch(next + r * rowBytes + 127, _MM_HINT_T0);
                    }
                }
                operands.w = codes + row * blockValues;
                operands.scales = scales + row * blockGroupsMax;
                operands.biases = biases + row * blockGroupsMax;
                tile(operands, c[t][u]);
            }
        }
    }
    // Each output row from the tiles' columns, 16 values at a time stored whole (rows far apart in
    // `out` are seldom in cache, and one store a line waits for fewer of them than one a value):
    // the 16 columns of four tiles over one x vector are read as 16 vectors and transposed.
    for (std::int64_t t = 0; t < rowTiles; ++t) {
        for (int v = 0; v < tileVectors; ++v) {
            const std::int64_t firstRow = t * tileRows + v * lanes;
            const int rowsHere = static_cast<int>(std::min<std::int64_t>(lanes, rows - firstRow));
            if (rowsHere <= 0) break;
            for (std::int64_t first = 0; first < columns; first += lanes) {
                const std::int64_t width = std::min<std::int64_t>(lanes, columns - first);
                const auto mask = static_cast<__mmask16>(width == lanes ? 0xFFFF : (1u << width) - 1u);
                __m512 values[lanes];
#pragma GCC unroll 16
                for (int k = 0; k < lanes; ++k) {
                    values[k] = _mm512_load_ps(&c[t][first / tileColumns + k / tileColumns][k % tileColumns * tileRows + v * lanes]);
                }
                transpose16(values);
                float* target = out + (rowBegin + firstRow) * ldOut + columnBegin + first;
                for (int lane = 0; lane < rowsHere; ++lane) _mm512_mask_storeu_ps(target + lane * ldOut, mask, values[lane]);
            }
        }
    }
}

}  // namespace

bool hasInt8WideProduct(bool vnni) {
    const CpuFeatures& f = cpuFeatures();
    return hasAVX2FMAAndF16C() && f.avx512f && f.avx512bw && (!vnni || f.avx512Vnni);
}

void int8WideProduct(bool vnni, const PackedMatrix& matrix, const Int8Input& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                     std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd) {
    if (vnni) {
        product(tileVNNI, matrix, input, out, ldOut, rowBegin, rowEnd, columnBegin, columnEnd);
    } else {
        product(tileBW, matrix, input, out, ldOut, rowBegin, rowEnd, columnBegin, columnEnd);
    }
}

}  // namespace korvel::mx::kernels::quantized
