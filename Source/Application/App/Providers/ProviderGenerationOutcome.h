#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// How a Client generation ended, as far as the provider told.
struct ProviderGenerationOutcome {
    bool usedStreaming = false;
    std::optional<std::string> reportedModel;
    std::optional<std::int64_t> promptTokens;
    std::optional<std::int64_t> completionTokens;
    std::optional<std::string> finishReason;

    friend bool operator==(const ProviderGenerationOutcome&, const ProviderGenerationOutcome&) = default;
};

}  // namespace korvel
