#pragma once

// One prepared BrightArc request from its prompt to its last token: admission against the
// context and the guard, the request opened in the runtime (and closed on every exit, the GPU
// stream idle before and after), its pictures bound, the prompt fed in chunks of 32 tokens, then
// one sampled token per step (under the request's grammar where it has one) until an
// end-of-sequence token, a completed grammar, a stop string or the token limit, every released
// piece handed to `onChunk` as it forms, the output shaped at the end where the request needs it,
// and the metrics.
//
// Runs on the awaiting task's executor (the executor puts it on the generation threads); awaits
// the callbacks, and after every prompt chunk and decode step lets jobs waiting on that executor
// run first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "KORVELBrightArcNative/KORVELFlashExecutor.h"
#include "KORVELBrightArcNative/KORVELFlashGenerationRuntime.h"
#include "KORVELBrightArcNative/KORVELFlashNativeExecutor.h"
#include "KORVELBrightArcNative/KORVELFlashVocabulary.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

// `beforeNextToken` refused a further step: the caller's memory lease could not grow. The runtime
// engine reports it as its own incrementalMemoryUnavailable.
class KORVELFlashIncrementalMemoryUnavailable final : public Error {
public:
    std::string description() const override;
};

struct KORVELFlashGenerationLoop {
    static constexpr std::int64_t prefillChunkTokens = 32;
    static constexpr std::int64_t reservationTokens = 512;
    static constexpr std::uint64_t reservationFactor = 8;

    // What the loop uses of its executor: the network, the decoded-byte bound, the vocabulary
    // slot (built here on first need, kept when the call fails later) and the guard.
    struct Executor {
        KORVELFlashGenerationRuntime& runtime;
        std::int64_t maximumDecodedTokenBytes = 0;
        std::shared_ptr<const KORVELFlashVocabulary>& vocabulary;
        KORVELFlashNativeExecutor::Guard guard;
    };

    // Errors, all thrown after the closing sequence once the request is open:
    // KORVELFlashError "context_exceeded" (maxTokens < 1, or prompt + maxTokens beyond the
    // context; before the runtime is touched), "unqualified_prefill_chunk" (a chunk size but 32),
    // "output_bytes_overflow", "logits_shape", "invalid_output_token", and the codes of the guard,
    // grammar, sampler, segment decoder and shaping; CancellationError (the flag or the task);
    // KORVELFlashIncrementalMemoryUnavailable; the runtime's errors; what the callbacks throw;
    // RuntimeContractError for impossible metrics.
    static Task<RuntimeGenerationMetrics> run(Executor executor, std::shared_ptr<const KORVELFlashPrepared> prepared, UUID requestID,
                                              std::int64_t maxTokens, std::shared_ptr<KORVELFlashCancellation> cancellation,
                                              std::optional<KORVELReasoningOutputContract> reasoningContract, std::int64_t prefillChunkSize,
                                              KORVELFlashExecutor::BeforeNextToken beforeNextToken,
                                              KORVELFlashExecutor::ProgressCallback onProgress, KORVELFlashExecutor::ChunkCallback onChunk);
};

}  // namespace korvel::brightarc
