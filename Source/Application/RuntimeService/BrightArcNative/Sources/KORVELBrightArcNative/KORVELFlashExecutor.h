#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KORVELBrightArcNative/KORVELFlashCancellation.h"
#include "KORVELBrightArcNative/KORVELFlashMedia.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/ModelOutput/KORVELReasoningOutputContract.h"
#include "KORVELCore/ModelOutput/KORVELReasoningSegment.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Runtime/RuntimeGenerationMetrics.h"
#include "KORVELCore/Runtime/RuntimeRequestProgress.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel::brightarc {

// The native executor of the pinned BrightArc model, as the runtime engine holds and calls it:
// created for an installed checkpoint (which it refuses unless it is the pinned one), loaded
// once, then `prepare` and `generate` for every request. The runtime engine keeps one in the
// warm model's record for as long as the model stays warm and drops it to unload the model.
//
// Calls come from the runtime engine's strand; each call does its work elsewhere and resumes the
// caller on its own executor, so the engine serves other calls meanwhile. `prepare` may run while
// another request generates.
class KORVELFlashExecutor {
public:
    // A request made ready by `prepare`: the prompt's token ids, with whatever else the executor
    // keeps for `generate` (the decoded options and the prepared pictures).
    struct Prepared {
        virtual ~Prepared() = default;
        std::vector<std::int32_t> tokens;
    };

    // Awaited for each report of the preparation or generation stages; an error ends the call.
    using ProgressCallback = std::function<Task<void>(RuntimeRequestProgress)>;
    // Awaited before further tokens with the count generated so far; false stops the generation.
    using BeforeNextToken = std::function<Task<bool>(std::int64_t)>;
    // Awaited for every text chunk with its reasoning update; an error ends the generation.
    using ChunkCallback = std::function<Task<void>(std::string, std::optional<RuntimeReasoningOutputUpdate>)>;

    virtual ~KORVELFlashExecutor() = default;

    // The native runtime's context limit in tokens.
    virtual std::int64_t contextLimit() const = 0;

    // Makes the weights resident. Cancelling the caller stops the load between layers.
    virtual Task<void> load() = 0;

    // Builds a request from the prompt, its attachments (resolved and verified), the request
    // options, the thinking switch and companion instructions. `cancellation` and `onProgress`
    // may be empty (preflight passes neither).
    virtual Task<std::shared_ptr<const Prepared>> prepare(std::string prompt, std::vector<KORVELFlashMedia> media,
                                                          std::optional<RuntimeBrightArcRequest> configuration,
                                                          std::optional<bool> thinking,
                                                          std::optional<std::string> instructions,
                                                          std::shared_ptr<KORVELFlashCancellation> cancellation,
                                                          ProgressCallback onProgress) = 0;

    // Prefills the prepared prompt in chunks of `prefillChunkSize` tokens and generates at most
    // `maxTokens` tokens, handing every chunk to `onChunk`.
    virtual Task<RuntimeGenerationMetrics> generate(std::shared_ptr<const Prepared> prepared, UUID requestID,
                                                    std::int64_t maxTokens,
                                                    std::shared_ptr<KORVELFlashCancellation> cancellation,
                                                    std::optional<KORVELReasoningOutputContract> reasoningContract,
                                                    std::int64_t prefillChunkSize, BeforeNextToken beforeNextToken,
                                                    ProgressCallback onProgress, ChunkCallback onChunk) = 0;
};

}  // namespace korvel::brightarc
