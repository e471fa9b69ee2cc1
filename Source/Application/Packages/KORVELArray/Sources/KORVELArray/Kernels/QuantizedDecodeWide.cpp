#include "KORVELArray/Kernels/QuantizedDecodeWide.h"

#include <algorithm>
#include <atomic>
#include <immintrin.h>

#include "KORVELArray/Kernels/CpuDispatch.h"
#include "KORVELArray/Kernels/HorizontalSum.h"

#define KORVEL_DECODE_WIDE_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl")))

namespace korvel::mx::kernels::quantized {

namespace {

std::atomic<bool> wideAllowed{true};
std::atomic<bool> shortRowsAllowed{true};

// Groups whose factors (weight scale × x code step) are worked out ahead of their codes.
constexpr int stretchGroups = 64;
// How far ahead of its current codes a row asks for its bytes: the rest of the row, then the rows
// after it. (Across all threads, 1.5 KiB read 1–5 % faster than 1 KiB, and 512 bytes 2–5 % slower.)
constexpr std::int64_t streamAhead = 1536;

// Sixteen scales (or biases) from `index` on as floats; lanes outside `mask` read nothing and
// are zero.
KORVEL_DECODE_WIDE_TARGET __attribute__((always_inline)) inline __m512 loadScales16(const void* values, std::int64_t index, ScaleType type,
                                                                                 __mmask16 mask) {
    const auto* halves = static_cast<const std::uint16_t*>(values) + index;
    switch (type) {
    case ScaleType::float32: return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(values) + index);
    case ScaleType::bfloat16:
        return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xFFFF, _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_maskz_loadu_epi16(mask, halves)), 16));
    case ScaleType::float16: return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_maskz_loadu_epi16(mask, halves));
    }
    return _mm512_setzero_ps();
}

// The sum of a vector's lanes. (GCC 12 warns that the undefined source of the unmasked
// intrinsics may be used uninitialised; their zeroing forms with every lane set are the same
// instructions, and are used throughout.)
KORVEL_DECODE_WIDE_TARGET __attribute__((always_inline)) inline float sum16(__m512 v) {
    const __m256 low = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(v), 0));
    const __m256 high = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(v), 1));
    return horizontalSum(_mm256_add_ps(low, high));
}

// 64 codes (32 bytes) against x's 32 even and 32 odd codes: the low and high nibbles widened to
// 16-bit lanes and multiplied in pairs into 16 int32 sums, lanes 0–7 from the first 32 values
// and 8–15 from the second. A pair is at most 2 · 15 · 32767, so two chunks (a group of 128) sum
// to below 2^24 and convert to float exactly.
KORVEL_DECODE_WIDE_TARGET __attribute__((always_inline)) inline __m512i chunkSum(const std::uint8_t* bytes, __m512i even, __m512i odd) {
    const __m512i wide = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)));
    const __m512i low = _mm512_and_si512(wide, _mm512_set1_epi16(0x0F));
    const __m512i high = _mm512_srli_epi16(wide, 4);
    return _mm512_add_epi32(_mm512_madd_epi16(low, even), _mm512_madd_epi16(high, odd));
}

// Sixteen 8-bit codes as floats.
KORVEL_DECODE_WIDE_TARGET __attribute__((always_inline)) inline __m512 codes16(const std::uint8_t* bytes) {
    return _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes))));
}

// Groups of `Bits`-bit codes in `streamAhead` bytes of them.
template <int Bits, int Group>
constexpr std::int64_t groupsAhead = std::max<std::int64_t>(1, streamAhead / (Group * Bits / 8));

// Weight row `n` of `Bits`-bit codes. Per stretch of groups, sixteen groups' factors and bias
// terms at a time (the last ones masked), then the codes: 4-bit ones a chunk of 64 values at a
// time against x's int16 codes; 8-bit ones a group at a time, widened to floats against x itself
// (as exact as the AVX2 kernel), each group's sum then scaled. The codes ask for their bytes
// `streamAhead` on (once per 32 or 64 bytes, as rows need not start on a cache line), and the
// scales and biases for the groups as far on: the rows of a range lie end to end, so that is one
// stream each, running on into the rows after. Without that, one thread streams at about half the
// rate.
template <int Bits, int Group>
KORVEL_DECODE_WIDE_TARGET __attribute__((always_inline)) inline void wideRow(const PackedMatrix& m, const PreparedInput& in, float* out,
                                                                             std::int64_t n) {
    const std::int64_t columns = m.columns;
    const std::int64_t groups = columns / Group;
    const std::int64_t rowBytes = columns * Bits / 8;
    const std::int64_t scaleBytes = m.scaleType == ScaleType::float32 ? 4 : 2;
    const auto* scalesAhead = static_cast<const char*>(m.scales) + (n * groups + groupsAhead<Bits, Group>) * scaleBytes;
    const auto* biasesAhead = static_cast<const char*>(m.biases) + (n * groups + groupsAhead<Bits, Group>) * scaleBytes;
    const auto* row = reinterpret_cast<const std::uint8_t*>(m.words) + n * rowBytes;
    const auto* rowAhead = reinterpret_cast<const char*>(row) + streamAhead;
    // Lanes 0–7 take the first of two factors, 8–15 the second (4-bit groups of 32).
    const __m512i pairIndex = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    alignas(64) float factors[stretchGroups];
    __m512 acc = _mm512_setzero_ps();
    __m512 bias = _mm512_setzero_ps();
    for (std::int64_t g0 = 0; g0 < groups; g0 += stretchGroups) {
        const int count = static_cast<int>(std::min<std::int64_t>(stretchGroups, groups - g0));
        for (int g = 0; g < count; g += 16) {
            const __mmask16 mask = count - g >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (count - g)) - 1u);
            // 8-bit codes meet x itself: the factor is the weight's scale.
            const __m512 steps = Bits == 8 ? _mm512_set1_ps(1.0f) : _mm512_maskz_loadu_ps(mask, in.codeScales + g0 + g);
            const __m512 sums = _mm512_maskz_loadu_ps(mask, in.groupSums + g0 + g);
            const std::int64_t at = n * groups + g0 + g;
            _mm_prefetch(scalesAhead + (g0 + g) * scaleBytes, _MM_HINT_T0);
            _mm_prefetch(biasesAhead + (g0 + g) * scaleBytes, _MM_HINT_T0);
            _mm512_store_ps(factors + g, _mm512_mul_ps(loadScales16(m.scales, at, m.scaleType, mask), steps));
            bias = _mm512_fmadd_ps(loadScales16(m.biases, at, m.scaleType, mask), sums, bias);
        }
        const std::int64_t first = g0 * Group;
        const int chunks = static_cast<int>(count * Group / 64);
        const std::int64_t firstByte = first * Bits / 8;
        const std::uint8_t* codes = row + firstByte;
        const char* ahead = rowAhead + firstByte;
        if constexpr (Bits == 8) {
            const float* x = in.x + first;
            for (int g = 0; g < count; ++g) {
                const std::uint8_t* at = codes + g * Group;
                for (int line = 0; line < Group; line += 64) _mm_prefetch(ahead + g * Group + line, _MM_HINT_T0);
                __m512 dot = _mm512_mul_ps(codes16(at), _mm512_loadu_ps(x + g * Group));
                for (int v = 16; v < Group; v += 16) dot = _mm512_fmadd_ps(codes16(at + v), _mm512_loadu_ps(x + g * Group + v), dot);
                acc = _mm512_fmadd_ps(dot, _mm512_set1_ps(factors[g]), acc);
            }
            continue;
        }
        const std::int16_t* x = in.codes + first;
        if constexpr (Group == 128) {
            for (int c = 0; c < chunks; c += 2) {
                const __m512i* xs = reinterpret_cast<const __m512i*>(x + 64 * c);
                const std::uint8_t* at = codes + 32 * c;
                _mm_prefetch(ahead + 32 * c, _MM_HINT_T0);
                const __m512i s = _mm512_add_epi32(chunkSum(at, _mm512_loadu_si512(xs), _mm512_loadu_si512(xs + 1)),
                                                   chunkSum(at + 32, _mm512_loadu_si512(xs + 2), _mm512_loadu_si512(xs + 3)));
                acc = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, s), _mm512_set1_ps(factors[c / 2]), acc);
            }
        } else {
            for (int c = 0; c < chunks; ++c) {
                const __m512i* xs = reinterpret_cast<const __m512i*>(x + 64 * c);
                _mm_prefetch(ahead + 32 * c, _MM_HINT_T0);
                __m512 factor;
                if constexpr (Group == 64) {
                    factor = _mm512_set1_ps(factors[c]);
                } else {
                    const __m128 pair = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(factors + 2 * c)));
                    factor = _mm512_maskz_permutexvar_ps(0xFFFF, pairIndex, _mm512_zextps128_ps512(pair));
                }
                const __m512i s = chunkSum(codes + 32 * c, _mm512_loadu_si512(xs), _mm512_loadu_si512(xs + 1));
                acc = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, s), factor, acc);
            }
        }
    }
    out[n] = sum16(acc) + sum16(bias);
}

template <int Bits, int Group>
KORVEL_DECODE_WIDE_TARGET void wideRows(const PackedMatrix& m, const PreparedInput& in, float* out, std::int64_t rowBegin, std::int64_t rowEnd) {
    for (std::int64_t n = rowBegin; n < rowEnd; ++n) wideRow<Bits, Group>(m, in, out, n);
}

// Lane i of the result is a[2i] + a[2i + 1] for i < 8 and b[2i − 16] + b[2i − 15] after: one
// step of a sum tree over rows of lanes that keeps the rows and the lanes of each row in order.
KORVEL_DECODE_WIDE_TARGET __attribute__((always_inline)) inline __m512i pairSums(__m512i a, __m512i b) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    return _mm512_add_epi32(_mm512_permutex2var_epi32(a, even, b), _mm512_permutex2var_epi32(a, odd, b));
}

KORVEL_DECODE_WIDE_TARGET __attribute__((always_inline)) inline __m512 pairSums(__m512 a, __m512 b) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    return _mm512_add_ps(_mm512_permutex2var_ps(a, even, b), _mm512_permutex2var_ps(a, odd, b));
}

// Rows of 64 4-bit values (one chunk, a group of 64 or two of 32), sixteen weight rows at a time:
// the per-row set-up of `wideRow` (its table of factors, the read-ahead arithmetic and two
// horizontal sums a row) costs more than such a row's 32 bytes. Each row's chunk sum is reduced
// in int32 by a sum tree to one lane per group, lanes in (row, group) order as the scales and
// biases are stored, so that the factors, bias terms and the last sums over a row's groups are
// vector operations over sixteen rows. The last block masks the rows past the end.
template <int Group>
KORVEL_DECODE_WIDE_TARGET void shortRows(const PackedMatrix& m, const PreparedInput& in, float* out, std::int64_t rowBegin, std::int64_t rowEnd) {
    constexpr int groups = 64 / Group;
    constexpr std::int64_t rowBytes = 32;
    const auto* base = reinterpret_cast<const std::uint8_t*>(m.words);
    const auto* scaleBase = static_cast<const char*>(m.scales);
    const auto* biasBase = static_cast<const char*>(m.biases);
    const std::int64_t scaleBytes = m.scaleType == ScaleType::float32 ? 4 : 2;
    const __m512i even = _mm512_loadu_si512(in.codes);
    const __m512i odd = _mm512_loadu_si512(in.codes + 32);
    // Per lane of a (row, group) vector: its group's x code step and Σx.
    const __m512i alternate = _mm512_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1);
    const __m512 steps = groups == 1 ? _mm512_set1_ps(in.codeScales[0])
                                     : _mm512_maskz_permutexvar_ps(0xFFFF, alternate, _mm512_maskz_loadu_ps(0x3, in.codeScales));
    const __m512 sums = groups == 1 ? _mm512_set1_ps(in.groupSums[0])
                                    : _mm512_maskz_permutexvar_ps(0xFFFF, alternate, _mm512_maskz_loadu_ps(0x3, in.groupSums));
    for (std::int64_t n = rowBegin; n < rowEnd; n += 16) {
        const int count = static_cast<int>(std::min<std::int64_t>(16, rowEnd - n));
        // Two blocks on: codes, then the scales and biases.
        for (int line = 0; line < 8; ++line) _mm_prefetch(reinterpret_cast<const char*>(base + (n + 32) * rowBytes + 64 * line), _MM_HINT_T0);
        _mm_prefetch(scaleBase + (n + 32) * groups * scaleBytes, _MM_HINT_T0);
        _mm_prefetch(biasBase + (n + 32) * groups * scaleBytes, _MM_HINT_T0);
        __m512i s[16];
        for (int r = 0; r < 16; ++r) s[r] = r < count ? chunkSum(base + (n + r) * rowBytes, even, odd) : _mm512_setzero_si512();
        for (int r = 0; r < 8; ++r) s[r] = pairSums(s[2 * r], s[2 * r + 1]);
        for (int r = 0; r < 4; ++r) s[r] = pairSums(s[2 * r], s[2 * r + 1]);
        for (int r = 0; r < 2; ++r) s[r] = pairSums(s[2 * r], s[2 * r + 1]);
        // s[0] and s[1]: rows n … n + 7 and n + 8 … n + 15, two lanes a row, for values 0–31 and
        // 32–63.
        const __mmask16 rows = count == 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << count) - 1u);
        __m512 result;
        if constexpr (groups == 1) {
            const __m512 dots = _mm512_maskz_cvtepi32_ps(0xFFFF, pairSums(s[0], s[1]));
            result = _mm512_fmadd_ps(dots, _mm512_mul_ps(loadScales16(m.scales, n, m.scaleType, rows), steps),
                                     _mm512_mul_ps(loadScales16(m.biases, n, m.scaleType, rows), sums));
        } else {
            __m512 halves[2];
            for (int h = 0; h < 2; ++h) {
                const int inHalf = std::clamp(count - 8 * h, 0, 8);
                const __mmask16 lanes = inHalf == 8 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (2 * inHalf)) - 1u);
                const std::int64_t at = (n + 8 * h) * 2;
                halves[h] = _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, s[h]), _mm512_mul_ps(loadScales16(m.scales, at, m.scaleType, lanes), steps),
                                            _mm512_mul_ps(loadScales16(m.biases, at, m.scaleType, lanes), sums));
            }
            result = pairSums(halves[0], halves[1]);
        }
        _mm512_mask_storeu_ps(out + n, rows, result);
    }
}

template <int Bits>
void wideRowsOfGroup(const PackedMatrix& m, const PreparedInput& in, float* out, std::int64_t rowBegin, std::int64_t rowEnd) {
    switch (m.groupSize) {
    case 32: wideRows<Bits, 32>(m, in, out, rowBegin, rowEnd); break;
    case 64: wideRows<Bits, 64>(m, in, out, rowBegin, rowEnd); break;
    default: wideRows<Bits, 128>(m, in, out, rowBegin, rowEnd); break;
    }
}

}  // namespace

bool fitsWideDecode(const PackedMatrix& m) {
    const CpuFeatures& f = cpuFeatures();
    // 4-bit codes go a chunk of 64 values at a time, 8-bit ones a group at a time.
    return ((m.bits == 4 && m.columns % 64 == 0) || m.bits == 8) && (m.groupSize == 32 || m.groupSize == 64 || m.groupSize == 128) &&
           hasAVX2FMAAndF16C() && f.avx512f && f.avx512bw && f.avx512vl;
}

bool usesWideDecode(const PackedMatrix& m) { return fitsWideDecode(m) && wideAllowed.load(std::memory_order_relaxed); }

void allowWideDecode(bool allowed) { wideAllowed.store(allowed, std::memory_order_relaxed); }

void allowShortRowDecode(bool allowed) { shortRowsAllowed.store(allowed, std::memory_order_relaxed); }

bool usesShortRowDecode(const PackedMatrix& m) {
    return m.bits == 4 && m.columns == 64 && shortRowsAllowed.load(std::memory_order_relaxed) && usesWideDecode(m);
}

void pairWideCodes(std::int16_t* codes, std::int64_t columns) {
    for (std::int64_t chunk = 0; chunk < columns; chunk += 64) {
        std::swap_ranges(codes + chunk + 16, codes + chunk + 32, codes + chunk + 32);
    }
}

void matmulRowWide(const PackedMatrix& m, const PreparedInput& in, float* out, std::int64_t rowBegin, std::int64_t rowEnd) {
    if (m.bits == 4 && m.columns == 64 && shortRowsAllowed.load(std::memory_order_relaxed)) {  // as usesShortRowDecode
        if (m.groupSize == 64) {
            shortRows<64>(m, in, out, rowBegin, rowEnd);
        } else {
            shortRows<32>(m, in, out, rowBegin, rowEnd);
        }
    } else if (m.bits == 8) {
        wideRowsOfGroup<8>(m, in, out, rowBegin, rowEnd);
    } else {
        wideRowsOfGroup<4>(m, in, out, rowBegin, rowEnd);
    }
}

}  // namespace korvel::mx::kernels::quantized
