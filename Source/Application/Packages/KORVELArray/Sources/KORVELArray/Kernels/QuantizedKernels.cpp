#include "KORVELArray/Kernels/QuantizedKernels.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/CpuDispatch.h"
#include "KORVELArray/Kernels/QuantizedDecodeWide.h"
#include "KORVELArray/Kernels/HorizontalSum.h"

namespace korvel::mx::kernels::quantized {

namespace {

// Stack room for one unpacked group; groups are at most 128 values.
constexpr int maxGroup = 128;
// x rows one pass over a weight row serves.
constexpr int maxRows = 8;

__attribute__((always_inline)) inline float loadScale(const void* values, std::int64_t index, ScaleType type) {
    switch (type) {
    case ScaleType::float32: return static_cast<const float*>(values)[index];
    case ScaleType::bfloat16:
        return __builtin_bit_cast(float, static_cast<std::uint32_t>(static_cast<const std::uint16_t*>(values)[index]) << 16);
    case ScaleType::float16: return float16ToFloat(static_cast<const std::uint16_t*>(values)[index]);
    }
    return 0;
}

void unpackGroup(const std::uint32_t* row, std::int64_t first, int count, int bits, float* out) {
    if (bits == 8) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(row) + first;
        for (int i = 0; i < count; ++i) out[i] = static_cast<float>(bytes[i]);
        return;
    }
    if (bits == 4) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(row) + first / 2;
        for (int i = 0; i < count / 2; ++i) {
            out[2 * i] = static_cast<float>(bytes[i] & 0xFu);
            out[2 * i + 1] = static_cast<float>(bytes[i] >> 4);
        }
        return;
    }
    for (int i = 0; i < count; ++i) out[i] = static_cast<float>(code(row, first + i, bits));
}

__attribute__((always_inline)) inline float dotBody(const float* a, const float* b, int count) {
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int lane = 0; lane < 8; ++lane) lanes[lane] += a[i + lane] * b[i + lane];
    }
    float total = 0;
    for (; i < count; ++i) total += a[i] * b[i];
    for (const float lane : lanes) total += lane;
    return total;
}

KORVEL_AVX2_DISPATCHED(float, dot, (const float* a, const float* b, int count), (a, b, count))

// Any width: a group of codes unpacked to floats on the stack, then dotted with each x row.
void matmulRowsGeneric(const PackedMatrix& m, const float* x, std::int64_t ldx, std::int64_t xRows,
                       const float* groupSums, float* out, std::int64_t ldOut, std::int64_t rowBegin, std::int64_t rowEnd) {
    const std::int64_t wordsPerRow = m.wordsPerRow();
    const std::int64_t groups = m.groupsPerRow();
    float codes[maxGroup];
    float totals[maxRows];
    for (std::int64_t n = rowBegin; n < rowEnd; ++n) {
        const std::uint32_t* row = m.words + n * wordsPerRow;
        for (std::int64_t r = 0; r < xRows; ++r) totals[r] = 0;
        for (std::int64_t g = 0; g < groups; ++g) {
            const std::int64_t first = g * m.groupSize;
            unpackGroup(row, first, m.groupSize, m.bits, codes);
            const float scale = loadScale(m.scales, n * groups + g, m.scaleType);
            const float bias = loadScale(m.biases, n * groups + g, m.scaleType);
            for (std::int64_t r = 0; r < xRows; ++r) {
                totals[r] += scale * dot(codes, x + r * ldx + first, m.groupSize) + bias * groupSums[r * groups + g];
            }
        }
        for (std::int64_t r = 0; r < xRows; ++r) out[r * ldOut + n] = totals[r];
    }
}

// Eight 8-bit codes as floats.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 codes8(const std::uint32_t* words) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words));
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// R x rows against rows of an 8-bit weight. Codes are widened in registers, multiplied into
// two accumulators per x row (so consecutive FMAs do not wait on each other) and scaled once per
// group; the bias enters through the group sums.
template <int Bits, int R>
__attribute__((target("avx2,fma"))) void matmulRowsAVX2(const PackedMatrix& m, const float* x, std::int64_t ldx,
                                                       const float* groupSums, float* out, std::int64_t ldOut,
                                                       std::int64_t rowBegin, std::int64_t rowEnd) {
    constexpr int valuesPerWord = 32 / Bits;
    const std::int64_t wordsPerRow = m.wordsPerRow();
    const std::int64_t groups = m.groupsPerRow();
    const int wordsPerGroup = m.groupSize / valuesPerWord;
    const int wordStep = 8 / valuesPerWord;  // words per 8 values
    for (std::int64_t n = rowBegin; n < rowEnd; ++n) {
        const std::uint32_t* row = m.words + n * wordsPerRow;
        __m256 totals[R];
        float biasTotals[R];
        for (int r = 0; r < R; ++r) {
            totals[r] = _mm256_setzero_ps();
            biasTotals[r] = 0;
        }
        for (std::int64_t g = 0; g < groups; ++g) {
            const std::uint32_t* words = row + g * wordsPerGroup;
            const float* xs = x + g * m.groupSize;
            __m256 even[R];
            __m256 odd[R];
            for (int r = 0; r < R; ++r) {
                even[r] = _mm256_setzero_ps();
                odd[r] = _mm256_setzero_ps();
            }
            for (int j = 0; j < wordsPerGroup; j += 2 * wordStep) {
                const __m256 q0 = codes8(words + j);
                const __m256 q1 = codes8(words + j + 2);
                const std::int64_t at = static_cast<std::int64_t>(j) * valuesPerWord;
                for (int r = 0; r < R; ++r) {
                    even[r] = _mm256_fmadd_ps(q0, _mm256_loadu_ps(xs + r * ldx + at), even[r]);
                    odd[r] = _mm256_fmadd_ps(q1, _mm256_loadu_ps(xs + r * ldx + at + 8), odd[r]);
                }
            }
            const float scale = loadScale(m.scales, n * groups + g, m.scaleType);
            const float bias = loadScale(m.biases, n * groups + g, m.scaleType);
            const __m256 scales = _mm256_set1_ps(scale);
            for (int r = 0; r < R; ++r) {
                totals[r] = _mm256_fmadd_ps(scales, _mm256_add_ps(even[r], odd[r]), totals[r]);
                biasTotals[r] += bias * groupSums[r * groups + g];
            }
        }
        for (int r = 0; r < R; ++r) out[r * ldOut + n] = horizontalSum(totals[r]) + biasTotals[r];
    }
}

template <int Bits>
void matmulRowsAVX2Chunked(const PackedMatrix& m, const float* x, std::int64_t ldx, std::int64_t xRows,
                           const float* groupSums, float* out, std::int64_t ldOut, std::int64_t rowBegin, std::int64_t rowEnd) {
    const std::int64_t groups = m.groupsPerRow();
    for (std::int64_t r = 0; r < xRows; r += 4) {
        const float* xr = x + r * ldx;
        const float* sums = groupSums + r * groups;
        float* o = out + r * ldOut;
        switch (std::min<std::int64_t>(4, xRows - r)) {
        case 1: matmulRowsAVX2<Bits, 1>(m, xr, ldx, sums, o, ldOut, rowBegin, rowEnd); break;
        case 2: matmulRowsAVX2<Bits, 2>(m, xr, ldx, sums, o, ldOut, rowBegin, rowEnd); break;
        case 3: matmulRowsAVX2<Bits, 3>(m, xr, ldx, sums, o, ldOut, rowBegin, rowEnd); break;
        default: matmulRowsAVX2<Bits, 4>(m, xr, ldx, sums, o, ldOut, rowBegin, rowEnd); break;
        }
    }
}

// Eight scales (or biases) from `index` on, as floats.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 loadScales8(const void* values, std::int64_t index, ScaleType type) {
    const auto* halves = reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(values) + index);
    switch (type) {
    case ScaleType::float32: return _mm256_loadu_ps(static_cast<const float*>(values) + index);
    case ScaleType::bfloat16: return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(halves)), 16));
    case ScaleType::float16: return _mm256_cvtph_ps(_mm_loadu_si128(halves));
    }
    return _mm256_setzero_ps();
}

// Groups whose float factors the 4-bit kernel works out ahead of their codes, per weight row.
constexpr int factorGroups = 64;
// How far ahead of its codes (in bytes, across rows) the one-row 4-bit kernel asks for the weight:
// the hardware prefetcher alone leaves one thread well short of the memory's read rate.
constexpr int prefetchDistance = 4096;

// One group of a 4-bit weight row against R rows of int16 x codes: 16 bytes at a time widen to
// 16-bit lanes, the low and high nibbles are masked and shifted out, and madd multiplies and pairs
// them with x into 32-bit sums (at most 15 · 32767 · 2 per pair and 8 pairs per lane and group of
// 128: no overflow, and below 2^24, so the conversion to float is exact). The group's sum then
// enters the row's float accumulator `acc[r]` with its factor (weight scale × x code step).
template <int R, int Group>
__attribute__((target("avx2,fma"), always_inline)) inline void accumulateGroup(const std::uint8_t* bytes, const std::int16_t* codes,
                                                                               std::int64_t ldCodes, const float* factors, __m256* acc) {
    const __m256i nibble = _mm256_set1_epi16(0x0F);
    __m256i sums[R];
    for (int b = 0; b < Group / 32; ++b) {
        const __m256i wide = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + b * 16)));
        const __m256i low = _mm256_and_si256(wide, nibble);
        const __m256i high = _mm256_srli_epi16(wide, 4);
        for (int r = 0; r < R; ++r) {
            const std::int16_t* x = codes + r * ldCodes + b * 32;
            const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))),
                                               _mm256_madd_epi16(high, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16))));
            sums[r] = b == 0 ? s : _mm256_add_epi32(sums[r], s);
        }
    }
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(factors + r * factorGroups), _mm256_cvtepi32_ps(sums[r]), acc[r]);
    }
}

// R x rows against rows of a 4-bit weight, x as int16 codes. Per stretch of `factorGroups`
// groups, the weight's scales are converted eight at a time and multiplied by x's code steps into
// a table of factors, and the bias term (Σ bias · Σx) is summed eight groups at a time, so the
// loop over codes does integer work and one FMA per group. One x row keeps two accumulators so
// that consecutive groups do not wait on each other's FMA; more rows interleave on their own.
// Prefetching reads ahead past the matrix's end, which is harmless: prefetches do not fault.
template <int R, int Group>
__attribute__((target("avx2,fma,f16c"))) void matmulRows4Int16(const PackedMatrix& m, const PreparedInput& in, float* out,
                                                              std::int64_t ldOut, std::int64_t rowBegin, std::int64_t rowEnd) {
    constexpr int A = R == 1 ? 2 : 1;
    constexpr int groupBytes = Group / 2;
    const std::int64_t columns = m.columns;
    const std::int64_t groups = columns / Group;
    alignas(32) float factors[R * factorGroups];
    for (std::int64_t n = rowBegin; n < rowEnd; ++n) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(m.words) + n * (columns / 2);
        __m256 acc[A][R];
        float biasTotals[R];
        for (int r = 0; r < R; ++r) {
            for (int a = 0; a < A; ++a) acc[a][r] = _mm256_setzero_ps();
            biasTotals[r] = 0;
        }
        for (std::int64_t g0 = 0; g0 < groups; g0 += factorGroups) {
            const int count = static_cast<int>(std::min<std::int64_t>(factorGroups, groups - g0));
            const std::int64_t first = n * groups + g0;
            __m256 bias[R];
            for (int r = 0; r < R; ++r) bias[r] = _mm256_setzero_ps();
            int g = 0;
            for (; g + 8 <= count; g += 8) {
                const __m256 scales = loadScales8(m.scales, first + g, m.scaleType);
                const __m256 biases = loadScales8(m.biases, first + g, m.scaleType);
                for (int r = 0; r < R; ++r) {
                    const std::int64_t at = r * groups + g0 + g;
                    _mm256_store_ps(factors + r * factorGroups + g, _mm256_mul_ps(scales, _mm256_loadu_ps(in.codeScales + at)));
                    bias[r] = _mm256_fmadd_ps(biases, _mm256_loadu_ps(in.groupSums + at), bias[r]);
                }
            }
            for (int r = 0; r < R; ++r) biasTotals[r] += horizontalSum(bias[r]);
            for (; g < count; ++g) {
                const float scale = loadScale(m.scales, first + g, m.scaleType);
                const float biasValue = loadScale(m.biases, first + g, m.scaleType);
                for (int r = 0; r < R; ++r) {
                    factors[r * factorGroups + g] = scale * in.codeScales[r * groups + g0 + g];
                    biasTotals[r] += biasValue * in.groupSums[r * groups + g0 + g];
                }
            }
            const std::uint8_t* bytes = row + g0 * groupBytes;
            const std::int16_t* codes = in.codes + g0 * Group;
            int gi = 0;
            if constexpr (A == 2) {
                for (; gi + 2 <= count; gi += 2) {
                    for (int offset = 0; offset < 2 * groupBytes; offset += 64) {
                        _mm_prefetch(reinterpret_cast<const char*>(bytes + gi * groupBytes + offset + prefetchDistance), _MM_HINT_T0);
                    }
                    accumulateGroup<R, Group>(bytes + gi * groupBytes, codes + gi * Group, columns, factors + gi, acc[0]);
                    accumulateGroup<R, Group>(bytes + (gi + 1) * groupBytes, codes + (gi + 1) * Group, columns, factors + gi + 1, acc[1]);
                }
            }
            for (; gi < count; ++gi) accumulateGroup<R, Group>(bytes + gi * groupBytes, codes + gi * Group, columns, factors + gi, acc[0]);
        }
        for (int r = 0; r < R; ++r) {
            __m256 total = acc[0][r];
            if constexpr (A == 2) total = _mm256_add_ps(total, acc[1][r]);
            out[r * ldOut + n] = horizontalSum(total) + biasTotals[r];
        }
    }
}

template <int Group>
void matmulRows4Int16Rows(const PackedMatrix& m, const PreparedInput& in, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                          std::int64_t rowEnd) {
    switch (in.rows) {
    case 1: matmulRows4Int16<1, Group>(m, in, out, ldOut, rowBegin, rowEnd); break;
    case 2: matmulRows4Int16<2, Group>(m, in, out, ldOut, rowBegin, rowEnd); break;
    default: matmulRows4Int16<3, Group>(m, in, out, ldOut, rowBegin, rowEnd); break;
    }
}

// One x row as int16 codes for the 4-bit kernel, with each group's sum and code step. Groups are
// a multiple of 32 values.
__attribute__((target("avx2,fma"))) void prepareCodes(const float* x, std::int64_t columns, int groupSize, float* sums,
                                                      float* steps, std::int16_t* codes) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    // Per 128-bit lane: the even int16 values to the low half, the odd ones to the high half.
    const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                           0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (std::int64_t g = 0; g < columns / groupSize; ++g) {
        const float* values = x + g * groupSize;
        __m256 total = _mm256_setzero_ps();
        __m256 largest = _mm256_setzero_ps();
        for (int i = 0; i < groupSize; i += 8) {
            const __m256 v = _mm256_loadu_ps(values + i);
            total = _mm256_add_ps(total, v);
            // A NaN in x leaves the largest magnitude as it was.
            largest = _mm256_max_ps(_mm256_and_ps(v, magnitude), largest);
        }
        __m128 top = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
        top = _mm_max_ps(top, _mm_movehl_ps(top, top));
        top = _mm_max_ss(top, _mm_movehdup_ps(top));
        sums[g] = horizontalSum(total);
        const float step = _mm_cvtss_f32(top) / 32767.0f;
        steps[g] = step;
        // |x| · inverse stays within 32767 after rounding; packing saturates in any case.
        const __m256 inverse = _mm256_set1_ps(step > 0 ? 1.0f / step : 0.0f);
        for (int block = 0; block < groupSize; block += 32) {
            __m256i q[4];
            for (int i = 0; i < 4; ++i) q[i] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(values + block + 8 * i), inverse));
            // Codes 0…15 and 16…31 in order, each then as its eight even and eight odd codes.
            const __m256i low = _mm256_permute4x64_epi64(
                _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi32(q[0], q[1]), 0xD8), split), 0xD8);
            const __m256i high = _mm256_permute4x64_epi64(
                _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi32(q[2], q[3]), 0xD8), split), 0xD8);
            auto* target = reinterpret_cast<__m256i*>(codes + g * groupSize + block);
            _mm256_storeu_si256(target, _mm256_permute2x128_si256(low, high, 0x20));
            _mm256_storeu_si256(target + 1, _mm256_permute2x128_si256(low, high, 0x31));
        }
    }
}

PreparedInput rowsFrom(const PreparedInput& in, std::int64_t first, std::int64_t count, const PackedMatrix& m) {
    PreparedInput part = in;
    part.x = in.x + first * in.ldx;
    part.rows = count;
    part.groupSums = in.groupSums + first * m.groupsPerRow();
    if (in.codes != nullptr) {
        part.codes = in.codes + first * m.columns;
        part.codeScales = in.codeScales + first * m.groupsPerRow();
    }
    return part;
}

}  // namespace

bool hasAVX2Kernels() { return hasAVX2FMAAndF16C(); }

int productThreads(std::int64_t bytes, int available) {
    const std::int64_t wanted = (std::max<std::int64_t>(bytes, 1) + bytesPerThread - 1) / bytesPerThread;
    return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, std::max(available, 1)));
}

void dequantizeRow(const PackedMatrix& matrix, std::int64_t row, float* out) {
    const std::uint32_t* words = matrix.words + row * matrix.wordsPerRow();
    const std::int64_t groups = matrix.groupsPerRow();
    for (std::int64_t g = 0; g < groups; ++g) {
        float* values = out + g * matrix.groupSize;
        unpackGroup(words, g * matrix.groupSize, matrix.groupSize, matrix.bits, values);
        const float scale = loadScale(matrix.scales, row * groups + g, matrix.scaleType);
        const float bias = loadScale(matrix.biases, row * groups + g, matrix.scaleType);
        for (int i = 0; i < matrix.groupSize; ++i) values[i] = scale * values[i] + bias;
    }
}

namespace {
bool usesInt16Codes(const PackedMatrix& m) {
    return m.bits == 4 && (m.groupSize == 32 || m.groupSize == 64 || m.groupSize == 128) && hasAVX2Kernels();
}
}  // namespace

std::int64_t preparedInputFloats(const PackedMatrix& matrix, std::int64_t rows) {
    const std::int64_t groups = matrix.groupsPerRow();
    return rows * groups * 2 + (usesInt16Codes(matrix) ? (rows * matrix.columns + 1) / 2 : 0);
}

PreparedInput layOutInput(const PackedMatrix& m, const float* x, std::int64_t ldx, std::int64_t rows, float* scratch) {
    const std::int64_t groups = m.groupsPerRow();
    PreparedInput in;
    in.x = x;
    in.ldx = ldx;
    in.rows = rows;
    in.groupSums = scratch;
    if (usesInt16Codes(m)) {
        in.codes = reinterpret_cast<std::int16_t*>(scratch + 2 * rows * groups);
        in.codeScales = scratch + rows * groups;
    }
    in.wideCodes = rows == 1 && usesWideDecode(m);
    return in;
}

void prepareInputGroups(const PackedMatrix& m, const PreparedInput& in, std::int64_t row, std::int64_t groupBegin, std::int64_t groupEnd) {
    const std::int64_t groups = m.groupsPerRow();
    const std::int64_t first = groupBegin * m.groupSize;
    const float* x = in.x + row * in.ldx + first;
    // The layout's own scratch, written only here.
    auto* sums = const_cast<float*>(in.groupSums) + row * groups + groupBegin;
    if (in.codes != nullptr) {
        auto* codes = const_cast<std::int16_t*>(in.codes) + row * m.columns + first;
        const std::int64_t count = (groupEnd - groupBegin) * m.groupSize;
        prepareCodes(x, count, m.groupSize, sums, const_cast<float*>(in.codeScales) + row * groups + groupBegin, codes);
        if (in.wideCodes) pairWideCodes(codes, count);
        return;
    }
    for (std::int64_t g = 0; g < groupEnd - groupBegin; ++g) {
        const float* values = x + g * m.groupSize;
        float total = 0;
        for (int i = 0; i < m.groupSize; ++i) total += values[i];
        sums[g] = total;
    }
}

PreparedInput prepareInput(const PackedMatrix& m, const float* x, std::int64_t ldx, std::int64_t rows, float* scratch) {
    const PreparedInput in = layOutInput(m, x, ldx, rows, scratch);
    for (std::int64_t r = 0; r < rows; ++r) prepareInputGroups(m, in, r, 0, m.groupsPerRow());
    return in;
}

void matmulRows(const PackedMatrix& matrix, const PreparedInput& input, float* out, std::int64_t ldOut,
                std::int64_t rowBegin, std::int64_t rowEnd) {
    if (input.wideCodes) {
        matmulRowWide(matrix, input, out, rowBegin, rowEnd);
        return;
    }
    if (usesInt16Codes(matrix)) {
        // Up to three x rows share one pass over the weight (with four, registers spill and two
        // passes of two are faster). With more x rows, weight rows go in blocks of 16, small
        // enough to stay in L2 for the later passes, so each is read from memory once.
        const std::int64_t block = input.rows <= 3 ? std::max<std::int64_t>(1, rowEnd - rowBegin) : 16;
        for (std::int64_t first = rowBegin; first < rowEnd; first += block) {
            const std::int64_t last = std::min(rowEnd, first + block);
            for (std::int64_t r = 0; r < input.rows;) {
                const std::int64_t remaining = input.rows - r;
                const std::int64_t count = remaining == 4 ? 2 : std::min<std::int64_t>(3, remaining);
                const PreparedInput part = rowsFrom(input, r, count, matrix);
                float* o = out + r * ldOut;
                switch (matrix.groupSize) {
                case 32: matmulRows4Int16Rows<32>(matrix, part, o, ldOut, first, last); break;
                case 64: matmulRows4Int16Rows<64>(matrix, part, o, ldOut, first, last); break;
                default: matmulRows4Int16Rows<128>(matrix, part, o, ldOut, first, last); break;
                }
                r += count;
            }
        }
        return;
    }
    for (std::int64_t r = 0; r < input.rows; r += maxRows) {
        const std::int64_t rows = std::min<std::int64_t>(maxRows, input.rows - r);
        float* o = out + r * ldOut;
        const PreparedInput part = rowsFrom(input, r, rows, matrix);
        if (hasAVX2Kernels() && matrix.bits == 8) {
            matmulRowsAVX2Chunked<8>(matrix, part.x, part.ldx, rows, part.groupSums, o, ldOut, rowBegin, rowEnd);
        } else {
            matmulRowsGeneric(matrix, part.x, part.ldx, rows, part.groupSums, o, ldOut, rowBegin, rowEnd);
        }
    }
}

namespace reference {

void matmulRows(const PackedMatrix& m, const float* x, std::int64_t ldx, std::int64_t xRows, float* out,
                std::int64_t ldOut, std::int64_t rowBegin, std::int64_t rowEnd) {
    const std::int64_t wordsPerRow = m.wordsPerRow();
    const std::int64_t groups = m.groupsPerRow();
    for (std::int64_t r = 0; r < xRows; ++r) {
        for (std::int64_t n = rowBegin; n < rowEnd; ++n) {
            double total = 0;
            for (std::int64_t k = 0; k < m.columns; ++k) {
                const std::int64_t g = n * groups + k / m.groupSize;
                const double value = static_cast<double>(loadScale(m.scales, g, m.scaleType)) *
                                         code(m.words + n * wordsPerRow, k, m.bits) +
                                     loadScale(m.biases, g, m.scaleType);
                total += value * x[r * ldx + k];
            }
            out[r * ldOut + n] = static_cast<float>(total);
        }
    }
}

}  // namespace reference

}  // namespace korvel::mx::kernels::quantized
