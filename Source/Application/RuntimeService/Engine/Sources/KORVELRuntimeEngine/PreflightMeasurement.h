#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Admission/LocalRequestMemoryProfile.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/ModelOutput/KORVELReasoningOutputContract.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"

namespace korvel::runtime {

// What a preflight measures: the warm model an identity selects and one request as the
// application will send it to `generate`.
struct PreflightRequest {
    // The identity rules of `resolveWarmModel`.
    std::optional<std::string> modelID;
    std::optional<std::string> revision;
    std::string prompt;
    std::vector<RuntimeMediaReference> media;
    // The Session whose attachment store holds the media; required when there are media.
    std::optional<UUID> sessionID;
    std::optional<KORVELReasoningOutputContract> reasoningContract;
    std::optional<bool> modelThinkingEnabled;
    // Only for the BrightArc model.
    std::optional<RuntimeBrightArcRequest> brightArc;
    // Companion instructions, delivered as generation will deliver them.
    std::optional<std::string> instructions;
};

// The answer of a preflight: the model it measured, the exact token count of the prepared
// prompt, the context window to check it against and the per-request memory profile.
struct PreflightMeasurement {
    std::string modelID;
    std::string revision;
    std::int64_t exactPromptTokens = 0;
    // The BrightArc executor's context limit, or the warm model's context window (absent when its
    // configuration gave none).
    std::optional<std::int64_t> validatedModelContextTokens;
    LocalRequestMemoryProfile requestMemoryProfile;

    friend bool operator==(const PreflightMeasurement&, const PreflightMeasurement&) = default;
};

}  // namespace korvel::runtime
