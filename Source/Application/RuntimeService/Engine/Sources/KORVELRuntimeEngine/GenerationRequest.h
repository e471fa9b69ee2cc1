#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELBrightArcNative/KORVELFlashExecutor.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/ModelOutput/KORVELReasoningOutputContract.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"

namespace korvel::runtime {

// One generation as the runtime service hands it to the engine: the request, the warm model an
// identity selects, what to generate from, and the caller's callbacks.
struct GenerationRequest {
    UUID requestID;
    // The identity rules of `resolveWarmModel`.
    std::optional<std::string> modelID;
    std::optional<std::string> revision;
    std::string prompt;
    std::vector<RuntimeMediaReference> media;
    // The Session whose attachment store holds the media; required when there are media.
    std::optional<UUID> sessionID;
    std::int64_t maxTokens = 0;
    std::optional<KORVELReasoningOutputContract> reasoningContract;
    std::optional<bool> modelThinkingEnabled;
    // Only for the BrightArc model.
    std::optional<RuntimeBrightArcRequest> brightArc;
    // Companion instructions.
    std::optional<std::string> instructions;

    // Awaited before each further token with the count generated so far, on the generating
    // side; false ends the generation with stop reason `cancelled`. Optional.
    brightarc::KORVELFlashExecutor::BeforeNextToken beforeNextToken;
    // Progress reports; only the BrightArc executor sends any. Optional.
    brightarc::KORVELFlashExecutor::ProgressCallback onProgress;
    // Awaited for every text chunk with its reasoning update, on the engine's strand; an error it
    // throws ends the generation with that error.
    brightarc::KORVELFlashExecutor::ChunkCallback onChunk;
};

}  // namespace korvel::runtime
