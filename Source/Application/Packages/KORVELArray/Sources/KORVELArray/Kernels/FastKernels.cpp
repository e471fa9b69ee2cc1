#include "KORVELArray/Kernels/FastKernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::mx::kernels::fast {

namespace {

__attribute__((always_inline)) inline float sumOfSquaresBody(const float* x, std::int64_t count) {
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int lane = 0; lane < 8; ++lane) lanes[lane] += x[i + lane] * x[i + lane];
    }
    float total = 0;
    for (; i < count; ++i) total += x[i] * x[i];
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

KORVEL_AVX2_DISPATCHED(float, sumOfSquares, (const float* x, std::int64_t count), (x, count))
KORVEL_AVX2_DISPATCHED(float, sum, (const float* x, std::int64_t count), (x, count))
KORVEL_AVX2_DISPATCHED(void, scaleRow,
                       (const float* x, const float* weight, const float* bias, float shift, float factor, float* out, std::int64_t count),
                       (x, weight, bias, shift, factor, out, count))
KORVEL_AVX2_DISPATCHED(float, sumOfSquaredDeviations, (const float* x, float mean, std::int64_t count), (x, mean, count))

}  // namespace

void rmsNormRow(const float* x, const float* weight, float* out, std::int64_t count, float eps) {
    const float meanSquare = count == 0 ? 0.0f : sumOfSquares(x, count) / static_cast<float>(count);
    scaleRow(x, weight, nullptr, 0.0f, 1.0f / std::sqrt(meanSquare + eps), out, count);
}

void layerNormRow(const float* x, const float* weight, const float* bias, float* out, std::int64_t count, float eps) {
    const float n = static_cast<float>(std::max<std::int64_t>(count, 1));
    const float mean = sum(x, count) / n;
    // Two passes: the deviation form keeps precision when the mean is large against the spread.
    const float variance = sumOfSquaredDeviations(x, mean, count) / n;
    scaleRow(x, weight, bias, mean, 1.0f / std::sqrt(variance + eps), out, count);
}

void ropeRow(const float* x, float* out, std::int64_t count, std::int64_t pairs, const float* cosines,
             const float* sines, bool traditional) {
    for (std::int64_t i = 0; i < pairs; ++i) {
        const float c = cosines[i];
        const float s = sines[i];
        const std::int64_t a = traditional ? 2 * i : i;
        const std::int64_t b = traditional ? 2 * i + 1 : i + pairs;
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
        const double value = (x[i] - mean) / std::sqrt(variance + eps) * (weight ? weight[i] : 1.0f) + (bias ? bias[i] : 0.0f);
        out[i] = static_cast<float>(value);
    }
}

void ropeRow(const float* x, float* out, std::int64_t count, std::int64_t pairs, const float* frequencies,
             float position, bool traditional) {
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
