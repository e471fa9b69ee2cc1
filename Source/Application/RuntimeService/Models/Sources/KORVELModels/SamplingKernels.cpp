/*
 * Scans a row of floats for the sampler: its maximum, per-block maxima, shifted and scaled copies,
 * sums, and the positions or block sums that pass a cut. Each public function asks the CPU check
 * on every call and forwards to an AVX2 or a scalar twin. The AVX2 twins work through whole
 * vectors or whole blocks and hand the remainder to the scalar twin, so a change to one must be
 * made in both. Apart from a constant table of lane orders nothing is shared between calls, and
 * callers own all the buffers.
 */
#include "KORVELModels/SamplingKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::models::kernels {

namespace {

// The identity of max: an empty row, or one of nothing but NaN, answers this value.
constexpr float lowest = -std::numeric_limits<float>::infinity();

RowMaximum rowMaximumScalar(const float* x, std::int64_t count) {
    RowMaximum result{lowest, false};
    for (std::int64_t i = 0; i < count; ++i) {
        // A comparison with NaN is false, so a NaN leaves the running maximum as it was; only the
        // x != x test on the next statement notices it.
        result.value = x[i] > result.value ? x[i] : result.value;
        result.sawNaN |= x[i] != x[i];
    }
    return result;
}

__attribute__((target("avx2,fma"))) RowMaximum rowMaximumAVX2(const float* x, std::int64_t count) {
    // max_ps answers its second operand when the first is NaN, so NaN never becomes the
    // maximum; unordered comparisons collect them on the side.
    __m256 maximum = _mm256_set1_ps(lowest);
    __m256 nan = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 value = _mm256_loadu_ps(x + i);
        maximum = _mm256_max_ps(value, maximum);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(value, value, _CMP_UNORD_Q));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, maximum);
    // The scalar pass covers the last 0 to 7 values and supplies the starting result. The eight
    // lane maxima are then folded in; they are never NaN, so plain comparisons suffice.
    RowMaximum result = rowMaximumScalar(x + i, count - i);
    for (const float lane : lanes) result.value = lane > result.value ? lane : result.value;
    // movemask gathers the sign bit of each lane, and a lane that ever compared unordered has all
    // its bits set, so one NaN anywhere in the vector part makes this nonzero.
    result.sawNaN |= _mm256_movemask_ps(nan) != 0;
    return result;
}

void blockMaximaScalar(const float* x, std::int64_t block, float* out, std::int64_t count) {
    for (std::int64_t begin = 0; begin < count; begin += block) {
        // Only the value is kept; the NaN flag is dropped, so a caller that cares has to have
        // checked the row beforehand.
        out[begin / block] = rowMaximumScalar(x + begin, std::min(block, count - begin)).value;
    }
}

__attribute__((target("avx2,fma"))) void blockMaximaAVX2(const float* x, std::int64_t block, float* out, std::int64_t count) {
    std::int64_t begin = 0;
    for (; begin + block <= count; begin += block) {
        // Starting from the first eight values instead of −∞ requires a block of at least 8. The
        // inner loop also steps by 8 without a tail, so a block of 12 would read four values of
        // its neighbour, or run past the row in the last block.
        __m256 maximum = _mm256_loadu_ps(x + begin);
        for (std::int64_t i = begin + 8; i < begin + block; i += 8) maximum = _mm256_max_ps(_mm256_loadu_ps(x + i), maximum);
        // Folds eight lanes to four, then two, then one: the upper half onto the lower, lanes 2
        // and 3 onto 0 and 1, and lane 1 onto 0.
        const __m128 half = _mm_max_ps(_mm256_castps256_ps128(maximum), _mm256_extractf128_ps(maximum, 1));
        const __m128 quarter = _mm_max_ps(half, _mm_movehl_ps(half, half));
        out[begin / block] = _mm_cvtss_f32(_mm_max_ss(quarter, _mm_shuffle_ps(quarter, quarter, 1)));
    }
    // begin is a multiple of block here, so the division gives the next free slot: 20 values in
    // blocks of 8 leave begin at 16, and out[2] gets the maximum of the last four.
    if (begin < count) out[begin / block] = rowMaximumScalar(x + begin, count - begin).value;
}

void subtractScalar(const float* x, float shift, float* out, std::int64_t count) {
    // With a finite shift, −∞ stays −∞. A shift of −∞ would turn such entries into NaN.
    for (std::int64_t i = 0; i < count; ++i) out[i] = x[i] - shift;
}

__attribute__((target("avx2,fma"))) void subtractAVX2(const float* x, float shift, float* out, std::int64_t count) {
    const __m256 by = _mm256_set1_ps(shift);
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, _mm256_sub_ps(_mm256_loadu_ps(x + i), by));
    subtractScalar(x + i, shift, out + i, count - i);
}

void subtractAndDivideScalar(const float* x, float shift, float divisor, float* out, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = (x[i] - shift) / divisor;
}

__attribute__((target("avx2,fma"))) void subtractAndDivideAVX2(const float* x, float shift, float divisor, float* out,
                                                               std::int64_t count) {
    const __m256 by = _mm256_set1_ps(shift);
    const __m256 over = _mm256_set1_ps(divisor);
    std::int64_t i = 0;
    // A true division rounds exactly as the scalar tail does. Multiplying by a reciprocal would
    // round twice, and equal logits could then get different results depending on whether they
    // fall in the vector part or the tail.
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), by), over));
    subtractAndDivideScalar(x + i, shift, divisor, out + i, count - i);
}

// Blocks of 1024 are summed in float lanes, the blocks in double.
constexpr std::int64_t sumBlock = 1024;

double rowSumScalar(const float* x, std::int64_t count) {
    double total = 0;
    for (std::int64_t begin = 0; begin < count; begin += sumBlock) {
        // The last block takes whatever is left: 2500 values are summed as 1024, 1024 and 452.
        // Restarting the float total for each block limits how much rounding error it can gather.
        const std::int64_t end = count - begin < sumBlock ? count : begin + sumBlock;
        float block = 0;
        for (std::int64_t i = begin; i < end; ++i) block += x[i];
        total += block;
    }
    return total;
}

// Two accumulators of eight lanes mean that each float lane adds up only 64 values per block. The
// additions are grouped differently from the scalar twin, so the two can differ in the last bits
// of the total.
__attribute__((target("avx2,fma"))) double rowSumAVX2(const float* x, std::int64_t count) {
    double total = 0;
    std::int64_t i = 0;
    for (; i + sumBlock <= count; i += sumBlock) {
        __m256 a = _mm256_setzero_ps();
        __m256 b = _mm256_setzero_ps();
        // Steps by 16 with no tail, so sumBlock must remain a multiple of 16.
        for (std::int64_t j = i; j < i + sumBlock; j += 16) {
            a = _mm256_add_ps(a, _mm256_loadu_ps(x + j));
            b = _mm256_add_ps(b, _mm256_loadu_ps(x + j + 8));
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, _mm256_add_ps(a, b));
        for (const float lane : lanes) total += lane;
    }
    // Fewer than 1024 values remain, which the scalar twin sums as a single block. A row shorter
    // than that is summed by it entirely.
    return total + rowSumScalar(x + i, count - i);
}

// `first` is the row position of x[0], so that a tail passed as x + i still reports positions in
// the whole row. Positions are written as int32, which bounds the length of a row. A NaN fails the
// comparison and is never written.
std::int64_t positionsAtLeastScalar(const float* x, float threshold, std::int32_t* out, std::int64_t count,
                                    std::int64_t first = 0) {
    std::int64_t written = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        if (x[i] >= threshold) out[written++] = static_cast<std::int32_t>(first + i);
    }
    return written;
}

// For each 8-bit mask, the lanes whose bit is set, in order, then zeros: the permutation that
// packs the chosen lanes of a vector to its front.
struct PackingTable {
    // A row of eight int32 is 32 bytes, so aligning the array aligns every row, as the aligned
    // loads in the kernels need. Mask 0b00100110 has the row 1, 2, 5, 0, 0, 0, 0, 0.
    alignas(32) std::int32_t lanes[256][8];
    PackingTable() {
        for (int mask = 0; mask < 256; ++mask) {
            int next = 0;
            for (int lane = 0; lane < 8; ++lane) {
                if ((mask >> lane) & 1) lanes[mask][next++] = lane;
            }
            while (next < 8) lanes[mask][next++] = 0;
        }
    }
};
// Filled once by its constructor and constant afterwards, so concurrent calls can read it without
// locking. It takes 8 KiB.
const PackingTable packingTable;

__attribute__((target("avx2,fma"))) std::int64_t positionsAtLeastAVX2(const float* x, float threshold, std::int32_t* out,
                                                                      std::int64_t count) {
    // Each block of eight stores all eight packed lanes and advances by the chosen ones. The
    // store stays inside `out`: fewer positions than examined were written, so it ends by i + 8.
    const __m256 bound = _mm256_set1_ps(threshold);
    const __m256i step = _mm256_set1_epi32(8);
    __m256i positions = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::int64_t written = 0;
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // Bit k of the mask is set when x[i + k] reaches the threshold. The ordered comparison is
        // false for NaN, as in the scalar twin.
        const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), bound, _CMP_GE_OQ)));
        if (mask != 0) {
            const __m256i packed =
                _mm256_permutevar8x32_epi32(positions, _mm256_load_si256(reinterpret_cast<const __m256i*>(packingTable.lanes[mask])));
            // The lanes beyond the chosen ones are filler: later stores overwrite them or they lie
            // past the returned count, so entries of `out` from that count on are meaningless. At
            // i = 8 with mask 0b00000101, positions 8 and 10 are stored first and `written` grows
            // by 2.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), packed);
            written += __builtin_popcount(mask);
        }
        positions = _mm256_add_epi32(positions, step);
    }
    return written + positionsAtLeastScalar(x + i, threshold, out + written, count - i, i);
}

// The range is half-open, so adjoining ranges never report a position twice. For weights 0.5, 1,
// 0.5, 0.5 and a cut of weight 0.5 with lastTied 2, positions 0, 1 and 2 are kept and 3 is not.
std::int64_t positionsInRangeKeptScalar(const float* x, float low, float high, const float* weight, RankCut cut, std::int32_t* out,
                                        std::int64_t count, std::int64_t first = 0) {
    std::int64_t written = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto position = static_cast<std::int32_t>(first + i);
        const bool kept = weight[i] > cut.weight || (weight[i] == cut.weight && position <= cut.lastTied);
        if (x[i] >= low && x[i] < high && kept) out[written++] = position;
    }
    return written;
}

__attribute__((target("avx2,fma"))) std::int64_t positionsInRangeKeptAVX2(const float* x, float low, float high, const float* weight,
                                                                          RankCut cut, std::int32_t* out, std::int64_t count) {
    // Packed like positionsAtLeastAVX2.
    const __m256 lowBound = _mm256_set1_ps(low);
    const __m256 highBound = _mm256_set1_ps(high);
    const __m256 cutWeight = _mm256_set1_ps(cut.weight);
    const __m256i lastTied = _mm256_set1_epi32(cut.lastTied);
    const __m256i step = _mm256_set1_epi32(8);
    __m256i positions = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::int64_t written = 0;
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 value = _mm256_loadu_ps(x + i);
        const __m256 w = _mm256_loadu_ps(weight + i);
        const __m256 inRange = _mm256_and_ps(_mm256_cmp_ps(value, lowBound, _CMP_GE_OQ), _mm256_cmp_ps(value, highBound, _CMP_LT_OQ));
        // AVX2 has no "less or equal" for integers, so this marks the positions after lastTied,
        // and andnot then removes them from the equal weights. The comparison is signed, so a
        // lastTied of −1 rejects every tie.
        const __m256 beyondTied = _mm256_castsi256_ps(_mm256_cmpgt_epi32(positions, lastTied));
        const __m256 tied = _mm256_andnot_ps(beyondTied, _mm256_cmp_ps(w, cutWeight, _CMP_EQ_OQ));
        const __m256 kept = _mm256_or_ps(_mm256_cmp_ps(w, cutWeight, _CMP_GT_OQ), tied);
        const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_and_ps(inRange, kept)));
        if (mask != 0) {
            const __m256i packed =
                _mm256_permutevar8x32_epi32(positions, _mm256_load_si256(reinterpret_cast<const __m256i*>(packingTable.lanes[mask])));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), packed);
            written += __builtin_popcount(mask);
        }
        positions = _mm256_add_epi32(positions, step);
    }
    // The cut is passed on unchanged because `first` makes the scalar twin compare positions of
    // the whole row.
    return written + positionsInRangeKeptScalar(x + i, low, high, weight + i, cut, out + written, count - i, i);
}

void keptBlockSumsScalar(const float* x, const float* weight, RankCut cut, std::int64_t block, double* sums, std::int64_t count) {
    for (std::int64_t begin = 0; begin < count; begin += block) {
        const std::int64_t end = std::min(count, begin + block);
        double sum = 0;
        for (std::int64_t i = begin; i < end; ++i) {
            // Here i counts from the start of the pointers given, so lastTied must be relative to
            // that same start.
            if (weight[i] > cut.weight || (weight[i] == cut.weight && i <= cut.lastTied)) sum += x[i];
        }
        sums[begin / block] = sum;
    }
}

__attribute__((target("avx2,fma"))) void keptBlockSumsAVX2(const float* x, const float* weight, RankCut cut, std::int64_t block,
                                                           double* sums, std::int64_t count) {
    const __m256 cutWeight = _mm256_set1_ps(cut.weight);
    const __m256i lastTied = _mm256_set1_epi32(cut.lastTied);
    const __m256i step = _mm256_set1_epi32(8);
    std::int64_t begin = 0;
    for (; begin + block <= count; begin += block) {
        // Positions count from the start of the row, not of the block, to be comparable with
        // lastTied.
        __m256i positions = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<std::int32_t>(begin)));
        __m256d low = _mm256_setzero_pd();
        __m256d high = _mm256_setzero_pd();
        for (std::int64_t i = begin; i < begin + block; i += 8) {
            const __m256 w = _mm256_loadu_ps(weight + i);
            const __m256 beyondTied = _mm256_castsi256_ps(_mm256_cmpgt_epi32(positions, lastTied));
            const __m256 tied = _mm256_andnot_ps(beyondTied, _mm256_cmp_ps(w, cutWeight, _CMP_EQ_OQ));
            const __m256 kept = _mm256_or_ps(_mm256_cmp_ps(w, cutWeight, _CMP_GT_OQ), tied);
            // The mask is all ones or all zeros per lane, so a dropped value becomes +0 whatever
            // it was, even an infinity, and adds nothing to the sum.
            const __m256 value = _mm256_and_ps(_mm256_loadu_ps(x + i), kept);
            // Each half of the eight floats is widened to four doubles before it is added, so no
            // rounding happens in float.
            low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(value)));
            high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(value, 1)));
            positions = _mm256_add_epi32(positions, step);
        }
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, _mm256_add_pd(low, high));
        sums[begin / block] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
    if (begin < count) {
        RankCut shifted = cut;
        // The scalar twin counts from 0 at the tail, so lastTied is moved by begin: with begin 16,
        // 20 becomes 4. When it lies before the tail, as 10 does, −1 keeps no tie there, while
        // heavier weights are still kept.
        shifted.lastTied = cut.lastTied < begin ? -1 : static_cast<std::int32_t>(cut.lastTied - begin);
        keptBlockSumsScalar(x + begin, weight + begin, shifted, block, sums + begin / block, count - begin);
    }
}

}  // namespace

// The check has to come before the call: the AVX2 twins are compiled for instructions that a CPU
// without them cannot execute.
RowMaximum rowMaximum(const float* x, std::int64_t count) {
    return mx::kernels::hasAVX2AndFMA() ? rowMaximumAVX2(x, count) : rowMaximumScalar(x, count);
}

void blockMaxima(const float* x, std::int64_t block, float* out, std::int64_t count) {
    mx::kernels::hasAVX2AndFMA() ? blockMaximaAVX2(x, block, out, count) : blockMaximaScalar(x, block, out, count);
}

void subtract(const float* x, float shift, float* out, std::int64_t count) {
    mx::kernels::hasAVX2AndFMA() ? subtractAVX2(x, shift, out, count) : subtractScalar(x, shift, out, count);
}

void subtractAndDivide(const float* x, float shift, float divisor, float* out, std::int64_t count) {
    mx::kernels::hasAVX2AndFMA() ? subtractAndDivideAVX2(x, shift, divisor, out, count) : subtractAndDivideScalar(x, shift, divisor, out, count);
}

// Because the twins round differently, the last bits of the sum can depend on the CPU.
double rowSum(const float* x, std::int64_t count) {
    return mx::kernels::hasAVX2AndFMA() ? rowSumAVX2(x, count) : rowSumScalar(x, count);
}

std::int64_t positionsAtLeast(const float* x, float threshold, std::int32_t* out, std::int64_t count) {
    return mx::kernels::hasAVX2AndFMA() ? positionsAtLeastAVX2(x, threshold, out, count)
                                        : positionsAtLeastScalar(x, threshold, out, count);
}

std::int64_t positionsInRangeKept(const float* x, float low, float high, const float* weight, RankCut cut, std::int32_t* out,
                                  std::int64_t count) {
    return mx::kernels::hasAVX2AndFMA() ? positionsInRangeKeptAVX2(x, low, high, weight, cut, out, count)
                                        : positionsInRangeKeptScalar(x, low, high, weight, cut, out, count);
}

// Both twins write one sum for each started block, so `sums` needs room for count / block rounded
// up; a block with nothing kept gets 0.
void keptBlockSums(const float* x, const float* weight, RankCut cut, std::int64_t block, double* sums, std::int64_t count) {
    mx::kernels::hasAVX2AndFMA() ? keptBlockSumsAVX2(x, weight, cut, block, sums, count) : keptBlockSumsScalar(x, weight, cut, block, sums, count);
}

}  // namespace korvel::models::kernels
