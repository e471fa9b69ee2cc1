#pragma once

// The native executor of the one pinned BrightArc checkpoint: construction pins the checkpoint
// (repository and revision exactly, the digest of config.json) before the runtime is built,
// checks the runtime's context and the tokenizer file; `load` makes the weights resident under the
// memory guard; `prepare` turns a user turn into prompt tokens and pictures, and `generate` runs
// one prepared request to its last token. Every refusal of its own is a KORVELFlashError.
//
// No lock: the runtime engine never runs two generations on one executor. All work runs on the
// model library's generation threads, never on the caller's executor; the caller's task resumes
// on its own executor. Destruction unloads the runtime.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "KORVELBrightArcNative/BrightArcVisionInput44.h"
#include "KORVELBrightArcNative/BrightArcVisionPrompt44.h"
#include "KORVELBrightArcNative/KORVELFlashExecutor.h"
#include "KORVELBrightArcNative/KORVELFlashRequest.h"
#include "KORVELBrightArcNative/KORVELFlashVocabulary.h"
#include "KORVELBrightArcNative/PellarBrightArcRuntime42.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELModels/TokenizerLoader.h"

namespace korvel::brightarc {

// What `prepare` gives `generate`: the decoded request, the prompt's token ids (the expanded ids
// of `mediaPrompt` with pictures; each in 0…248319, fewer than the context limit), the pictures'
// pixels in prompt order and their layout (present exactly when there are pictures).
struct KORVELFlashPrepared final : KORVELFlashExecutor::Prepared {
    KORVELFlashRequest request;
    std::vector<BrightArcVisionInput44> mediaInputs;
    std::optional<BrightArcVisionPrompt44> mediaPrompt;
};

// The memory gate: `KORVELFlashResourceGuard::require` unless a test records its calls.
using KORVELFlashGuardFunction = std::function<void(std::uint64_t bytes, const std::stop_token& stop)>;

struct KORVELFlashNativeExecutorOptions {
    BrightArcPinnedModel pin = BrightArcPinnedModel::production();
    // Empty: the live guard.
    KORVELFlashGuardFunction guard;
    // Empty: the checkpoint folder's own tokenizer files, read strictly.
    std::shared_ptr<const models::TokenizerLoader> tokenizerLoader;
};

class KORVELFlashNativeExecutor final : public KORVELFlashExecutor {
public:
    static constexpr std::int64_t vocabularySize = 248320;
    static constexpr std::int64_t visionStartTokenID = 248053;
    static constexpr std::int64_t visionEndTokenID = 248054;
    static constexpr std::int64_t imageTokenID = 248056;
    static constexpr std::int64_t videoTokenID = 248057;
    static constexpr std::int64_t spatialMergeSize = 2;
    // Bytes the guard is asked per byte of tokenizer.json before it is parsed.
    static constexpr std::uint64_t tokenizerParseFactor = 32;

    using Guard = KORVELFlashGuardFunction;
    using Options = KORVELFlashNativeExecutorOptions;

    // Pins and builds the executor (no weights) on the generation threads. In order:
    // "unsupported_checkpoint" unless `repository` and `revision` equal the pin's exactly;
    // config.json read whole (a regular file of at most 16 MiB), "configuration_integrity" unless
    // its SHA-256 is the pin's; the runtime built (its errors pass through); "context_configuration"
    // unless its context limit is the pin's; tokenizer.json read whole (a regular file of at most
    // 64 MiB, RegularFileError otherwise), the guard asked for 32 bytes per byte, then checked
    // (KORVELFlashTokenizerFile). Read errors, the guard's and the JSON reader's pass through;
    // nothing is kept on failure.
    static Task<std::shared_ptr<KORVELFlashNativeExecutor>> make(std::filesystem::path directory, std::string repository,
                                                                 std::string revision, Options options = {});

    ~KORVELFlashNativeExecutor() override;
    KORVELFlashNativeExecutor(const KORVELFlashNativeExecutor&) = delete;
    KORVELFlashNativeExecutor& operator=(const KORVELFlashNativeExecutor&) = delete;

    std::int64_t contextLimit() const override { return native_.contextLimit(); }

    // Makes every layer resident with each allocation announced to the guard; cancelling the
    // caller stops it between layers (CancellationError, nothing resident). Then
    // "resident_envelope" when the weights exceed the pin's envelope; otherwise the request-less
    // caches are emptied, the buffer cache cleared twice and the guard asked for 0 bytes.
    Task<void> load() override;

    // The user turn as prompt tokens: the request decoded, the attachments turned into content
    // items and pictures under a 1 GiB media budget ("preparingDocument" progress (0, N) … (N, N)
    // with N attachments, none without), the chat template rendered over the history, the
    // companion instructions and the user message, and the context left after the text spread
    // over the pictures. "context_exceeded", "media_context_exceeded", "invalid_prompt_tokens",
    // and the errors of the steps it runs, unchanged; a set flag or a cancelled task ends it with
    // CancellationError at the next safety check.
    Task<std::shared_ptr<const Prepared>> prepare(std::string prompt, std::vector<KORVELFlashMedia> media,
                                                  std::optional<RuntimeBrightArcRequest> configuration, std::optional<bool> thinking,
                                                  std::optional<std::string> instructions,
                                                  std::shared_ptr<KORVELFlashCancellation> cancellation,
                                                  ProgressCallback onProgress) override;

    // Runs a request this executor prepared from its prompt to its last token
    // (KORVELFlashGenerationLoop), on the generation threads.
    Task<RuntimeGenerationMetrics> generate(std::shared_ptr<const Prepared> prepared, UUID requestID, std::int64_t maxTokens,
                                            std::shared_ptr<KORVELFlashCancellation> cancellation,
                                            std::optional<KORVELReasoningOutputContract> reasoningContract,
                                            std::int64_t prefillChunkSize, BeforeNextToken beforeNextToken,
                                            ProgressCallback onProgress, ChunkCallback onChunk) override;

    PellarBrightArcRuntime42& native() { return native_; }
    const PellarBrightArcRuntime42& native() const { return native_; }
    std::int64_t maximumDecodedTokenBytes() const { return maximumDecodedTokenBytes_; }
    // Built by the first generation that needs a grammar, then kept.
    const std::shared_ptr<const KORVELFlashVocabulary>& vocabulary() const { return vocabulary_; }
    const BrightArcPinnedModel& pin() const { return options_.pin; }

    // The guard with `stop`: the allocation hook handed to loaders, budgets and grammars.
    BeforeAllocation allocationHook(std::stop_token stop) const;
    // The safety check between steps: the flag (under its lock), the stop token, the guard with 0.
    void check(const KORVELFlashCancellation* cancellation, const std::stop_token& stop) const;

private:
    KORVELFlashNativeExecutor(std::filesystem::path directory, const std::string& repository, const std::string& revision,
                              Options options);
    void requireBytes(std::uint64_t bytes, const std::stop_token& stop) const;

    Options options_;
    PellarBrightArcRuntime42 native_;
    std::int64_t maximumDecodedTokenBytes_ = 0;
    std::shared_ptr<const KORVELFlashVocabulary> vocabulary_;
};

}  // namespace korvel::brightarc
