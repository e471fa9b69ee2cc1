#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// How a Client generation ended, as far as the provider told.
struct ProviderGenerationOutcome {
    static constexpr std::size_t longestReportedModel = 512;
    static constexpr std::int64_t mostTokens = 100'000'000;

    bool usedStreaming = false;
    std::optional<std::string> reportedModel;
    std::optional<std::int64_t> promptTokens;
    std::optional<std::int64_t> completionTokens;
    std::optional<std::string> finishReason;

    // Takes "model" (a string of at most 512 bytes) and "usage" "prompt_tokens" and
    // "completion_tokens" (integers, never Booleans or fractions, of 0 to 100,000,000) from one
    // answer object when they are valid; anything else leaves the field as it was.
    void read(const JSON& object);

    friend bool operator==(const ProviderGenerationOutcome&, const ProviderGenerationOutcome&) = default;
};

}  // namespace korvel
