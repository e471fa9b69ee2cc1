/*
 * Checks the generation options and converts them to and from JSON. The float fields pass through
 * `encodeFloat` and `requiredFloat`, which builds on `decodeFloat`, while the other fields use the
 * general JSON reader and writer. Decoding checks only presence, type and float range; the limits
 * across fields are left to `validate`, which the caller has to run itself.
 */
#include "KORVELBrightArcNative/KORVELFlashGenerationOptions.h"

#include <cmath>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"

namespace korvel::brightarc {

// Each 32-bit float has an exact double, so widening loses nothing and narrowing that double gives
// the same float back.
JSON encodeFloat(float value) { return korvel::toJSON(static_cast<double>(value)); }

float decodeFloat(const JSON& json) {
    const auto wide = decodeJSON<double>(json);
    // Narrowing rounds to the nearest float, so 0.1 is accepted with a tiny change, while 1e39
    // becomes infinite and is refused below.
    const auto value = static_cast<float>(wide);
    if (!std::isfinite(value)) throw DecodingError(DecodingError::Kind::dataCorrupted, "number outside the 32-bit float range");
    return value;
}

float requiredFloat(const JSONObjectReader& reader, std::string_view key) {
    const JSON* value = reader.find(key);
    if (value == nullptr) {
        DecodingError error(DecodingError::Kind::keyNotFound, "missing key");
        error.prependPath(std::string(key));
        throw error;
    }
    try {
        return decodeFloat(*value);
    } catch (DecodingError& error) {
        // The error is caught by reference and rethrown with a bare `throw`, so the key added here
        // stays in the path the caller sees.
        error.prependPath(std::string(key));
        throw;
    }
}

void KORVELFlashGenerationOptions::validate() const {
    const auto refuse = [] { throw KORVELFlashError("invalid_generation_options"); };
    // NaN fails every comparison, so each range test refuses it.
    if (!(minP >= 0 && minP <= 1)) refuse();
    for (const float penalty : {frequencyPenalty, presencePenalty}) {
        if (!(std::isfinite(penalty) && penalty >= -2 && penalty <= 2)) refuse();
    }
    // The finite test is needed here because infinity would pass a check for above 0 that has no
    // upper bound.
    if (!(std::isfinite(repetitionPenalty) && repetitionPenalty > 0)) refuse();
    if (stop.size() > 4) refuse();
    for (const auto& text : stop) {
        if (text.empty()) refuse();
    }
    if (reasoningEffort) {
        const std::string& effort = *reasoningEffort;
        // An effort is refused whenever thinking is off, even if its word is a valid one.
        if (!enableThinking || (effort != "low" && effort != "medium" && effort != "xhigh")) refuse();
    }
}

JSON toJSON(const KORVELFlashStructuredOutput& value) {
    return JSONObjectWriter()
        .field("kind", value.kind)
        .optional("name", value.name)
        .optional("schema", value.schema)
        .field("strict", value.strict)
        .take();
}

void fromJSON(const JSON& json, KORVELFlashStructuredOutput& out) {
    const JSONObjectReader reader(json);
    // Decoded into a local first: if a field is missing or malformed the exception leaves `out` as
    // it was.
    KORVELFlashStructuredOutput value;
    reader.required("kind", value.kind);
    reader.optional("name", value.name);
    reader.optional("schema", value.schema);
    reader.required("strict", value.strict);
    out = std::move(value);
}

JSON toJSON(const KORVELFlashGenerationOptions& value) {
    return JSONObjectWriter()
        .field("minP", encodeFloat(value.minP))
        .field("frequencyPenalty", encodeFloat(value.frequencyPenalty))
        .field("presencePenalty", encodeFloat(value.presencePenalty))
        .field("repetitionPenalty", encodeFloat(value.repetitionPenalty))
        .field("stop", value.stop)
        .field("enableThinking", value.enableThinking)
        .optional("reasoningEffort", value.reasoningEffort)
        .field("preserveThinking", value.preserveThinking)
        .optional("responseFormat", value.responseFormat)
        .field("toolChoice", value.toolChoice)
        .field("parallelToolCalls", value.parallelToolCalls)
        .take();
}

void fromJSON(const JSON& json, KORVELFlashGenerationOptions& out) {
    const JSONObjectReader reader(json);
    // As above, `out` changes only once every field has been read. An absent optional keeps the
    // empty default of this fresh value, so nothing from an earlier `out` survives.
    KORVELFlashGenerationOptions value;
    value.minP = requiredFloat(reader, "minP");
    value.frequencyPenalty = requiredFloat(reader, "frequencyPenalty");
    value.presencePenalty = requiredFloat(reader, "presencePenalty");
    value.repetitionPenalty = requiredFloat(reader, "repetitionPenalty");
    reader.required("stop", value.stop);
    reader.required("enableThinking", value.enableThinking);
    reader.optional("reasoningEffort", value.reasoningEffort);
    reader.required("preserveThinking", value.preserveThinking);
    reader.optional("responseFormat", value.responseFormat);
    reader.required("toolChoice", value.toolChoice);
    reader.required("parallelToolCalls", value.parallelToolCalls);
    out = std::move(value);
}

}  // namespace korvel::brightarc
