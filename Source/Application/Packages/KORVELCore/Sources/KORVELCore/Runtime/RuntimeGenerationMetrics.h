#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// How a generation ended: the model stopped, the token limit was reached, or it was cancelled.
enum class RuntimeGenerationStopReason { stop, length, cancelled };

template <>
struct EnumCoding<RuntimeGenerationStopReason> {
    using R = RuntimeGenerationStopReason;
    static constexpr std::array<std::pair<R, std::string_view>, 3> cases{{
        {R::stop, "stop"},
        {R::length, "length"},
        {R::cancelled, "cancelled"},
    }};
};

// Counts and timings of one generation as the runtime reports them.
struct RuntimeGenerationMetrics {
    std::int64_t promptTokenCount = 0;
    std::int64_t generationTokenCount = 0;
    double promptSeconds = 0;
    double generationSeconds = 0;
    RuntimeGenerationStopReason stopReason = RuntimeGenerationStopReason::stop;

    // Throws RuntimeContractError(invalidGenerationMetrics) unless both counts are at least 0 and
    // both durations are finite and not negative. The stop reason is matched against the event
    // kind by the stream check, not here.
    void validate() const;
    // Absent without a generated token or without a positive duration (NaN included).
    std::optional<double> generationTokensPerSecond() const;

    friend bool operator==(const RuntimeGenerationMetrics&, const RuntimeGenerationMetrics&) = default;
};

// All five keys required. Encoding a non-finite duration throws EncodingError.
JSON toJSON(const RuntimeGenerationMetrics& metrics);
void fromJSON(const JSON& json, RuntimeGenerationMetrics& out);

}  // namespace korvel
