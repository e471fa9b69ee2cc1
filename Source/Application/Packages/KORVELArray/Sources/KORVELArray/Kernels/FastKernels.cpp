/*
 * Normalises single rows by root mean square or by mean and variance, and rotates pairs of
 * features. Each float32 norm first reduces its row to statistics, then hands a shift and a factor
 * to one shared scaling pass. The bfloat16 norms widen into the caller's buffer, take the factor
 * there and round the scaled values back, on 512-bit registers where the CPU has them and in
 * pieces otherwise. The reference namespace repeats the float32 kernels one value at a time in
 * double.
 */
#include "KORVELArray/Kernels/FastKernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Kernels/Bfloat16Wide.h"
#include "KORVELArray/Kernels/CpuDispatch.h"
#include "KORVELArray/Kernels/VectorKernels.h"

namespace korvel::mx::kernels::fast {

namespace {

// Eight independent running sums let the compiler keep the loop in vector registers without
// reordering float additions itself. For 19 values the lanes take the first 16 and `total` the
// last 3.
__attribute__((always_inline)) inline float sumOfSquaresBody(const float* x, std::int64_t count) {
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int lane = 0; lane < 8; ++lane) lanes[lane] += x[i + lane] * x[i + lane];
    }
    float total = 0;
    for (; i < count; ++i) total += x[i] * x[i];
    // The tail is summed before the lanes are added. Float addition is not associative, so another
    // order could change the last bits of the result.
    for (const float lane : lanes) total += lane;
    return total;
}

__attribute__((always_inline)) inline float sumBody(const float* x, std::int64_t count) {
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int lane = 0; lane < 8; ++lane) lanes[lane] += x[i + lane];
    }
    float total = 0;
    for (; i < count; ++i) total += x[i];
    for (const float lane : lanes) total += lane;
    return total;
}

// The null tests sit outside the loops, so no loop branches per value. `out` may be `x` itself, as
// normalizeWidenedRow passes it: each value is read before its own slot is written. With x = 5,
// shift 3, factor 0.5, weight 4 and bias 1 the result is 2 · 0.5 · 4 + 1 = 5.
__attribute__((always_inline)) inline void scaleRowBody(const float* x, const float* weight, const float* bias, float shift,
                                                        float factor, float* out, std::int64_t count) {
    if (weight != nullptr && bias != nullptr) {
        for (std::int64_t i = 0; i < count; ++i) out[i] = (x[i] - shift) * factor * weight[i] + bias[i];
    } else if (weight != nullptr) {
        for (std::int64_t i = 0; i < count; ++i) out[i] = (x[i] - shift) * factor * weight[i];
    } else if (bias != nullptr) {
        for (std::int64_t i = 0; i < count; ++i) out[i] = (x[i] - shift) * factor + bias[i];
    } else {
        for (std::int64_t i = 0; i < count; ++i) out[i] = (x[i] - shift) * factor;
    }
}

// The mean must be final before this runs, so it needs a pass of its own after `sum`. The lanes
// and tail split as in sumOfSquaresBody.
__attribute__((always_inline)) inline float sumOfSquaredDeviationsBody(const float* x, float mean, std::int64_t count) {
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int lane = 0; lane < 8; ++lane) {
            const float d = x[i + lane] - mean;
            lanes[lane] += d * d;
        }
    }
    float total = 0;
    for (; i < count; ++i) total += (x[i] - mean) * (x[i] - mean);
    for (const float lane : lanes) total += lane;
    return total;
}

// Callers below use these dispatched names, not the bodies. A changed parameter has to change in
// the body, the parameter list and the argument list together.
KORVEL_AVX2_DISPATCHED(float, sumOfSquares, (const float* x, std::int64_t count), (x, count))
KORVEL_AVX2_DISPATCHED(float, sum, (const float* x, std::int64_t count), (x, count))
KORVEL_AVX2_DISPATCHED(void, scaleRow,
                       (const float* x, const float* weight, const float* bias, float shift, float factor, float* out, std::int64_t count),
                       (x, weight, bias, shift, factor, out, count))
KORVEL_AVX2_DISPATCHED(float, sumOfSquaredDeviations, (const float* x, float mean, std::int64_t count), (x, mean, count))

// The factor rmsNormRow scales a row by: 1 / sqrt(mean(x²) + eps).
float rmsFactor(const float* x, std::int64_t count, float eps) {
    // An empty row counts as mean square 0 rather than 0 / 0. For {3, 4} the sum is 25 and the
    // mean 12.5, so with a negligible eps the factor is about 0.283.
    const float meanSquare = count == 0 ? 0.0f : sumOfSquares(x, count) / static_cast<float>(count);
    return 1.0f / std::sqrt(meanSquare + eps);
}

// The bfloat16 ends of the norm rows on 512-bit registers: the same float32 operations, value by
// value, as the passes they fuse (a widening, an add, scaleRow's product, the rounding), sixteen
// at a time; the last few values one at a time.
__attribute__((target("avx512f"))) void addRoundedBfloat16Wide(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* sum,
                                                              float* values, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 left = widenBfloat16Wide(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)));
        const __m512 right = widenBfloat16Wide(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
        // The one rounded vector feeds both stores, so `values` holds the sum as stored in `sum`,
        // not the exact float32 sum. The tail gets the same by widening sum[i] back.
        const __m512i rounded = roundToBfloat16Wide(_mm512_add_ps(left, right));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum + i), packBfloat16Wide(rounded));
        _mm512_storeu_ps(values + i, roundedAsFloatWide(rounded));
    }
    for (; i < count; ++i) {
        sum[i] = floatToBfloat16(bfloat16ToFloat(a[i]) + bfloat16ToFloat(b[i]));
        values[i] = bfloat16ToFloat(sum[i]);
    }
}

__attribute__((target("avx512f"))) void scaleToBfloat16Wide(const float* x, const float* weight, float factor, std::uint16_t* out,
                                                           std::int64_t count) {
    // scaleRow's (x − 0) · factor · weight, where x − 0 is x, bit for bit once multiplied.
    const __m512 scale = _mm512_set1_ps(factor);
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m512 value = _mm512_mul_ps(_mm512_loadu_ps(x + i), scale);
        if (weight != nullptr) value = _mm512_mul_ps(value, _mm512_loadu_ps(weight + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packBfloat16Wide(roundToBfloat16Wide(value)));
    }
    for (; i < count; ++i) {
        // The factor goes in before the weight, as in the vector loop and in scaleRow; the other
        // order could round differently.
        const float value = x[i] * factor;
        out[i] = floatToBfloat16(weight != nullptr ? value * weight[i] : value);
    }
}

// Values a narrow pass takes at a time, so that the float32 rows between passes stay in L1.
constexpr std::int64_t narrowPiece = 512;

// Guards the calls to the two avx512f functions above, whose instructions would fault on a CPU
// without them.
bool hasWideBfloat16() { return cpuFeatures().avx512f; }

}  // namespace

void rmsNormRow(const float* x, const float* weight, float* out, std::int64_t count, float eps) {
    // The factor is complete before scaleRow writes anything, so `out` may be the same row as `x`.
    scaleRow(x, weight, nullptr, 0.0f, rmsFactor(x, count, eps), out, count);
}

namespace {

// The norm of a row already widened into `room` (and overwritten there on narrow registers),
// rounded to bfloat16 into `out`.
void normalizeWidenedRow(float* room, const float* weight, std::uint16_t* out, std::int64_t count, float eps) {
    // Taken over the whole row before the loop below starts overwriting `room`; a factor per piece
    // would normalise each piece separately.
    const float factor = rmsFactor(room, count, eps);
    if (hasWideBfloat16()) {
        scaleToBfloat16Wide(room, weight, factor, out, count);
        return;
    }
    // A row of 1200 values goes as pieces of 512, 512 and 176.
    for (std::int64_t at = 0; at < count; at += narrowPiece) {
        const std::int64_t n = std::min(narrowPiece, count - at);
        // A null weight must stay null: offsetting it would give scaleRow a pointer that passes
        // its null test.
        scaleRow(room + at, weight != nullptr ? weight + at : nullptr, nullptr, 0.0f, factor, room + at, n);
        vector::floatToBfloat16(room + at, out + at, n);
    }
}

}  // namespace

void rmsNormRowBfloat16(const std::uint16_t* x, const float* weight, std::uint16_t* out, std::int64_t count, float eps, float* room) {
    vector::bfloat16ToFloat(x, room, count);
    normalizeWidenedRow(room, weight, out, count, eps);
}

void addRmsNormRowBfloat16(const std::uint16_t* a, const std::uint16_t* b, const float* weight, std::uint16_t* sum, std::uint16_t* out,
                           std::int64_t count, float eps, float* room) {
    if (hasWideBfloat16()) {
        addRoundedBfloat16Wide(a, b, sum, room, count);
    } else {
        // Only one piece of `b` is widened at a time, so a fixed stack array is enough for a row
        // of any length.
        float right[narrowPiece];
        for (std::int64_t at = 0; at < count; at += narrowPiece) {
            const std::int64_t n = std::min(narrowPiece, count - at);
            vector::bfloat16ToFloat(a + at, room + at, n);
            vector::bfloat16ToFloat(b + at, right, n);
            for (std::int64_t i = 0; i < n; ++i) room[at + i] += right[i];
            // Rounding and widening back makes the norm see what `sum` stores. Between 256 and 512
            // bfloat16 steps by 2, so 256 + 1.5 = 257.5 cannot be stored exactly.
            vector::floatToBfloat16(room + at, sum + at, n);
            vector::bfloat16ToFloat(sum + at, room + at, n);
        }
    }
    // `room` holds the rounded sum as float32 either way.
    normalizeWidenedRow(room, weight, out, count, eps);
}

void layerNormRow(const float* x, const float* weight, const float* bias, float* out, std::int64_t count, float eps) {
    // At least 1, so an empty row divides by 1 and then writes nothing.
    const float n = static_cast<float>(std::max<std::int64_t>(count, 1));
    const float mean = sum(x, count) / n;
    // Two passes: the deviation form keeps precision when the mean is large against the spread.
    const float variance = sumOfSquaredDeviations(x, mean, count) / n;
    // For {1, 3} the mean is 2 and the variance 1 (divided by n, not n − 1), giving about −1 and 1
    // before weight and bias. In a row of equal values eps keeps the divisor above zero.
    scaleRow(x, weight, bias, mean, 1.0f / std::sqrt(variance + eps), out, count);
}

void ropeRow(const float* x, float* out, std::int64_t count, std::int64_t pairs, const float* cosines,
             const float* sines, bool traditional) {
    for (std::int64_t i = 0; i < pairs; ++i) {
        const float c = cosines[i];
        const float s = sines[i];
        // With 2 pairs in 5 features, traditional pairs are (0, 1) and (2, 3), the others (0, 2)
        // and (1, 3); feature 4 is copied. 2 · pairs must not exceed `count`.
        const std::int64_t a = traditional ? 2 * i : i;
        const std::int64_t b = traditional ? 2 * i + 1 : i + pairs;
        // Both features are read before either is written, so the second line does not pick up a
        // rotated x0 when `out` is `x`.
        const float x0 = x[a];
        const float x1 = x[b];
        out[a] = x0 * c - x1 * s;
        out[b] = x0 * s + x1 * c;
    }
    for (std::int64_t i = 2 * pairs; i < count; ++i) out[i] = x[i];
}

namespace reference {

void rmsNormRow(const float* x, const float* weight, float* out, std::int64_t count, float eps) {
    double total = 0;
    // The cast makes the product itself double; without it the square would be rounded to float
    // before being added.
    for (std::int64_t i = 0; i < count; ++i) total += static_cast<double>(x[i]) * x[i];
    const double factor = 1.0 / std::sqrt(total / static_cast<double>(std::max<std::int64_t>(count, 1)) + eps);
    for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(x[i] * factor * (weight ? weight[i] : 1.0f));
}

void layerNormRow(const float* x, const float* weight, const float* bias, float* out, std::int64_t count, float eps) {
    const double n = static_cast<double>(std::max<std::int64_t>(count, 1));
    double mean = 0;
    for (std::int64_t i = 0; i < count; ++i) mean += x[i];
    mean /= n;
    double variance = 0;
    for (std::int64_t i = 0; i < count; ++i) variance += (x[i] - mean) * (x[i] - mean);
    variance /= n;
    for (std::int64_t i = 0; i < count; ++i) {
        // A null weight acts as 1 and a null bias as 0; the value is rounded to float once, at the
        // end.
        const double value = (x[i] - mean) / std::sqrt(variance + eps) * (weight ? weight[i] : 1.0f) + (bias ? bias[i] : 0.0f);
        out[i] = static_cast<float>(value);
    }
}

void ropeRow(const float* x, float* out, std::int64_t count, std::int64_t pairs, const float* frequencies,
             float position, bool traditional) {
    // Starting from a copy of the row carries over the features past the pairs, and `out` is
    // written only after `x` has been read for the last time.
    std::vector<float> result(x, x + count);
    for (std::int64_t i = 0; i < pairs; ++i) {
        const double theta = static_cast<double>(position) * frequencies[i];
        const std::int64_t a = traditional ? 2 * i : i;
        const std::int64_t b = traditional ? 2 * i + 1 : i + pairs;
        result[static_cast<std::size_t>(a)] = static_cast<float>(x[a] * std::cos(theta) - x[b] * std::sin(theta));
        result[static_cast<std::size_t>(b)] = static_cast<float>(x[a] * std::sin(theta) + x[b] * std::cos(theta));
    }
    std::copy(result.begin(), result.end(), out);
}

}  // namespace reference

}  // namespace korvel::mx::kernels::fast
