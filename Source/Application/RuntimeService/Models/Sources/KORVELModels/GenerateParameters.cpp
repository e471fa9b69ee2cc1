/*
 * Checks the settings in a fixed order and throws at the first one refused, so the order decides
 * which message a caller sees when several are wrong. Values are neither clamped nor changed.
 */
#include "KORVELModels/GenerateParameters.h"

#include <cmath>
#include <string>

#include "KORVELModels/ModelError.h"

namespace korvel::models {

namespace {

void require(bool condition, const std::string& message) {
    if (!condition) throw ModelError(message);
}

bool finite(float value) { return std::isfinite(value); }

}  // namespace

void GenerateParameters::validate() const {
    require(!maxKVSize.has_value(),
            "A maximum key/value cache size is not supported: the caches of this library keep every position.");
    require(!kvBits.has_value(), "Quantized key/value caches are not supported: the caches of this library keep full precision.");
    require(!kvScheme.has_value(),
            "A key/value cache quantization scheme is not supported: the caches of this library keep full precision.");
    // An unset limit passes, and so does 0, which asks for no tokens.
    require(!maxTokens || *maxTokens >= 0, "The maximum number of generated tokens cannot be negative.");
    // Infinity would pass `>= 0`, hence the separate test for finiteness.
    require(finite(temperature) && temperature >= 0, "The temperature must be a finite number of at least 0.");
    require(finite(topP) && topP >= 0 && topP <= 1, "Top-p must lie between 0 and 1.");
    require(topK >= 0, "Top-k cannot be negative.");
    require(finite(minP) && minP >= 0 && minP <= 1, "Min-p must lie between 0 and 1.");
    // Zero is refused because positive logits are divided by this penalty.
    require(!repetitionPenalty || (finite(*repetitionPenalty) && *repetitionPenalty > 0),
            "The repetition penalty must be a finite number above 0.");
    // Either sign is accepted here: a negative penalty, being subtracted, raises the logits of
    // recent tokens.
    require(!presencePenalty || finite(*presencePenalty), "The presence penalty must be a finite number.");
    require(!frequencyPenalty || finite(*frequencyPenalty), "The frequency penalty must be a finite number.");
    require(repetitionContextSize >= 0 && presenceContextSize >= 0 && frequencyContextSize >= 0,
            "A penalty's context size cannot be negative.");
    // A window of 0 tokens would never advance through the prompt.
    require(prefillStepSize >= 1, "The prefill step must be at least one token.");
}

}  // namespace korvel::models
