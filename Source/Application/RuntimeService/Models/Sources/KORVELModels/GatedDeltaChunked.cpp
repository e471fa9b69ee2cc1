/*
 * Runs a gated delta recurrence, S ← g·S, δ = β(v − S·k), S ← S + δ·kᵀ, y = S·q, a chunk of
 * positions at a time, so that nearly all the work becomes matrix products. `gatedDeltaChunkGrams`
 * must run first: it stores the k·k and q·k products of each chunk, which do not depend on the
 * state's rows. `gatedDeltaChunkedRows` then advances a range of state rows and reads the same
 * grams, so one set serves every range; both calls need the same `chunk`. The bodies are templates
 * over a product and a tile transpose, instantiated once for each instruction set.
 */
#include "KORVELModels/GatedDeltaChunked.h"

#include <algorithm>
#include <immintrin.h>
#include <vector>

namespace korvel::models::kernels {

namespace {

// Forced inlining makes a body compile with the target attribute of the function it lands in, so
// one source serves the baseline, AVX2 and AVX-512 versions.
#define KORVEL_CHUNK_INLINE __attribute__((always_inline)) inline

// GCC does not vectorise at this library's -O2 unless asked; clang does.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVEL_VECTORISE __attribute__((optimize("tree-vectorize")))
#else
#define KORVEL_VECTORISE
#endif

// out[r][c] (+)= Σ_d a[r·aRowStride + d·aColumnStride] · b[d·bStride + c] for r < rows, c < width.
using Product = void (*)(float* out, std::int64_t outStride, const float* a, std::int64_t aRowStride, std::int64_t aColumnStride,
                         const float* b, std::int64_t bStride, std::int64_t rows, std::int64_t depth, std::int64_t width, bool add);

// Loops the compiler vectorises along c: a row of `out` stays in the first-level cache over d.
KORVEL_CHUNK_INLINE void productLoops(float* out, std::int64_t outStride, const float* a, std::int64_t aRowStride, std::int64_t aColumnStride,
                                      const float* b, std::int64_t bStride, std::int64_t rows, std::int64_t depth, std::int64_t width,
                                      bool add) {
    // `out` is written while `b` is still being read, so the rows written must not be among the
    // rows of `b` that are read. With `add` false the old contents of `out` do not matter, and a
    // depth of 0 leaves zeros.
    for (std::int64_t r = 0; r < rows; ++r) {
        float* o = out + r * outStride;
        if (!add) std::fill(o, o + width, 0.0f);
        for (std::int64_t d = 0; d < depth; ++d) {
            const float x = a[r * aRowStride + d * aColumnStride];
            const float* row = b + d * bStride;
            for (std::int64_t c = 0; c < width; ++c) o[c] += x * row[c];
        }
    }
}

// Only this function is compiled for AVX2 and FMA, so it may run only on a CPU that has them.
// Where the multiply and add are fused, the results can differ from the baseline's in the last
// bits.
__attribute__((target("avx2,fma"))) KORVEL_VECTORISE void productAVX2(float* out, std::int64_t outStride, const float* a, std::int64_t aRowStride,
                                                                       std::int64_t aColumnStride, const float* b, std::int64_t bStride,
                                                                       std::int64_t rows, std::int64_t depth, std::int64_t width, bool add) {
    productLoops(out, outStride, a, aRowStride, aColumnStride, b, bStride, rows, depth, width, add);
}

KORVEL_VECTORISE void productBaseline(float* out, std::int64_t outStride, const float* a, std::int64_t aRowStride, std::int64_t aColumnStride,
                                      const float* b, std::int64_t bStride, std::int64_t rows, std::int64_t depth, std::int64_t width, bool add) {
    productLoops(out, outStride, a, aRowStride, aColumnStride, b, bStride, rows, depth, width, add);
}

#define KORVEL_CHUNK_AVX512 __attribute__((target("avx512f")))

// One bit for each column still to do: 5 left gives 0x001F, 16 or more gives 0xFFFF. The test also
// keeps the shift in range, since shifting a 32-bit value by 32 or more is undefined.
KORVEL_CHUNK_AVX512 inline __mmask16 columnMask(std::int64_t left) {
    return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

// Tiles of four rows by 64 columns (sixteen accumulators): per d four loads and four broadcasts
// feed sixteen multiply-adds. Columns left over go 32 and then 16 at a time under a mask, rows
// left over one at a time.
KORVEL_CHUNK_AVX512 void productAVX512(float* out, std::int64_t outStride, const float* a, std::int64_t aRowStride, std::int64_t aColumnStride,
                                       const float* b, std::int64_t bStride, std::int64_t rows, std::int64_t depth, std::int64_t width,
                                       bool add) {
    std::int64_t r = 0;
    // The sixteen sums, four vectors of `b` and one broadcast take 21 of the 32 AVX-512 registers,
    // so a tile's sums can stay in registers over the whole depth and `out` is touched only before
    // and after.
    for (; r + 4 <= rows; r += 4) {
        const float* a0 = a + r * aRowStride;
        const float* a1 = a0 + aRowStride;
        const float* a2 = a1 + aRowStride;
        const float* a3 = a2 + aRowStride;
        float* o0 = out + r * outStride;
        float* o1 = o0 + outStride;
        float* o2 = o1 + outStride;
        float* o3 = o2 + outStride;
        std::int64_t c = 0;
        for (; c + 64 <= width; c += 64) {
// Uses `add` and `c` from the surrounding code. Without `add` the sums start at zero and `out` is
// not read, so it may be uninitialised.
#define KORVEL_START(o, i) add ? _mm512_loadu_ps(o + c + 16 * i) : _mm512_setzero_ps()
            __m512 s00 = KORVEL_START(o0, 0), s01 = KORVEL_START(o0, 1), s02 = KORVEL_START(o0, 2), s03 = KORVEL_START(o0, 3);
            __m512 s10 = KORVEL_START(o1, 0), s11 = KORVEL_START(o1, 1), s12 = KORVEL_START(o1, 2), s13 = KORVEL_START(o1, 3);
            __m512 s20 = KORVEL_START(o2, 0), s21 = KORVEL_START(o2, 1), s22 = KORVEL_START(o2, 2), s23 = KORVEL_START(o2, 3);
            __m512 s30 = KORVEL_START(o3, 0), s31 = KORVEL_START(o3, 1), s32 = KORVEL_START(o3, 2), s33 = KORVEL_START(o3, 3);
#undef KORVEL_START
            const float* row = b + c;
            for (std::int64_t d = 0; d < depth; ++d, row += bStride) {
                const __m512 b0 = _mm512_loadu_ps(row), b1 = _mm512_loadu_ps(row + 16);
                const __m512 b2 = _mm512_loadu_ps(row + 32), b3 = _mm512_loadu_ps(row + 48);
                // `a` is walked by its own column stride, so the same kernel reads a matrix as
                // stored (stride 1) or transposed (stride of its rows).
                const std::int64_t at = d * aColumnStride;
                __m512 x = _mm512_set1_ps(a0[at]);
                s00 = _mm512_fmadd_ps(x, b0, s00), s01 = _mm512_fmadd_ps(x, b1, s01), s02 = _mm512_fmadd_ps(x, b2, s02), s03 = _mm512_fmadd_ps(x, b3, s03);
                x = _mm512_set1_ps(a1[at]);
                s10 = _mm512_fmadd_ps(x, b0, s10), s11 = _mm512_fmadd_ps(x, b1, s11), s12 = _mm512_fmadd_ps(x, b2, s12), s13 = _mm512_fmadd_ps(x, b3, s13);
                x = _mm512_set1_ps(a2[at]);
                s20 = _mm512_fmadd_ps(x, b0, s20), s21 = _mm512_fmadd_ps(x, b1, s21), s22 = _mm512_fmadd_ps(x, b2, s22), s23 = _mm512_fmadd_ps(x, b3, s23);
                x = _mm512_set1_ps(a3[at]);
                s30 = _mm512_fmadd_ps(x, b0, s30), s31 = _mm512_fmadd_ps(x, b1, s31), s32 = _mm512_fmadd_ps(x, b2, s32), s33 = _mm512_fmadd_ps(x, b3, s33);
            }
#define KORVEL_STORE(o, s0, s1, s2, s3) \
    _mm512_storeu_ps(o + c, s0), _mm512_storeu_ps(o + c + 16, s1), _mm512_storeu_ps(o + c + 32, s2), _mm512_storeu_ps(o + c + 48, s3)
            KORVEL_STORE(o0, s00, s01, s02, s03);
            KORVEL_STORE(o1, s10, s11, s12, s13);
            KORVEL_STORE(o2, s20, s21, s22, s23);
            KORVEL_STORE(o3, s30, s31, s32, s33);
#undef KORVEL_STORE
        }
        // 17 to 48 columns left: two vectors at a time, the second under a mask.
        for (; c + 16 < width; c += 32) {
            // With 20 columns left the mask is 0x000F and this pass finishes the row. With 36 it
            // is full and the last 4 go to the next loop. Lanes outside the mask are neither
            // loaded nor stored, so nothing past `width` is touched and the rows need no padding.
            const __mmask16 mask = columnMask(width - c - 16);
            __m512 s00 = add ? _mm512_loadu_ps(o0 + c) : _mm512_setzero_ps(), s01 = add ? _mm512_maskz_loadu_ps(mask, o0 + c + 16) : _mm512_setzero_ps();
            __m512 s10 = add ? _mm512_loadu_ps(o1 + c) : _mm512_setzero_ps(), s11 = add ? _mm512_maskz_loadu_ps(mask, o1 + c + 16) : _mm512_setzero_ps();
            __m512 s20 = add ? _mm512_loadu_ps(o2 + c) : _mm512_setzero_ps(), s21 = add ? _mm512_maskz_loadu_ps(mask, o2 + c + 16) : _mm512_setzero_ps();
            __m512 s30 = add ? _mm512_loadu_ps(o3 + c) : _mm512_setzero_ps(), s31 = add ? _mm512_maskz_loadu_ps(mask, o3 + c + 16) : _mm512_setzero_ps();
            const float* row = b + c;
            for (std::int64_t d = 0; d < depth; ++d, row += bStride) {
                const __m512 b0 = _mm512_loadu_ps(row), b1 = _mm512_maskz_loadu_ps(mask, row + 16);
                const std::int64_t at = d * aColumnStride;
                __m512 x = _mm512_set1_ps(a0[at]);
                s00 = _mm512_fmadd_ps(x, b0, s00), s01 = _mm512_fmadd_ps(x, b1, s01);
                x = _mm512_set1_ps(a1[at]);
                s10 = _mm512_fmadd_ps(x, b0, s10), s11 = _mm512_fmadd_ps(x, b1, s11);
                x = _mm512_set1_ps(a2[at]);
                s20 = _mm512_fmadd_ps(x, b0, s20), s21 = _mm512_fmadd_ps(x, b1, s21);
                x = _mm512_set1_ps(a3[at]);
                s30 = _mm512_fmadd_ps(x, b0, s30), s31 = _mm512_fmadd_ps(x, b1, s31);
            }
            _mm512_storeu_ps(o0 + c, s00), _mm512_mask_storeu_ps(o0 + c + 16, mask, s01);
            _mm512_storeu_ps(o1 + c, s10), _mm512_mask_storeu_ps(o1 + c + 16, mask, s11);
            _mm512_storeu_ps(o2 + c, s20), _mm512_mask_storeu_ps(o2 + c + 16, mask, s21);
            _mm512_storeu_ps(o3 + c, s30), _mm512_mask_storeu_ps(o3 + c + 16, mask, s31);
        }
        // At most 16 columns remain here, so this runs once or not at all. The loop above may
        // already have moved `c` past `width`.
        for (; c < width; c += 16) {
            const __mmask16 mask = columnMask(width - c);
            __m512 s0 = add ? _mm512_maskz_loadu_ps(mask, o0 + c) : _mm512_setzero_ps();
            __m512 s1 = add ? _mm512_maskz_loadu_ps(mask, o1 + c) : _mm512_setzero_ps();
            __m512 s2 = add ? _mm512_maskz_loadu_ps(mask, o2 + c) : _mm512_setzero_ps();
            __m512 s3 = add ? _mm512_maskz_loadu_ps(mask, o3 + c) : _mm512_setzero_ps();
            const float* row = b + c;
            for (std::int64_t d = 0; d < depth; ++d, row += bStride) {
                const __m512 value = _mm512_maskz_loadu_ps(mask, row);
                const std::int64_t at = d * aColumnStride;
                s0 = _mm512_fmadd_ps(_mm512_set1_ps(a0[at]), value, s0);
                s1 = _mm512_fmadd_ps(_mm512_set1_ps(a1[at]), value, s1);
                s2 = _mm512_fmadd_ps(_mm512_set1_ps(a2[at]), value, s2);
                s3 = _mm512_fmadd_ps(_mm512_set1_ps(a3[at]), value, s3);
            }
            _mm512_mask_storeu_ps(o0 + c, mask, s0);
            _mm512_mask_storeu_ps(o1 + c, mask, s1);
            _mm512_mask_storeu_ps(o2 + c, mask, s2);
            _mm512_mask_storeu_ps(o3 + c, mask, s3);
        }
    }
    // One to three rows remain, or all of them when there are fewer than four. They take single
    // masked vectors across the whole width, since few rows are not worth a wider tile.
    for (; r < rows; ++r) {
        const float* a0 = a + r * aRowStride;
        float* o0 = out + r * outStride;
        for (std::int64_t c = 0; c < width; c += 16) {
            const __mmask16 mask = columnMask(width - c);
            __m512 s0 = add ? _mm512_maskz_loadu_ps(mask, o0 + c) : _mm512_setzero_ps();
            const float* row = b + c;
            for (std::int64_t d = 0; d < depth; ++d, row += bStride) {
                s0 = _mm512_fmadd_ps(_mm512_set1_ps(a0[d * aColumnStride]), _mm512_maskz_loadu_ps(mask, row), s0);
            }
            _mm512_mask_storeu_ps(o0 + c, mask, s0);
        }
    }
}

// out[c][r] = in[r][c] for one 16 × 16 tile.
using TileTranspose = void (*)(const float* in, std::int64_t inStride, float* out, std::int64_t outStride);

// Writes down the columns of `out`, so `in` and `out` must be separate memory.
KORVEL_CHUNK_INLINE void transposeTileLoops(const float* in, std::int64_t inStride, float* out, std::int64_t outStride) {
    for (std::int64_t r = 0; r < 16; ++r) {
        for (std::int64_t c = 0; c < 16; ++c) out[c * outStride + r] = in[r * inStride + c];
    }
}

void transposeTileBaseline(const float* in, std::int64_t inStride, float* out, std::int64_t outStride) {
    transposeTileLoops(in, inStride, out, outStride);
}

// Pairs of rows interleaved, then groups of four, then the 128-bit lanes of four groups
// exchanged: 64 shuffles for 256 elements instead of a load and a store each. (Vector shuffles:
// GCC 12 warns falsely inside the unpack intrinsics.)
KORVEL_CHUNK_AVX512 void transposeTileAVX512(const float* in, std::int64_t inStride, float* out, std::int64_t outStride) {
    __m512 t[16], u[16];
    for (int k = 0; k < 8; ++k) {
        const __m512 even = _mm512_loadu_ps(in + 2 * k * inStride), odd = _mm512_loadu_ps(in + (2 * k + 1) * inStride);
        t[2 * k] = __builtin_shufflevector(even, odd, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
        t[2 * k + 1] = __builtin_shufflevector(even, odd, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31);
    }
    // u[4g + m], lane L: rows 4g … 4g + 3 of column 4L + m.
    for (int g = 0; g < 4; ++g) {
        const __m512 a = t[4 * g], b = t[4 * g + 1], c = t[4 * g + 2], d = t[4 * g + 3];
        u[4 * g] = __builtin_shufflevector(a, c, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        u[4 * g + 1] = __builtin_shufflevector(a, c, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
        u[4 * g + 2] = __builtin_shufflevector(b, d, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
        u[4 * g + 3] = __builtin_shufflevector(b, d, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    }
    // Gathers one column's four lanes, one from each group of rows. For in[5][6], row 5 is in
    // group 1 and column 6 is lane 1 with m = 2, so it sits in u[6] at index 5, moves to index 13
    // of `x0`, and the second store puts it at index 5 of output row 6.
    for (int m = 0; m < 4; ++m) {
        const __m512 x0 = __builtin_shufflevector(u[m], u[4 + m], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
        const __m512 x1 = __builtin_shufflevector(u[m], u[4 + m], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
        const __m512 x2 = __builtin_shufflevector(u[8 + m], u[12 + m], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
        const __m512 x3 = __builtin_shufflevector(u[8 + m], u[12 + m], 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
        _mm512_storeu_ps(out + m * outStride, __builtin_shufflevector(x0, x2, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27));
        _mm512_storeu_ps(out + (4 + m) * outStride, __builtin_shufflevector(x0, x2, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31));
        _mm512_storeu_ps(out + (8 + m) * outStride, __builtin_shufflevector(x1, x3, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27));
        _mm512_storeu_ps(out + (12 + m) * outStride, __builtin_shufflevector(x1, x3, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31));
    }
}

// out[c][r] = in[r][c] for r < rows, c < columns: whole tiles by `tile`, the edges one by one.
template <TileTranspose tile>
KORVEL_CHUNK_INLINE void transposeInto(const float* in, std::int64_t inStride, float* out, std::int64_t outStride, std::int64_t rows, std::int64_t columns) {
    // For 20 rows by 35 columns the tiles cover 16 by 32. The loop below then copies columns 32 to
    // 34 of the first 16 rows and all 35 columns of the last 4.
    const std::int64_t wholeRows = rows / 16 * 16, wholeColumns = columns / 16 * 16;
    for (std::int64_t r = 0; r < wholeRows; r += 16) {
        for (std::int64_t c = 0; c < wholeColumns; c += 16) tile(in + r * inStride + c, inStride, out + c * outStride + r, outStride);
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = r < wholeRows ? wholeColumns : 0; c < columns; ++c) out[c * outStride + r] = in[r * inStride + c];
    }
}

// A per-thread buffer of at least `count` floats, grown (never shrunk) on first need.
float* threadScratch(std::size_t count) {
    // Both bodies in this namespace share this buffer, so a pointer from it holds only until the
    // thread's next call, which may reallocate or overwrite it. Old contents remain, so a caller
    // must write each value before reading it.
    thread_local std::vector<float> scratch;
    if (scratch.size() < count) scratch.resize(count);
    return scratch.data();
}

// One chunk's decays: which positions count, what each sees from the chunk's start (Gₛ), each
// kept position's share of the end state (P/Gᵢ) and P.
struct ChunkDecays {
    bool kept[maxDeltaChunk];
    float g[maxDeltaChunk];
    float beta[maxDeltaChunk];
    float seen[maxDeltaChunk];
    float carried[maxDeltaChunk];
    float after = 1;
};

KORVEL_CHUNK_INLINE void chunkDecays(const GatedDeltaHead& head, std::int64_t first, std::int64_t count, ChunkDecays& c) {
    float before = 1;  // the kept g before s
    for (std::int64_t s = 0; s < count; ++s) {
        const std::int64_t t = first + s;
        c.kept[s] = head.mask == nullptr || head.mask[t * head.maskStride] != 0;
        c.g[s] = head.g[t * head.gateStride];
        c.beta[s] = head.beta[t * head.gateStride];
        c.seen[s] = before * c.g[s];
        if (c.kept[s]) before *= c.g[s];
    }
    c.after = before;
}

// mix[s][i] = −βₛ (Gₛ/Gᵢ)(kᵢ·kₛ) and readout[s][i] = (Gₛ/Gᵢ)(kᵢ·qₛ) for kept i < s, readout[s][s] =
// kₛ·qₛ, zeros elsewhere (so that products over whole blocks of positions read zeros past the
// diagonal); carried[i] = P/Gᵢ for kept i, else 0.
KORVEL_CHUNK_INLINE void chunkWeights(const float* gram, std::int64_t chunk, std::int64_t count, ChunkDecays& c, float* mix, float* readout) {
    const float* keyKey = gram;
    const float* queryKey = gram + chunk * chunk;
    for (std::int64_t s = 0; s < count; ++s) {
        std::fill(mix + s * chunk, mix + s * chunk + count, 0.0f);
        std::fill(readout + s * chunk, readout + s * chunk + count, 0.0f);
        // A position reads its own δ undecayed, and this holds for a dropped position too: its
        // output includes its own update, although later positions and the state do not.
        readout[s * chunk + s] = queryKey[s * chunk + s];
    }
    for (std::int64_t i = 0; i < count; ++i) {
        if (!c.kept[i]) {
            c.carried[i] = 0;
            continue;
        }
        // The ratio Gₛ/Gᵢ is built up by multiplication instead of dividing, so a g of 0 gives 0
        // and not a NaN. With g = 0.5, 0.8, 0.9 all kept, position 2 sees δ₀ weighted by 0.8 · 0.9
        // = 0.72; with position 1 dropped, by 0.9.
        float between = 1;  // the kept g strictly between i and s
        for (std::int64_t s = i + 1; s < count; ++s) {
            const float ratio = between * c.g[s];
            mix[s * chunk + i] = -c.beta[s] * ratio * keyKey[s * chunk + i];
            readout[s * chunk + i] = ratio * queryKey[s * chunk + i];
            if (c.kept[s]) between *= c.g[s];
        }
        // After the loop `between` holds every kept g after i, which is how much of δᵢ is left at
        // the end of the chunk. The last position, if kept, carries 1.
        c.carried[i] = between;
    }
}

// Positions go four at a time through the triangular parts, so that all but a 4 × 4 corner of
// each is a product.
constexpr std::int64_t positionBlock = 4;

// Works on the transposed state, where the rows of this range lie side by side, so each product
// vectorises across state rows. Within a chunk, each δ is first expressed through the state at the
// chunk's start and the earlier δ of the chunk; the full state is updated once at the end. Only
// columns `rowBegin` to `rowEnd` of y and the same rows of the state are written.
template <Product product, TileTranspose tile>
KORVEL_CHUNK_INLINE void chunkedBody(const GatedDeltaHead& head, const float* grams, std::int64_t rowBegin, std::int64_t rowEnd, std::int64_t chunk) {
    const std::int64_t n = head.keyDim;
    const std::int64_t width = rowEnd - rowBegin;
    float* transposed = threadScratch(static_cast<std::size_t>(n * width + chunk * width + 2 * chunk * chunk));  // [n][width]
    float* delta = transposed + n * width;    // [chunk][width]: first S₀kₛ, then δₛ, then (P/Gₛ) δₛ
    float* mix = delta + chunk * width;       // [chunk][chunk]
    float* readout = mix + chunk * chunk;     // [chunk][chunk]
    // The initial state, when given, is only the source of the first read; the result goes to
    // `head.state` at the end.
    const float* source = head.initialState != nullptr ? head.initialState : head.state;
    transposeInto<tile>(source + rowBegin * n, n, transposed, width, width, n);
    ChunkDecays decays;
    for (std::int64_t first = 0; first < head.positions; first += chunk) {
        // The last chunk may be short: 40 positions in chunks of 16 run as 16, 16 and 8. Strides
        // stay at `chunk`, so the layout of the grams and weights does not change.
        const std::int64_t count = std::min(chunk, head.positions - first);
        chunkDecays(head, first, count, decays);
        chunkWeights(grams + (first / chunk) * gatedDeltaGramSize(chunk), chunk, count, decays, mix, readout);
        const float* keys = head.k + first * head.keyStride;
        const float* queries = head.q + first * head.keyStride;
        float* y = head.y + first * head.yStride + rowBegin;
        // S₀kₛ and Gₛ S₀qₛ.
        product(delta, width, keys, head.keyStride, 1, transposed, width, count, n, width, false);
        // Both products need the state from before this chunk, so they must precede its update
        // below. Rows of `y` are overwritten here and added to later.
        product(y, head.yStride, queries, head.keyStride, 1, transposed, width, count, n, width, false);
        for (std::int64_t s = 0; s < count; ++s) {
            float* out = y + s * head.yStride;
            for (std::int64_t i = 0; i < width; ++i) out[i] *= decays.seen[s];
        }
        // δ, four positions at a time: their own terms, the earlier blocks' as a product, then the
        // block's corner in order.
        for (std::int64_t s0 = 0; s0 < count; s0 += positionBlock) {
            // With 10 positions the blocks are 0–3, 4–7 and 8–9.
            const std::int64_t s1 = std::min(count, s0 + positionBlock);
            for (std::int64_t s = s0; s < s1; ++s) {
                const float* v = head.v + (first + s) * head.valueStride + rowBegin;
                float* d = delta + s * width;
                const float seen = decays.seen[s], beta = decays.beta[s];
                // Turns S₀kₛ in place into βₛ(vₛ − Gₛ S₀kₛ), the δ the position would have if no
                // earlier position in the chunk had written to the state.
                for (std::int64_t i = 0; i < width; ++i) d[i] = beta * (v[i] - seen * d[i]);
            }
            // Corrects for the updates of the earlier blocks, whose δ are already final. `mix`
            // holds the minus sign, hence the addition. The rows written start at `s0` and the
            // rows read end before it, so they do not overlap.
            if (s0 > 0) product(delta + s0 * width, width, mix + s0 * chunk, chunk, 1, delta, width, s1 - s0, s0, width, true);
            // Inside the block each δ needs the finished ones before it, so the order matters: in
            // block 4–7, position 5 takes δ₄, then 6 takes δ₄ and δ₅, then 7 takes all three.
            for (std::int64_t s = s0 + 1; s < s1; ++s) {
                float* d = delta + s * width;
                for (std::int64_t i = s0; i < s; ++i) {
                    const float weight = mix[s * chunk + i];
                    const float* earlier = delta + i * width;
                    for (std::int64_t r = 0; r < width; ++r) d[r] += weight * earlier[r];
                }
            }
        }
        // y += readout · δ, each block of positions over the δ up to its own last.
        for (std::int64_t s0 = 0; s0 < count; s0 += positionBlock) {
            const std::int64_t s1 = std::min(count, s0 + positionBlock);
            // The depth runs to `s1` for all rows of the block, so position 4 also multiplies δ₅
            // to δ₇, but by the zeros `chunkWeights` left past the diagonal. This must come before
            // the δ are rescaled below, since `readout` expects them as computed.
            product(y + s0 * head.yStride, head.yStride, readout + s0 * chunk, chunk, 1, delta, width, s1 - s0, s1, width, true);
        }
        // The state after the chunk: P S₀ + Σᵢ (P/Gᵢ) δᵢ kᵢᵀ, transposed.
        for (std::int64_t s = 0; s < count; ++s) {
            // Overwrites δ with its decayed share of the end state. A dropped position has a share
            // of 0, which removes it from the update.
            float* d = delta + s * width;
            for (std::int64_t i = 0; i < width; ++i) d[i] *= decays.carried[s];
        }
        // The old state is decayed before the new terms are added; the other way round, the δ
        // would be decayed a second time, as their shares already include the later g.
        for (std::int64_t e = 0; e < n * width; ++e) transposed[e] *= decays.after;
        // The swapped strides read the keys transposed: row j of the state gains key component j
        // of each position times that position's δ. The result is the starting state of the next
        // chunk.
        product(transposed, width, keys, 1, head.keyStride, delta, width, n, count, width, true);
    }
    // The state stays transposed between chunks and is turned back only once, after the last.
    transposeInto<tile>(transposed, width, head.state + rowBegin * n, n, n, width);
}

// Fills, for each chunk, a block of k·k followed by a block of q·k, both with rows `chunk` apart.
// Row s is the later position and column i the earlier one, as `chunkWeights` reads them.
template <Product product>
KORVEL_CHUNK_INLINE void gramsBody(const float* q, const float* k, std::int64_t keyStride, std::int64_t positions, std::int64_t n,
                                   std::int64_t chunk, float* grams) {
    float* keysAcross = threadScratch(static_cast<std::size_t>(n * chunk));  // [n][count]: the chunk's keys, positions side by side
    for (std::int64_t first = 0; first < positions; first += chunk) {
        const std::int64_t count = std::min(chunk, positions - first);
        const float* keys = k + first * keyStride;
        const float* queries = q + first * keyStride;
        for (std::int64_t i = 0; i < count; ++i) {
            // The copy is packed to `count`, not `chunk`, so a short last chunk uses a narrower
            // stride.
            for (std::int64_t j = 0; j < n; ++j) keysAcross[j * count + i] = keys[i * keyStride + j];
        }
        float* keyKey = grams + (first / chunk) * gatedDeltaGramSize(chunk);
        float* queryKey = keyKey + chunk * chunk;
        // Rows of four positions against the keys up to their own (in whole vectors).
        for (std::int64_t s0 = 0; s0 < count; s0 += positionBlock) {
            const std::int64_t rows = std::min(positionBlock, count - s0);
            // Only columns up to the row's own position are read later, so the rest is skipped in
            // whole vectors: rows 0–3 compute 16 columns and rows 16–19 compute 32, capped at
            // `count`. Entries right of that stay unwritten and must not be used.
            const std::int64_t across = std::min(count, (s0 + rows + 15) / 16 * 16);
            product(keyKey + s0 * chunk, chunk, keys + s0 * keyStride, keyStride, 1, keysAcross, count, rows, n, across, false);
            product(queryKey + s0 * chunk, chunk, queries + s0 * keyStride, keyStride, 1, keysAcross, count, rows, n, across, false);
        }
    }
}

// The whole body is inlined here, so its scaling and correction loops are compiled for AVX-512 as
// well, not just the product and the transpose.
KORVEL_CHUNK_AVX512 KORVEL_VECTORISE void chunkedAVX512(const GatedDeltaHead& head, const float* grams, std::int64_t rowBegin, std::int64_t rowEnd,
                                                        std::int64_t chunk) {
    chunkedBody<productAVX512, transposeTileAVX512>(head, grams, rowBegin, rowEnd, chunk);
}

__attribute__((target("avx2,fma"))) KORVEL_VECTORISE void chunkedAVX2(const GatedDeltaHead& head, const float* grams, std::int64_t rowBegin,
                                                                       std::int64_t rowEnd, std::int64_t chunk) {
    chunkedBody<productAVX2, transposeTileBaseline>(head, grams, rowBegin, rowEnd, chunk);
}

// Needs no instructions beyond the library's own build target.
KORVEL_VECTORISE void chunkedBaseline(const GatedDeltaHead& head, const float* grams, std::int64_t rowBegin, std::int64_t rowEnd, std::int64_t chunk) {
    chunkedBody<productBaseline, transposeTileBaseline>(head, grams, rowBegin, rowEnd, chunk);
}

}  // namespace

// The caller chooses `path` and must know that the CPU supports it, as nothing here asks. The body
// itself is compiled for the baseline; only the product it calls uses the path's instructions.
void gatedDeltaChunkGrams(const float* q, const float* k, std::int64_t keyStride, std::int64_t positions, std::int64_t keyDim, std::int64_t chunk,
                          float* grams, GatedDeltaPath path) {
    switch (path) {
    case GatedDeltaPath::avx512: gramsBody<productAVX512>(q, k, keyStride, positions, keyDim, chunk, grams); return;
    case GatedDeltaPath::avx2: gramsBody<productAVX2>(q, k, keyStride, positions, keyDim, chunk, grams); return;
    case GatedDeltaPath::scalar: gramsBody<productBaseline>(q, k, keyStride, positions, keyDim, chunk, grams); return;
    }
}

void gatedDeltaChunkedRows(const GatedDeltaHead& head, const float* grams, std::int64_t rowBegin, std::int64_t rowEnd, std::int64_t chunk,
                           GatedDeltaPath path) {
    // An empty range would make the scratch size and the loops meaningless, so nothing is read or
    // written for it.
    if (head.positions == 0 || rowEnd <= rowBegin) return;
    // The grams may come from a different path than this one: the layout is the same, and only
    // rounding can differ.
    switch (path) {
    case GatedDeltaPath::avx512: chunkedAVX512(head, grams, rowBegin, rowEnd, chunk); return;
    case GatedDeltaPath::avx2: chunkedAVX2(head, grams, rowBegin, rowEnd, chunk); return;
    case GatedDeltaPath::scalar: chunkedBaseline(head, grams, rowBegin, rowEnd, chunk); return;
    }
}

}  // namespace korvel::models::kernels
