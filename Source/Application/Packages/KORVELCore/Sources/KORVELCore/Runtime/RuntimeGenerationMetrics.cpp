/*
 * Checks the figures of one generation, derives a token rate from them and codes them as JSON.
 * Decoding does not call validate(), so a decoded value can hold negative figures until a caller
 * checks it, as RuntimeEventSequenceValidator::accept() does.
 */
#include "KORVELCore/Runtime/RuntimeGenerationMetrics.h"

#include <cmath>

#include "KORVELCore/Runtime/RuntimeContractError.h"

namespace korvel {

void RuntimeGenerationMetrics::validate() const {
    // The finite test turns away NaN and both infinities, while -0 passes because it compares
    // equal to 0.
    const auto finiteNonNegative = [](double value) { return std::isfinite(value) && value >= 0; };
    const bool valid = promptTokenCount >= 0 && generationTokenCount >= 0 && finiteNonNegative(promptSeconds) &&
                       finiteNonNegative(generationSeconds);
    if (!valid) throw RuntimeContractError(RuntimeContractError::Case::invalidGenerationMetrics);
}

std::optional<double> RuntimeGenerationMetrics::generationTokensPerSecond() const {
    // Ruling out a zero duration here keeps the division below defined. For example, 120 tokens in
    // 4 seconds give 30.
    if (generationTokenCount < 1 || !(generationSeconds > 0)) return std::nullopt;
    return static_cast<double>(generationTokenCount) / generationSeconds;
}

JSON toJSON(const RuntimeGenerationMetrics& metrics) {
    return JSONObjectWriter()
        .field("promptTokenCount", metrics.promptTokenCount)
        .field("generationTokenCount", metrics.generationTokenCount)
        .field("promptSeconds", metrics.promptSeconds)
        .field("generationSeconds", metrics.generationSeconds)
        .field("stopReason", metrics.stopReason)
        .take();
}

void fromJSON(const JSON& json, RuntimeGenerationMetrics& out) {
    const JSONObjectReader reader(json);
    RuntimeGenerationMetrics value;
    reader.required("promptTokenCount", value.promptTokenCount);
    reader.required("generationTokenCount", value.generationTokenCount);
    reader.required("promptSeconds", value.promptSeconds);
    reader.required("generationSeconds", value.generationSeconds);
    reader.required("stopReason", value.stopReason);
    // Assigned last, so a read that throws leaves out as it was.
    out = value;
}

}  // namespace korvel
