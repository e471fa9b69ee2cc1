/*
 * Computes one rotary period per feature pair, with any scaling already folded in, and hands that
 * table to the array library's rope functions. The table is built once in the constructor;
 * rotating heads and fetching angles both read it with matching arguments, so the two agree for a
 * given offset.
 */
#include "KORVELModels/LlamaRoPE.h"

#include <cmath>
#include <numbers>

#include "KORVELArray/Fast.h"

namespace korvel::models {

std::vector<float> llamaRoPEPeriods(std::int64_t headDimensions, float base, const LlamaRoPEScaling& scaling) {
    const std::int64_t pairs = headDimensions / 2;
    std::vector<float> periods(static_cast<std::size_t>(pairs));
    const auto factor = static_cast<float>(scaling.factor);
    const auto low = static_cast<float>(scaling.lowFrequencyFactor);
    const auto high = static_cast<float>(scaling.highFrequencyFactor);
    const auto original = static_cast<float>(scaling.originalMaxPositionEmbeddings);
    const float shortestSlowed = original / low;  // longer wavelengths are slowed down by the factor
    const float longestKept = original / high;    // shorter wavelengths are kept
    for (std::int64_t i = 0; i < pairs; ++i) {
        const float exponent = static_cast<float>(2 * i) / static_cast<float>(headDimensions);
        // With D = 128 and base 10000, pair 32 has exponent 64/128 = 0.5 and period 100.
        float period = static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
        switch (scaling.type) {
        case LlamaRoPEScaling::Type::none: break;
        // A period longer by the factor gives the same angle as a position divided by it.
        case LlamaRoPEScaling::Type::linear: period *= factor; break;
        case LlamaRoPEScaling::Type::llama3: {
            const float wavelength = 2.0f * std::numbers::pi_v<float> * period;
            if (wavelength > shortestSlowed) {
                period *= factor;
            } else if (wavelength >= longestKept) {
                // s runs from 1 at the kept bound to 0 at the slowed one, so the blend is continuous.
                const float smooth = (original / wavelength - low) / (high - low);
                // With factor 8, bounds 1 and 4 and length 8192, a wavelength of 4096 gives s = (2
                // − 1)/3 = 1/3; the divisor is (2/3)/8 + 1/3 ≈ 0.417, so the period grows about
                // 2.4 times, between 1 and 8.
                period /= (1.0f - smooth) / factor + smooth;
            }
            break;
        }
        }
        periods[static_cast<std::size_t>(i)] = period;
    }
    return periods;
}

LlamaRoPE::LlamaRoPE(std::int64_t headDimensions, float base, const LlamaRoPEScaling& scaling)
    : dimensions_(static_cast<int>(headDimensions)),
      periods_(llamaRoPEPeriods(headDimensions, base, scaling), mx::Shape{headDimensions / 2}) {}

mx::Array LlamaRoPE::operator()(const mx::Array& x, std::int64_t offset) const {
    // No base is passed and the scale stays 1, since periods_ already carries both; another scale
    // here would stretch the angles twice.
    return mx::fast::rope(x, dimensions_, false, std::nullopt, 1.0f, offset, periods_);
}

const float* LlamaRoPE::angles(std::int64_t offset) const {
    return mx::fast::rope_angles(dimensions_, std::nullopt, 1.0f, offset, periods_);
}

}  // namespace korvel::models
