/*
 * Computes the numeric core of a state-space mixer on the CPU: a per-channel convolution, and the
 * state recurrence of one head in two interchangeable forms. mambaRecurrence walks the positions
 * in order, while mambaChunk gets the same outputs and final state, up to rounding, from matrix
 * products over a whole chunk. The chunk form needs mambaChunkScores first, for the same b and c
 * rows, and a scratch buffer of mambaChunkScratchSize floats. Both forms overwrite head.state with
 * the outgoing state, so chunks of a sequence must run in order. The algorithms are macros
 * expanded once with ScalarOps and once with AVX2Ops, and the public functions at the end choose
 * between them by the given path.
 */
#include "KORVELModels/NemotronHMambaKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::models::nemotronh::kernels {

namespace {

// Sets flush-to-zero and denormals-are-zero for the life of a kernel call and restores the
// caller's mode afterwards.
class FlushDenormals {
public:
    // The or only adds bits to the saved control word, so the caller's rounding mode and exception
    // masks stay in force during the kernel.
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    // The whole word is written back, so exception flags raised during the kernel are dropped
    // along with the two mode bits.
    ~FlushDenormals() { _mm_setcsr(saved_); }
    // A copy would write the saved word a second time, at a moment unrelated to the kernel call it
    // was meant for.
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
    // The control word belongs to the thread, so the guard has to be destroyed on the thread that
    // built it. A local variable ensures that.
    unsigned saved_;
};

// Helpers with this marker name no instruction set, so they can be inlined into both plain
// functions and AVX2 ones. AVX2Ops::product relies on that when it hands its leftovers to
// ScalarOps::product.
#define KORVEL_MAMBA_INLINE __attribute__((always_inline)) inline

// Plain loops that define what each operation means. AVX2Ops must offer the same names, parameters
// and results for whatever the algorithm macros call, but its sums are grouped differently and use
// fused multiply-adds, so the two may differ in the last bits.
struct ScalarOps {
    static KORVEL_MAMBA_INLINE float dot(const float* a, const float* b, std::int64_t n) {
        float sum = 0;
        for (std::int64_t i = 0; i < n; ++i) sum += a[i] * b[i];
        return sum;
    }

    // out[r] = a · b_r for four rows b_r = b + r·stride.
    static KORVEL_MAMBA_INLINE void dot4(const float* a, const float* b, std::int64_t stride, std::int64_t n, float* out) {
        for (int r = 0; r < 4; ++r) out[r] = dot(a, b + r * stride, n);
    }

    // A length of zero leaves y untouched. The chunk algorithm counts on this at its first
    // position, where there are no earlier decays to scale yet.
    static KORVEL_MAMBA_INLINE void scale(float* y, float alpha, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) y[i] *= alpha;
    }

    static KORVEL_MAMBA_INLINE void scaled(float* out, const float* x, float alpha, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = alpha * x[i];
    }

    static KORVEL_MAMBA_INLINE void multiply(float* out, const float* a, const float* b, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
    }

    // y[q] (+)= Σ_j coef[j] · rows[j·stride + q] for q < width.
    static KORVEL_MAMBA_INLINE void accumulateRows(float* y, const float* coef, const float* rows, std::int64_t stride, std::int64_t count,
                                                   std::int64_t width, bool add) {
        for (std::int64_t q = 0; q < width; ++q) {
            float sum = add ? y[q] : 0.0f;
            for (std::int64_t j = 0; j < count; ++j) sum += coef[j] * rows[j * stride + q];
            y[q] = sum;
        }
    }

    // y ← alpha·y + beta·x.
    static KORVEL_MAMBA_INLINE void scaleAdd(float* y, float alpha, const float* x, float beta, std::int64_t n) {
        // y is an input as well as the result, so it must already hold values. The chunk algorithm
        // first writes the state's readout there, then uses this to decay it and add the skip term
        // in one pass.
        for (std::int64_t i = 0; i < n; ++i) y[i] = alpha * y[i] + beta * x[i];
    }

    // out[r][q] (+)= Σ_k a[r·aRowStride + k·aColumnStride] · b[k][q] for r < rows, q < width.
    static KORVEL_MAMBA_INLINE void product(float* out, std::int64_t outStride, const float* a, std::int64_t aRowStride,
                                            std::int64_t aColumnStride, const float* b, std::int64_t bStride, std::int64_t rows,
                                            std::int64_t depth, std::int64_t width, bool add) {
        // Two separate strides for a let the same loop read it directly or transposed. With a row
        // stride of 1 and a column stride of P, an [L, P] buffer is read as [P, L], which is how
        // the chunk algorithm builds its outgoing state.
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t q = 0; q < width; ++q) {
                // Without add the old contents of out are never read, so out may be uninitialised.
                // A depth of zero then writes zeros, while with add it leaves the values as they
                // were.
                float sum = add ? out[r * outStride + q] : 0.0f;
                for (std::int64_t k = 0; k < depth; ++k) sum += a[r * aRowStride + k * aColumnStride] * b[k * bStride + q];
                out[r * outStride + q] = sum;
            }
        }
    }

    // out[c] = bias[c] + Σ_k taps[k·channels + c] · inputs[k][c].
    static KORVEL_MAMBA_INLINE void convolution(const float* const* inputs, const float* taps, const float* bias, float* out,
                                                std::int64_t channels, std::int64_t kernel) {
        // The taps are stored as one row of channels per tap, and inputs holds one pointer per
        // tap, so the rows of the window need not be adjacent in memory. With 2 channels and 2
        // taps, out[1] = bias[1] + taps[1]·inputs[0][1] + taps[3]·inputs[1][1].
        for (std::int64_t c = 0; c < channels; ++c) {
            float sum = bias != nullptr ? bias[c] : 0.0f;
            for (std::int64_t k = 0; k < kernel; ++k) sum += taps[k * channels + c] * inputs[k][c];
            out[c] = sum;
        }
    }

    // s ← decay·s + xdt·b, returning s · c.
    static KORVEL_MAMBA_INLINE float recurrenceRow(float* s, const float* b, const float* c, float decay, float xdt, std::int64_t n) {
        float sum = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            // The readout uses the state after the update, so a position's output includes its own
            // input. With s = 2, decay = 0.5, xdt = 3, b = 1 and c = 2, the new state is 0.5·2 +
            // 3·1 = 4 and it adds 8 to the sum.
            const float updated = decay * s[i] + xdt * b[i];
            s[i] = updated;
            sum += updated * c[i];
        }
        return sum;
    }
};

// The target attribute allows AVX2 and FMA instructions in these helpers even when the rest of the
// program is built for an older CPU. Each function that calls them must carry the same target.
#define KORVEL_MAMBA_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// Adds the eight lanes by halving. For lanes 1 to 8, pair is 6, 8, 10, 12, the low lanes of quad
// are 16 and 20, and the result is 36.
KORVEL_MAMBA_AVX2 float sumLanes(__m256 v) {
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quad = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(quad, _mm_movehdup_ps(quad)));
}

// The vector versions. Loads and stores are the unaligned kind, so pointers need only the
// alignment of a float, and lengths need not be multiples of eight because scalar loops finish the
// rest.
struct AVX2Ops {
    static KORVEL_MAMBA_AVX2 float dot(const float* a, const float* b, std::int64_t n) {
        // Two accumulators let one multiply-add start before the previous one has finished. A
        // length of 29 takes one step of 16, one step of 8 and five scalar elements.
        __m256 first = _mm256_setzero_ps();
        __m256 second = _mm256_setzero_ps();
        std::int64_t i = 0;
        for (; i + 16 <= n; i += 16) {
            first = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), first);
            second = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), second);
        }
        // Fewer than 16 elements remain here, so this loop runs at most once, and adding to the
        // first accumulator alone is enough.
        for (; i + 8 <= n; i += 8) first = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), first);
        float sum = sumLanes(_mm256_add_ps(first, second));
        for (; i < n; ++i) sum += a[i] * b[i];
        return sum;
    }

    // Four rows share each load of a.
    static KORVEL_MAMBA_AVX2 void dot4(const float* a, const float* b, std::int64_t stride, std::int64_t n, float* out) {
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
        std::int64_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m256 value = _mm256_loadu_ps(a + i);
            s0 = _mm256_fmadd_ps(value, _mm256_loadu_ps(b + i), s0);
            s1 = _mm256_fmadd_ps(value, _mm256_loadu_ps(b + stride + i), s1);
            s2 = _mm256_fmadd_ps(value, _mm256_loadu_ps(b + 2 * stride + i), s2);
            s3 = _mm256_fmadd_ps(value, _mm256_loadu_ps(b + 3 * stride + i), s3);
        }
        // The vector sums have to be written to out before the loop below, because that loop adds
        // the last n mod 8 products on top of them.
        out[0] = sumLanes(s0);
        out[1] = sumLanes(s1);
        out[2] = sumLanes(s2);
        out[3] = sumLanes(s3);
        for (; i < n; ++i) {
            for (int r = 0; r < 4; ++r) out[r] += a[i] * b[r * stride + i];
        }
    }

    static KORVEL_MAMBA_AVX2 void scale(float* y, float alpha, std::int64_t n) {
        const __m256 factor = _mm256_set1_ps(alpha);
        std::int64_t i = 0;
        for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(factor, _mm256_loadu_ps(y + i)));
        for (; i < n; ++i) y[i] *= alpha;
    }

    static KORVEL_MAMBA_AVX2 void scaled(float* out, const float* x, float alpha, std::int64_t n) {
        const __m256 factor = _mm256_set1_ps(alpha);
        std::int64_t i = 0;
        for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(factor, _mm256_loadu_ps(x + i)));
        for (; i < n; ++i) out[i] = alpha * x[i];
    }

    static KORVEL_MAMBA_AVX2 void multiply(float* out, const float* a, const float* b, std::int64_t n) {
        std::int64_t i = 0;
        for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
        for (; i < n; ++i) out[i] = a[i] * b[i];
    }

    // Blocks of 32 outputs stay in four registers over all rows.
    static KORVEL_MAMBA_AVX2 void accumulateRows(float* y, const float* coef, const float* rows, std::int64_t stride, std::int64_t count,
                                                 std::int64_t width, bool add) {
        std::int64_t q = 0;
        for (; q + 32 <= width; q += 32) {
            __m256 a0 = add ? _mm256_loadu_ps(y + q) : _mm256_setzero_ps();
            __m256 a1 = add ? _mm256_loadu_ps(y + q + 8) : _mm256_setzero_ps();
            __m256 a2 = add ? _mm256_loadu_ps(y + q + 16) : _mm256_setzero_ps();
            __m256 a3 = add ? _mm256_loadu_ps(y + q + 24) : _mm256_setzero_ps();
            const float* row = rows + q;
            for (std::int64_t j = 0; j < count; ++j, row += stride) {
                const __m256 factor = _mm256_set1_ps(coef[j]);
                a0 = _mm256_fmadd_ps(factor, _mm256_loadu_ps(row), a0);
                a1 = _mm256_fmadd_ps(factor, _mm256_loadu_ps(row + 8), a1);
                a2 = _mm256_fmadd_ps(factor, _mm256_loadu_ps(row + 16), a2);
                a3 = _mm256_fmadd_ps(factor, _mm256_loadu_ps(row + 24), a3);
            }
            _mm256_storeu_ps(y + q, a0);
            _mm256_storeu_ps(y + q + 8, a1);
            _mm256_storeu_ps(y + q + 16, a2);
            _mm256_storeu_ps(y + q + 24, a3);
        }
        for (; q + 8 <= width; q += 8) {
            __m256 a0 = add ? _mm256_loadu_ps(y + q) : _mm256_setzero_ps();
            const float* row = rows + q;
            for (std::int64_t j = 0; j < count; ++j, row += stride) a0 = _mm256_fmadd_ps(_mm256_set1_ps(coef[j]), _mm256_loadu_ps(row), a0);
            _mm256_storeu_ps(y + q, a0);
        }
        for (; q < width; ++q) {
            float sum = add ? y[q] : 0.0f;
            for (std::int64_t j = 0; j < count; ++j) sum += coef[j] * rows[j * stride + q];
            y[q] = sum;
        }
    }

    static KORVEL_MAMBA_AVX2 void scaleAdd(float* y, float alpha, const float* x, float beta, std::int64_t n) {
        const __m256 a = _mm256_set1_ps(alpha), b = _mm256_set1_ps(beta);
        std::int64_t i = 0;
        for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(b, _mm256_loadu_ps(x + i), _mm256_mul_ps(a, _mm256_loadu_ps(y + i))));
        for (; i < n; ++i) y[i] = alpha * y[i] + beta * x[i];
    }

    // Tiles of two rows by 32 columns (eight accumulators): per k two broadcasts and four loads
    // feed eight multiply-adds.
    static KORVEL_MAMBA_AVX2 void product(float* out, std::int64_t outStride, const float* a, std::int64_t aRowStride, std::int64_t aColumnStride,
                                          const float* b, std::int64_t bStride, std::int64_t rows, std::int64_t depth, std::int64_t width,
                                          bool add) {
        // Covers the output in tiles of falling size. For 3 rows and 45 columns, rows 0 and 1 take
        // columns 0 to 31 as one large tile, 32 to 39 as a small one and 40 to 44 in the scalar
        // code, and row 2 is left for the last line. out must not overlap a or b, since finished
        // tiles are stored while later ones still read both inputs.
        std::int64_t r = 0;
        for (; r + 2 <= rows; r += 2) {
            float* o0 = out + r * outStride;
            float* o1 = o0 + outStride;
            const float* a0 = a + r * aRowStride;
            const float* a1 = a0 + aRowStride;
            std::int64_t q = 0;
            for (; q + 32 <= width; q += 32) {
                __m256 c00 = add ? _mm256_loadu_ps(o0 + q) : _mm256_setzero_ps();
                __m256 c01 = add ? _mm256_loadu_ps(o0 + q + 8) : _mm256_setzero_ps();
                __m256 c02 = add ? _mm256_loadu_ps(o0 + q + 16) : _mm256_setzero_ps();
                __m256 c03 = add ? _mm256_loadu_ps(o0 + q + 24) : _mm256_setzero_ps();
                __m256 c10 = add ? _mm256_loadu_ps(o1 + q) : _mm256_setzero_ps();
                __m256 c11 = add ? _mm256_loadu_ps(o1 + q + 8) : _mm256_setzero_ps();
                __m256 c12 = add ? _mm256_loadu_ps(o1 + q + 16) : _mm256_setzero_ps();
                __m256 c13 = add ? _mm256_loadu_ps(o1 + q + 24) : _mm256_setzero_ps();
                const float* row = b + q;
                // The tile stays in registers over the whole depth, so out is read at most once
                // before this loop and written once after it, however many terms are summed.
                for (std::int64_t k = 0; k < depth; ++k, row += bStride) {
                    const __m256 b0 = _mm256_loadu_ps(row), b1 = _mm256_loadu_ps(row + 8);
                    const __m256 b2 = _mm256_loadu_ps(row + 16), b3 = _mm256_loadu_ps(row + 24);
                    // A broadcast reads a single float, so the column stride of a may be anything,
                    // including the wide step used when a is read transposed.
                    const __m256 x0 = _mm256_broadcast_ss(a0 + k * aColumnStride), x1 = _mm256_broadcast_ss(a1 + k * aColumnStride);
                    c00 = _mm256_fmadd_ps(x0, b0, c00);
                    c01 = _mm256_fmadd_ps(x0, b1, c01);
                    c02 = _mm256_fmadd_ps(x0, b2, c02);
                    c03 = _mm256_fmadd_ps(x0, b3, c03);
                    c10 = _mm256_fmadd_ps(x1, b0, c10);
                    c11 = _mm256_fmadd_ps(x1, b1, c11);
                    c12 = _mm256_fmadd_ps(x1, b2, c12);
                    c13 = _mm256_fmadd_ps(x1, b3, c13);
                }
                _mm256_storeu_ps(o0 + q, c00);
                _mm256_storeu_ps(o0 + q + 8, c01);
                _mm256_storeu_ps(o0 + q + 16, c02);
                _mm256_storeu_ps(o0 + q + 24, c03);
                _mm256_storeu_ps(o1 + q, c10);
                _mm256_storeu_ps(o1 + q + 8, c11);
                _mm256_storeu_ps(o1 + q + 16, c12);
                _mm256_storeu_ps(o1 + q + 24, c13);
            }
            for (; q + 8 <= width; q += 8) {
                __m256 c0 = add ? _mm256_loadu_ps(o0 + q) : _mm256_setzero_ps();
                __m256 c1 = add ? _mm256_loadu_ps(o1 + q) : _mm256_setzero_ps();
                const float* row = b + q;
                for (std::int64_t k = 0; k < depth; ++k, row += bStride) {
                    const __m256 value = _mm256_loadu_ps(row);
                    c0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a0 + k * aColumnStride), value, c0);
                    c1 = _mm256_fmadd_ps(_mm256_broadcast_ss(a1 + k * aColumnStride), value, c1);
                }
                _mm256_storeu_ps(o0 + q, c0);
                _mm256_storeu_ps(o1 + q, c1);
            }
            // The remaining one to seven columns of this row pair. Both out and b move on by q,
            // while a does not, because its indices are rows and depth, not columns. Passing add
            // on keeps the same meaning for the old contents.
            if (q < width) ScalarOps::product(o0 + q, outStride, a0, aRowStride, aColumnStride, b + q, bStride, 2, depth, width - q, add);
        }
        // An odd last row has no partner for the two-row tiles, so the scalar code computes it
        // over its full width.
        if (r < rows) ScalarOps::product(out + r * outStride, outStride, a + r * aRowStride, aRowStride, aColumnStride, b, bStride, 1, depth, width, add);
    }

    // Each block of 16 channels stays in two registers over all taps and is stored once.
    static KORVEL_MAMBA_AVX2 void convolution(const float* const* inputs, const float* taps, const float* bias, float* out,
                                              std::int64_t channels, std::int64_t kernel) {
        // There is no step of 8 here, so up to 15 channels fall to the scalar loop. With 40
        // channels, 32 go through registers and 8 do not.
        std::int64_t c = 0;
        for (; c + 16 <= channels; c += 16) {
            // A null bias means zero for each channel, in this loop and in the scalar one below.
            __m256 a0 = bias != nullptr ? _mm256_loadu_ps(bias + c) : _mm256_setzero_ps();
            __m256 a1 = bias != nullptr ? _mm256_loadu_ps(bias + c + 8) : _mm256_setzero_ps();
            for (std::int64_t k = 0; k < kernel; ++k) {
                // Tap rows are a full channel count apart, not a block width apart, so the block
                // offset c is added after stepping by k rows.
                const float* tap = taps + k * channels + c;
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(tap), _mm256_loadu_ps(inputs[k] + c), a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(tap + 8), _mm256_loadu_ps(inputs[k] + c + 8), a1);
            }
            _mm256_storeu_ps(out + c, a0);
            _mm256_storeu_ps(out + c + 8, a1);
        }
        for (; c < channels; ++c) {
            float sum = bias != nullptr ? bias[c] : 0.0f;
            for (std::int64_t k = 0; k < kernel; ++k) sum += taps[k * channels + c] * inputs[k][c];
            out[c] = sum;
        }
    }

    static KORVEL_MAMBA_AVX2 float recurrenceRow(float* s, const float* b, const float* c, float decay, float xdt, std::int64_t n) {
        // A length of 28 takes one step of 16, one of 8 and four scalar elements. s is rewritten
        // block by block, so it must not overlap b or c, which later blocks still read.
        const __m256 a = _mm256_set1_ps(decay);
        const __m256 step = _mm256_set1_ps(xdt);
        __m256 first = _mm256_setzero_ps();
        __m256 second = _mm256_setzero_ps();
        std::int64_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m256 u0 = _mm256_fmadd_ps(step, _mm256_loadu_ps(b + i), _mm256_mul_ps(a, _mm256_loadu_ps(s + i)));
            const __m256 u1 = _mm256_fmadd_ps(step, _mm256_loadu_ps(b + i + 8), _mm256_mul_ps(a, _mm256_loadu_ps(s + i + 8)));
            _mm256_storeu_ps(s + i, u0);
            _mm256_storeu_ps(s + i + 8, u1);
            // The sum takes the updated values from the registers, which match what was just
            // stored, so the state is not loaded again.
            first = _mm256_fmadd_ps(u0, _mm256_loadu_ps(c + i), first);
            second = _mm256_fmadd_ps(u1, _mm256_loadu_ps(c + i + 8), second);
        }
        for (; i + 8 <= n; i += 8) {
            const __m256 u0 = _mm256_fmadd_ps(step, _mm256_loadu_ps(b + i), _mm256_mul_ps(a, _mm256_loadu_ps(s + i)));
            _mm256_storeu_ps(s + i, u0);
            first = _mm256_fmadd_ps(u0, _mm256_loadu_ps(c + i), first);
        }
        float sum = sumLanes(_mm256_add_ps(first, second));
        for (; i < n; ++i) {
            const float updated = decay * s[i] + xdt * b[i];
            s[i] = updated;
            sum += updated * c[i];
        }
        return sum;
    }
};

// The algorithms, written once over an Ops struct and compiled once per instruction set (an
// AVX2 helper can only be inlined into a function compiled for AVX2).

#define KORVEL_MAMBA_RECURRENCE(Ops)                                                                     \
    const std::int64_t P = head.headDimensions;                                                          \
    const std::int64_t N = head.stateSize;                                                               \
    for (std::int64_t t = 0; t < head.positions; ++t) {                                                  \
        const float* x = head.x + t * head.rowStride;                                                    \
        const float* b = head.b + t * head.rowStride;                                                    \
        const float* c = head.c + t * head.rowStride;                                                    \
        const float decay = head.decay[t * head.stepStride];                                             \
        const float dt = head.dt[t * head.stepStride];                                                   \
        float* y = head.y + t * head.yStride;                                                            \
        for (std::int64_t p = 0; p < P; ++p) {                                                           \
            y[p] = Ops::recurrenceRow(head.state + p * N, b, c, decay, dt * x[p], N) + head.skip * x[p]; \
        }                                                                                                \
    }

// Fills row i of a square table with C_i · B_j for j up to and including i, four columns at a
// time. For i = 5, one dot4 covers columns 0 to 3 and two single dots cover 4 and 5; for i = 3,
// one dot4 is the whole row.
#define KORVEL_MAMBA_SCORES(Ops)                                                                \
    for (std::int64_t i = 0; i < positions; ++i) {                                              \
        const float* ci = c + i * rowStride;                                                    \
        float* row = scores + i * positions;                                                    \
        std::int64_t j = 0;                                                                     \
        for (; j + 4 <= i + 1; j += 4) Ops::dot4(ci, b + j * rowStride, rowStride, stateSize, row + j); \
        for (; j <= i; ++j) row[j] = Ops::dot(ci, b + j * rowStride, stateSize);                \
    }

// Scratch of one chunk, in floats, at these offsets.
struct ChunkScratch {
    // Offsets rather than pointers, so the same object serves both to size the buffer and to
    // divide it.
    std::int64_t decays, coefficients, stepped, packedB, packedC, transposedState, weightedX, cumulative, total;

    // Each offset is the previous one plus the previous block's size, so a new block has to be
    // linked into the chain and counted in total. For L = 4, P = 2 and N = 3 the offsets are 0, 4,
    // 12, 20, 32, 44, 50 and 58, and the total is 62.
    ChunkScratch(std::int64_t L, std::int64_t P, std::int64_t N) {
        decays = 0;
        // Two rows are enough because the chunk algorithm handles two positions at a time and
        // reuses them for the next pair.
        coefficients = decays + L;       // two rows of L
        stepped = coefficients + 2 * L;  // dt_j · x_j, [L, P]
        packedB = stepped + L * P;       // [L, N]
        packedC = packedB + L * N;       // [L, N]
        // A transposed copy of the incoming state, taken before that state is changed, so that it
        // can be the right-hand matrix when all positions read it out in one product.
        transposedState = packedC + L * N;  // [N, P]
        // The stepped inputs once more, each multiplied by the decay from its position to the
        // chunk's end. These feed the outgoing state only.
        weightedX = transposedState + N * P;  // [L, P]
        cumulative = weightedX + P * L;   // [L]
        total = cumulative + L;
    }
};

// decays[j] holds Π_{r=j+1..i} a_r, the decay from position j to the current position i, so
// every entry is a product of factors in (0, 1]; cumulative[i] is the decay from the chunk's start
// to position i. Rows go in pairs through the tiled product; the first row of a pair has a zero
// where the second sees itself.
#define KORVEL_MAMBA_CHUNK(Ops)                                                                          \
    const std::int64_t L = head.positions;                                                               \
    const std::int64_t P = head.headDimensions;                                                          \
    const std::int64_t N = head.stateSize;                                                               \
    const ChunkScratch at(L, P, N);                                                                      \
    float* decays = scratch + at.decays;                                                                 \
    float* coefficients = scratch + at.coefficients;                                                     \
    float* stepped = scratch + at.stepped;                                                               \
    float* packedB = scratch + at.packedB;                                                               \
    float* packedC = scratch + at.packedC;                                                               \
    float* transposed = scratch + at.transposedState;                                                    \
    float* weighted = scratch + at.weightedX;                                                            \
    float* cumulative = scratch + at.cumulative;                                                         \
    float running = 1;                                                                                   \
    for (std::int64_t i = 0; i < L; ++i) {                                                               \
        std::memcpy(packedB + i * N, head.b + i * head.rowStride, static_cast<std::size_t>(N) * sizeof(float)); \
        std::memcpy(packedC + i * N, head.c + i * head.rowStride, static_cast<std::size_t>(N) * sizeof(float)); \
        Ops::scaled(stepped + i * P, head.x + i * head.rowStride, head.dt[i * head.stepStride], P);      \
        running *= head.decay[i * head.stepStride];                                                      \
        cumulative[i] = running;                                                                         \
    }                                                                                                    \
    for (std::int64_t p = 0; p < P; ++p) {                                                               \
        for (std::int64_t n = 0; n < N; ++n) transposed[n * P + p] = head.state[p * N + n];              \
    }                                                                                                    \
    /* The incoming state read out at every position, decayed to it, and the skip. */                   \
    Ops::product(head.y, head.yStride, packedC, N, 1, transposed, P, L, N, P, false);                    \
    for (std::int64_t i = 0; i < L; ++i) {                                                               \
        Ops::scaleAdd(head.y + i * head.yStride, cumulative[i], head.x + i * head.rowStride, head.skip, P); \
    }                                                                                                    \
    /* The chunk's own positions: y_i += Σ_{j≤i} decay(j→i) · (C_i·B_j) · dt_j x_j. */                  \
    for (std::int64_t i = 0; i < L; i += 2) {                                                            \
        const std::int64_t rows = std::min<std::int64_t>(2, L - i);                                      \
        for (std::int64_t r = 0; r < rows; ++r) {                                                        \
            const std::int64_t row = i + r;                                                              \
            Ops::scale(decays, head.decay[row * head.stepStride], row);                                  \
            decays[row] = 1;                                                                             \
            Ops::multiply(coefficients + r * L, decays, scores + row * L, row + 1);                      \
            if (r == 0 && rows == 2) coefficients[row + 1] = 0;                                          \
        }                                                                                                \
        Ops::product(head.y + i * head.yStride, head.yStride, coefficients, L, 1, stepped, P, rows, i + rows, P, true); \
    }                                                                                                    \
    /* The outgoing state: S·Π a + Σ_j (decay from j to the end) · dt_j · x_j ⊗ B_j. */                 \
    for (std::int64_t j = 0; j < L; ++j) Ops::scaled(weighted + j * P, stepped + j * P, decays[j], P);   \
    Ops::scale(head.state, running, P * N);                                                              \
    Ops::product(head.state, N, weighted, 1, P, packedB, N, P, L, N, true);

void convolutionScalar(const float* const* inputs, const float* taps, const float* bias, float* out, std::int64_t channels,
                       std::int64_t kernel) {
    ScalarOps::convolution(inputs, taps, bias, out, channels, kernel);
}
// The CPU must have AVX2 and FMA when this runs, as with the other AVX2 functions below. They are
// reached only through MambaPath::avx2.
__attribute__((target("avx2,fma"))) void convolutionAVX2(const float* const* inputs, const float* taps, const float* bias, float* out,
                                                         std::int64_t channels, std::int64_t kernel) {
    AVX2Ops::convolution(inputs, taps, bias, out, channels, kernel);
}

// Positions must go in order, since each starts from the state the one before left. The state is P
// rows of N values, and all rows share the position's b, c, decay and dt; only the input x[p]
// differs. y is assigned, not added to, so its old contents do not matter.
void recurrenceScalar(const MambaHead& head) { KORVEL_MAMBA_RECURRENCE(ScalarOps) }
__attribute__((target("avx2,fma"))) void recurrenceAVX2(const MambaHead& head) { KORVEL_MAMBA_RECURRENCE(AVX2Ops) }

// Only the lower triangle is written. With 3 positions, entries 0, 3, 4, 6, 7 and 8 are set and 1,
// 2 and 5 keep what they held, which does no harm because the chunk algorithm does not read them.
void scoresScalar(const float* b, const float* c, std::int64_t rowStride, std::int64_t positions, std::int64_t stateSize, float* scores) {
    KORVEL_MAMBA_SCORES(ScalarOps)
}
__attribute__((target("avx2,fma"))) void scoresAVX2(const float* b, const float* c, std::int64_t rowStride, std::int64_t positions,
                                                    std::int64_t stateSize, float* scores) {
    KORVEL_MAMBA_SCORES(AVX2Ops)
}

// A trace with P = N = 1, two positions, state 2, decay 0.5, no skip and all else 1: the incoming
// state adds 1 and 0.5 to the outputs, the chunk's own inputs add 1 and 0.5 + 1, so both outputs
// are 2. The new state is 0.25·2 + 0.5 + 1 = 2, as stepping gives. After the last pair, decays
// holds the decay from each position to the chunk's end, so weighting the inputs for the outgoing
// state must come after that loop.
void chunkScalar(const MambaHead& head, const float* scores, float* scratch) { KORVEL_MAMBA_CHUNK(ScalarOps) }
__attribute__((target("avx2,fma"))) void chunkAVX2(const MambaHead& head, const float* scores, float* scratch) {
    KORVEL_MAMBA_CHUNK(AVX2Ops)
}

}  // namespace

// The scalar path works everywhere; the AVX2 path depends on a check for both AVX2 and FMA,
// because the vector code uses both.
bool mambaPathAvailable(MambaPath path) {
    switch (path) {
    case MambaPath::scalar: return true;
    case MambaPath::avx2: return mx::kernels::hasAVX2AndFMA();
    }
    // Reached only by a value that is none of the enumerators above. Leaving out a default case
    // lets compilers warn when a new path is added but not handled here.
    return false;
}

MambaPath bestMambaPath() { return mambaPathAvailable(MambaPath::avx2) ? MambaPath::avx2 : MambaPath::scalar; }

// Computes log(1 + e^a). Above 20 the result exceeds a by less than 3e-9, far below what a float
// of that size can hold, so returning a loses nothing and keeps exp from overflowing for large a.
// log1p matters at the other end: at a = -20, 1 + e^a rounds to 1 in float and a plain log would
// give 0 instead of about 2e-9.
float softplus(float a) { return a > 20.0f ? a : std::log1p(std::exp(a)); }

void mambaConvolution(const float* const* inputs, const float* taps, const float* bias, float* out, std::int64_t channels,
                      std::int64_t kernel, MambaPath path) {
    // The path is not checked against the CPU here or in the functions below, so callers should
    // pass one that mambaPathAvailable accepts. Unlike those functions, this one runs in the
    // caller's denormal mode.
    if (path == MambaPath::avx2) {
        convolutionAVX2(inputs, taps, bias, out, channels, kernel);
    } else {
        convolutionScalar(inputs, taps, bias, out, channels, kernel);
    }
}

// With zero positions neither the state nor the output is touched.
void mambaRecurrence(const MambaHead& head, MambaPath path) {
    // The guard needs a name: an unnamed temporary would be destroyed at the end of this statement
    // and the kernel would run in the caller's mode. A state that keeps decaying without input
    // drifts into denormal range, where arithmetic can be very slow; here it becomes zero instead.
    const FlushDenormals flush;
    if (path == MambaPath::avx2) {
        recurrenceAVX2(head);
    } else {
        recurrenceScalar(head);
    }
}

// scores needs room for positions × positions floats. The values depend on b and c alone, not on
// the input, the steps, the decays or the state.
void mambaChunkScores(const float* b, const float* c, std::int64_t rowStride, std::int64_t positions, std::int64_t stateSize,
                      float* scores, MambaPath path) {
    const FlushDenormals flush;
    if (path == MambaPath::avx2) {
        scoresAVX2(b, c, rowStride, positions, stateSize, scores);
    } else {
        scoresScalar(b, c, rowStride, positions, stateSize, scores);
    }
}

// The result counts floats, not bytes. It comes from the same layout that mambaChunk uses to
// divide the buffer, so the two cannot drift apart.
std::int64_t mambaChunkScratchSize(std::int64_t positions, std::int64_t headDimensions, std::int64_t stateSize) {
    return ChunkScratch(positions, headDimensions, stateSize).total;
}

// scores must have been filled for exactly head.positions, since that number is also its row
// length. scratch needs no clearing, as each part is written before it is read, and nothing in it
// has to survive the call. Simultaneous calls need separate scratch buffers and separate states.
void mambaChunk(const MambaHead& head, const float* scores, float* scratch, MambaPath path) {
    const FlushDenormals flush;
    if (path == MambaPath::avx2) {
        chunkAVX2(head, scores, scratch);
    } else {
        chunkScalar(head, scores, scratch);
    }
}

}  // namespace korvel::models::nemotronh::kernels
