/*
 * Runs a pinned model on the generation executor, from checking its folder to producing tokens.
 * `make` verifies and constructs, `load` brings in the resident layers, `prepare` turns a prompt
 * and its attachments into a prepared request, and `generate` feeds that request to the generation
 * loop. All four share `native_`, and their memory checks meet in `requireBytes`. Callers keep the
 * executor alive until the tasks finish, since these refer to it without owning it.
 */
#include "KORVELBrightArcNative/KORVELFlashNativeExecutor.h"

#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/KORVELFlashGenerationLoop.h"
#include "KORVELBrightArcNative/KORVELFlashGenerationRuntime.h"
#include "KORVELBrightArcNative/KORVELFlashPreparation.h"
#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"
#include "KORVELBrightArcNative/KORVELFlashTokenizerFile.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELModels/GenerationExecutor.h"
#include "KORVELTokenizers/KORVELTokenizer.h"
#include "KORVELPlatform/RegularFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELPlatform/SystemUptime.h"

namespace korvel::brightarc {

namespace {

// The identity and config.json checks, before anything else of the folder is read.
const std::filesystem::path& pinnedDirectory(const std::filesystem::path& directory, const std::string& repository,
                                             const std::string& revision, const BrightArcPinnedModel& pin) {
    // Called from the constructor's initializer list, so a wrong identity or changed configuration
    // throws before `native_` is constructed.
    if (repository != pin.repository || revision != pin.revision) throw KORVELFlashError("unsupported_checkpoint");
    if (SHA256::hex(readBoundedRegularFile(directory / "config.json", Qwen4ExpConfiguration::maximumFileBytes)) != pin.configurationSHA256) {
        throw KORVELFlashError("configuration_integrity");
    }
    return directory;
}

// Expects a callback that is set; the callers test for an empty one first. The callback is held by
// reference, so the task has to be awaited while it still exists.
Task<void> report(const KORVELFlashExecutor::ProgressCallback& onProgress, RuntimeRequestProgress progress) {
    // Named task: g++ 12 can destroy temporaries inside a co_await twice.
    Task<void> reporting = onProgress(progress);
    co_await std::move(reporting);
}

RuntimeRequestProgress preparingDocument(std::int64_t done, std::int64_t total, double elapsed) {
    return {RuntimeRequestProgressStage::preparingDocument, done, total, elapsed};
}

}  // namespace

Task<std::shared_ptr<KORVELFlashNativeExecutor>> KORVELFlashNativeExecutor::make(std::filesystem::path directory, std::string repository,
                                                                                 std::string revision, Options options) {
    // Construction reads and hashes files, so it runs on the generation executor and not on the
    // caller's thread. A failed check reaches the caller when the task is awaited.
    return runOn(models::generationExecutor(),
                 [directory = std::move(directory), repository = std::move(repository), revision = std::move(revision),
                  options = std::move(options)]() mutable {
                     return std::shared_ptr<KORVELFlashNativeExecutor>(
                         new KORVELFlashNativeExecutor(directory, repository, revision, std::move(options)));
                 });
}

// `native_` is built from `options_`, so `options_` has to be initialized first.
KORVELFlashNativeExecutor::KORVELFlashNativeExecutor(std::filesystem::path directory, const std::string& repository,
                                                     const std::string& revision, Options options)
    : options_(std::move(options)),
      native_(pinnedDirectory(directory, repository, revision, options_.pin), options_.pin, options_.tokenizerLoader.get()) {
    if (native_.contextLimit() != options_.pin.requiredContextTokens) throw KORVELFlashError("context_configuration");
    const std::string tokenizer = readBoundedRegularFile(directory / "tokenizer.json", KORVELTokenizer::maximumTokenizerJSONBytes);
    // Asks for room for the parse, estimated as a multiple of the file size, before parsing
    // starts. The saturating product stays at the maximum instead of wrapping to a small figure
    // that would pass. The empty token means construction cannot be stopped here.
    requireBytes(saturatingMultiply(tokenizer.size(), tokenizerParseFactor), {});
    maximumDecodedTokenBytes_ = KORVELFlashTokenizerFile::maximumDecodedTokenBytes(tokenizer);
}

KORVELFlashNativeExecutor::~KORVELFlashNativeExecutor() {
    // Waits for array work still in flight, which may be using the weights that `unload` drops
    // next.
    mx::synchronize();
    native_.unload();
}

void KORVELFlashNativeExecutor::requireBytes(std::uint64_t bytes, const std::stop_token& stop) const {
    // A guard given in the options replaces the shared resource guard entirely. Zero bytes is a
    // valid request: it asks for no memory and serves as a plain check.
    if (options_.guard) {
        options_.guard(bytes, stop);
    } else {
        KORVELFlashResourceGuard::require(bytes, stop);
    }
}

BeforeAllocation KORVELFlashNativeExecutor::allocationHook(std::stop_token stop) const {
    // The hook carries its own stop token but only a pointer to the executor, so it must not be
    // kept beyond the executor's life.
    return [this, stop = std::move(stop)](std::uint64_t bytes) { requireBytes(bytes, stop); };
}

void KORVELFlashNativeExecutor::check(const KORVELFlashCancellation* cancellation, const std::stop_token& stop) const {
    // The request's own flag comes first, then the task's stop token, then the guard with zero
    // bytes. A cancelled request therefore ends as cancelled even when memory is short as well.
    // The flag may be null.
    if (cancellation != nullptr && cancellation->isCancelled()) throw CancellationError();
    checkCancellation(stop);
    requireBytes(0, stop);
}

Task<void> KORVELFlashNativeExecutor::load() {
    // The layers load on a generation thread with a stop source of their own, which the caller's
    // cancellation requests, so it reaches the loader between layers.
    const std::stop_token callerStop = co_await currentStopToken();
    auto source = std::make_shared<std::stop_source>();
    // Has to stay in scope until the load has been awaited, as its destruction ends the
    // forwarding. If the caller has already stopped, the callback runs right here and the loader
    // starts with a stopped token.
    const std::stop_callback forward(callerStop, [source] { source->request_stop(); });
    Task<void> loading = runOn(models::generationExecutor(), [this, source] {
        const std::stop_token stop = source->get_token();
        // Clears the array cache at each callback, so buffers freed along the way do not pile up
        // on top of the weights.
        native_.loadResidentLayers(allocationHook(stop), [](std::int64_t) { mx::clear_cache(); }, stop);
        mx::synchronize();
        // Measured after the synchronize, once pending array work is complete. Exceeding the
        // pinned envelope fails the load.
        if (native_.residentWeightBytes() > options_.pin.residentEnvelopeBytes) throw KORVELFlashError("resident_envelope");
        native_.endRequest();
        mx::clear_cache();
        mx::clear_cache();
        // A last look at cancellation and memory, so the load does not report success if either
        // fails now.
        requireBytes(0, stop);
    });
    co_await std::move(loading);
}

Task<std::shared_ptr<const KORVELFlashExecutor::Prepared>> KORVELFlashNativeExecutor::prepare(
    std::string prompt, std::vector<KORVELFlashMedia> media, std::optional<RuntimeBrightArcRequest> configuration,
    std::optional<bool> thinking, std::optional<std::string> instructions, std::shared_ptr<KORVELFlashCancellation> cancellation,
    ProgressCallback onProgress) {
    // The lambda captures nothing and takes everything as parameters: a coroutine copies its
    // parameters into its frame, whereas captures would die with the temporary lambda while the
    // task still runs. The executor is passed by reference and is not kept alive by it.
    return [](KORVELFlashNativeExecutor& executor, std::string prompt, std::vector<KORVELFlashMedia> media,
              std::optional<RuntimeBrightArcRequest> configuration, std::optional<bool> thinking, std::optional<std::string> instructions,
              std::shared_ptr<KORVELFlashCancellation> cancellation,
              ProgressCallback onProgress) -> Task<std::shared_ptr<const KORVELFlashExecutor::Prepared>> {
        const std::stop_token stop = co_await currentStopToken();
        // A plain pointer is enough for the check below, because `cancellation` stays in this
        // coroutine's frame for as long as the preparation does.
        const KORVELFlashCancellation* flag = cancellation.get();
        KORVELFlashPreparation::Context context;
        context.tokenizer = executor.native_.tokenizer();
        context.contextLimit = executor.native_.contextLimit();
        context.imageConfiguration = [&executor](bool video) {
            return video ? executor.native_.videoConfiguration44() : executor.native_.imageConfiguration44();
        };
        // The preparation receives the same two checks the executor uses elsewhere: this one
        // between units of work, and the allocation hook for memory about to be used.
        context.safetyCheck = [&executor, flag, stop] { executor.check(flag, stop); };
        context.guard = executor.allocationHook(stop);
        context.stop = stop;
        KORVELFlashPreparation preparation(std::move(context), configuration, thinking, instructions);

        const auto total = static_cast<std::int64_t>(media.size());
        const double start = systemUptime();
        if (total > 0) {
            // Refused before the first report, so a request with audio shows no progress at all.
            KORVELFlashPreparation::refuseAudio(media);
            if (onProgress) {
                Task<void> reporting = report(onProgress, preparingDocument(0, total, 0));
                co_await std::move(reporting);
            }
        }
        for (std::int64_t i = 0; i < total; ++i) {
            preparation.appendAttachment(media[static_cast<std::size_t>(i)]);
            // The last attachment is not reported here, because the prompt is still to be
            // finished. Three attachments report 0, 1 and 2 of 3 around this loop, and 3 of 3 only
            // after `finish`.
            if (i + 1 < total && onProgress) {
                Task<void> reporting = report(onProgress, preparingDocument(i + 1, total, systemUptime() - start));
                co_await std::move(reporting);
            }
        }
        std::shared_ptr<const KORVELFlashExecutor::Prepared> prepared = preparation.finish(std::move(prompt));
        if (total > 0) {
            // Checked once more so that a request cancelled during `finish` throws instead of
            // reporting completion. Without attachments there is no progress to report and this
            // step is skipped.
            executor.check(flag, stop);
            if (onProgress) {
                Task<void> reporting = report(onProgress, preparingDocument(total, total, systemUptime() - start));
                co_await std::move(reporting);
            }
        }
        co_return prepared;
    }(*this, std::move(prompt), std::move(media), std::move(configuration), thinking, std::move(instructions), std::move(cancellation),
      std::move(onProgress))
                                                          .on(models::generationExecutor());
}

}  // namespace korvel::brightarc

namespace korvel::brightarc {

Task<RuntimeGenerationMetrics> KORVELFlashNativeExecutor::generate(std::shared_ptr<const Prepared> prepared, UUID requestID,
                                                                   std::int64_t maxTokens, std::shared_ptr<KORVELFlashCancellation> cancellation,
                                                                   std::optional<KORVELReasoningOutputContract> reasoningContract,
                                                                   std::int64_t prefillChunkSize, BeforeNextToken beforeNextToken,
                                                                   ProgressCallback onProgress, ChunkCallback onChunk) {
    // Parameters instead of captures, for the same reason as in `prepare`: they must live in the
    // coroutine's frame.
    return [](KORVELFlashNativeExecutor& executor, std::shared_ptr<const Prepared> prepared, UUID requestID, std::int64_t maxTokens,
              std::shared_ptr<KORVELFlashCancellation> cancellation, std::optional<KORVELReasoningOutputContract> reasoningContract,
              std::int64_t prefillChunkSize, BeforeNextToken beforeNextToken, ProgressCallback onProgress,
              ChunkCallback onChunk) -> Task<RuntimeGenerationMetrics> {
        // Only what this executor's `prepare` made can run here.
        std::shared_ptr<const KORVELFlashPrepared> own = std::dynamic_pointer_cast<const KORVELFlashPrepared>(std::move(prepared));
        if (!own) throw KORVELFlashError("invalid_prompt_tokens");
        // A thin adapter created for each call; constructing it throws when the tokenizer is not
        // the expected bridge. It lives in this frame, which is why the loop is awaited here and
        // its task is not handed back to the caller.
        KORVELFlashResidentRuntime runtime(executor.native_);
        // The loop gets the token size bound computed at construction and the same memory guard as
        // loading and preparation.
        KORVELFlashGenerationLoop::Executor loop{runtime, executor.maximumDecodedTokenBytes_, executor.vocabulary_,
                                                 [&executor](std::uint64_t bytes, const std::stop_token& stop) { executor.requireBytes(bytes, stop); }};
        Task<RuntimeGenerationMetrics> running =
            KORVELFlashGenerationLoop::run(std::move(loop), std::move(own), requestID, maxTokens, std::move(cancellation),
                                           std::move(reasoningContract), prefillChunkSize, std::move(beforeNextToken), std::move(onProgress),
                                           std::move(onChunk));
        co_return co_await std::move(running);
    }(*this, std::move(prepared), requestID, maxTokens, std::move(cancellation), std::move(reasoningContract), prefillChunkSize,
      std::move(beforeNextToken), std::move(onProgress), std::move(onChunk))
                                                                   .on(models::generationExecutor());
}

}  // namespace korvel::brightarc
