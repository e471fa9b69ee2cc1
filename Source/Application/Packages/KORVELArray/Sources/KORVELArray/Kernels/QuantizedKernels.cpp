#include "KORVELArray/Kernels/QuantizedKernels.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

#include "KORVELArray/HalfFloat.h"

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

__attribute__((target_clones("arch=haswell", "default"))) float dot(const float* a, const float* b, int count) {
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

__attribute__((target("avx2,fma"), always_inline)) inline float horizontalSum(__m256 v) {
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quad = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(quad, _mm_movehdup_ps(quad)));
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

// R x rows against a 4-bit weight with x as int16 codes: 16 bytes widen to 16-bit lanes, the low
// and high nibbles are masked and shifted out, and madd multiplies and pairs them with x into
// 32-bit sums (at most 15 · 32767 · 2 per pair and 8 pairs per lane and group: no overflow).
template <int R>
__attribute__((target("avx2,fma"))) void matmulRows4Int16(const PackedMatrix& m, const PreparedInput& in, float* out,
                                                         std::int64_t ldOut, std::int64_t rowBegin, std::int64_t rowEnd) {
    const std::int64_t wordsPerRow = m.wordsPerRow();
    const std::int64_t groups = m.groupsPerRow();
    const int blocks = m.groupSize / 32;
    const __m256i nibble = _mm256_set1_epi16(0x0F);
    for (std::int64_t n = rowBegin; n < rowEnd; ++n) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(m.words + n * wordsPerRow);
        __m256 totals[R];
        float biasTotals[R];
        for (int r = 0; r < R; ++r) {
            totals[r] = _mm256_setzero_ps();
            biasTotals[r] = 0;
        }
        for (std::int64_t g = 0; g < groups; ++g) {
            __m256i sums[R];
            for (int r = 0; r < R; ++r) sums[r] = _mm256_setzero_si256();
            for (int b = 0; b < blocks; ++b) {
                const std::int64_t first = g * m.groupSize + b * 32;
                const __m256i wide = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + first / 2)));
                const __m256i low = _mm256_and_si256(wide, nibble);
                const __m256i high = _mm256_srli_epi16(wide, 4);
                for (int r = 0; r < R; ++r) {
                    const std::int16_t* xs = in.codes + r * m.columns + first;
                    sums[r] = _mm256_add_epi32(sums[r], _mm256_madd_epi16(low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs))));
                    sums[r] = _mm256_add_epi32(sums[r], _mm256_madd_epi16(high, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + 16))));
                }
            }
            const float scale = loadScale(m.scales, n * groups + g, m.scaleType);
            const float bias = loadScale(m.biases, n * groups + g, m.scaleType);
            for (int r = 0; r < R; ++r) {
                const __m256 factor = _mm256_set1_ps(scale * in.codeScales[r * groups + g]);
                totals[r] = _mm256_fmadd_ps(factor, _mm256_cvtepi32_ps(sums[r]), totals[r]);
                biasTotals[r] += bias * in.groupSums[r * groups + g];
            }
        }
        for (int r = 0; r < R; ++r) out[r * ldOut + n] = horizontalSum(totals[r]) + biasTotals[r];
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

bool hasAVX2Kernels() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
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
bool usesInt16Codes(const PackedMatrix& m) { return m.bits == 4 && hasAVX2Kernels(); }
}  // namespace

std::int64_t preparedInputFloats(const PackedMatrix& matrix, std::int64_t rows) {
    const std::int64_t groups = matrix.groupsPerRow();
    return rows * groups * 2 + (usesInt16Codes(matrix) ? (rows * matrix.columns + 1) / 2 : 0);
}

PreparedInput prepareInput(const PackedMatrix& m, const float* x, std::int64_t ldx, std::int64_t rows, float* scratch) {
    const std::int64_t groups = m.groupsPerRow();
    PreparedInput in;
    in.x = x;
    in.ldx = ldx;
    in.rows = rows;
    float* sums = scratch;
    float* codeScales = scratch + rows * groups;
    in.groupSums = sums;
    const bool int16Codes = usesInt16Codes(m);
    auto* codes = reinterpret_cast<std::int16_t*>(scratch + 2 * rows * groups);
    if (int16Codes) {
        in.codes = codes;
        in.codeScales = codeScales;
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t g = 0; g < groups; ++g) {
            const float* values = x + r * ldx + g * m.groupSize;
            float total = 0;
            float largest = 0;
            for (int i = 0; i < m.groupSize; ++i) {
                total += values[i];
                largest = std::max(largest, std::abs(values[i]));
            }
            sums[r * groups + g] = total;
            if (!int16Codes) continue;
            const float step = largest / 32767.0f;
            const float inverse = step > 0 ? 1.0f / step : 0.0f;
            codeScales[r * groups + g] = step;
            std::int16_t* target = codes + r * m.columns + g * m.groupSize;
            for (int block = 0; block < m.groupSize; block += 32) {
                for (int i = 0; i < 16; ++i) {
                    target[block + i] = static_cast<std::int16_t>(std::nearbyint(values[block + 2 * i] * inverse));
                    target[block + 16 + i] = static_cast<std::int16_t>(std::nearbyint(values[block + 2 * i + 1] * inverse));
                }
            }
        }
    }
    return in;
}

void matmulRows(const PackedMatrix& matrix, const PreparedInput& input, float* out, std::int64_t ldOut,
                std::int64_t rowBegin, std::int64_t rowEnd) {
    for (std::int64_t r = 0; r < input.rows; r += maxRows) {
        const std::int64_t rows = std::min<std::int64_t>(maxRows, input.rows - r);
        float* o = out + r * ldOut;
        if (usesInt16Codes(matrix)) {
            for (std::int64_t q = 0; q < rows; q += 4) {
                const PreparedInput part = rowsFrom(input, r + q, std::min<std::int64_t>(4, rows - q), matrix);
                float* oq = o + q * ldOut;
                switch (part.rows) {
                case 1: matmulRows4Int16<1>(matrix, part, oq, ldOut, rowBegin, rowEnd); break;
                case 2: matmulRows4Int16<2>(matrix, part, oq, ldOut, rowBegin, rowEnd); break;
                case 3: matmulRows4Int16<3>(matrix, part, oq, ldOut, rowBegin, rowEnd); break;
                default: matmulRows4Int16<4>(matrix, part, oq, ldOut, rowBegin, rowEnd); break;
                }
            }
            continue;
        }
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
