#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Runtime/RuntimeGenerationMetrics.h"

namespace korvel {

// How one answer was produced, as the application saw it. Chunk counts count runtime events, not
// tokens; exact token counts, phase durations and the stop reason come only from the runtime's
// completion metadata and stay absent without it. Every field may be assigned.
struct KORVELGenerationMetrics {
    static constexpr std::string_view measurementNote =
        "Streamed chunk counts measure runtime events, not tokens. Exact prompt/output tokens and MLX phase timings are "
        "populated only from authoritative runtime completion metadata; resource observations remain unavailable.";

    std::optional<Date> generationStartedAt;
    std::optional<Date> firstChunkAt;
    std::optional<Date> lastChunkAt;
    std::optional<Date> terminalAt;
    std::int64_t streamedChunkCount = 0;
    std::int64_t streamedUTF8Bytes = 0;
    std::optional<std::int64_t> exactPromptTokens;
    std::optional<std::int64_t> exactGeneratedTokens;
    std::optional<double> promptProcessingSeconds;
    std::optional<double> generationSeconds;
    std::optional<RuntimeGenerationStopReason> runtimeStopReason;
    std::string note;

    // No times, zero counts, no runtime values, and `measurementNote`.
    static KORVELGenerationMetrics fresh();

    // Absent without at least one generated token or without a positive duration (NaN included).
    std::optional<double> generationTokensPerSecond() const;

    // Doubles compare numerically; the note by canonical equivalence.
    friend bool operator==(const KORVELGenerationMetrics& a, const KORVELGenerationMetrics& b);
};

// Keys are the field names; "streamedChunkCount", "streamedUTF8Bytes" and "note" are required and
// always written, the rest only when present. A non-finite duration cannot be encoded.
JSON toJSON(const KORVELGenerationMetrics& metrics);
void fromJSON(const JSON& json, KORVELGenerationMetrics& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELGenerationMetrics> {
    std::size_t operator()(const korvel::KORVELGenerationMetrics& metrics) const;
};
