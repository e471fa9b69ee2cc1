// Generation: a warm model made busy for one request, the BrightArc executor or a chat session
// whose stream is handled element by element on the strand, and the clean-up every exit runs.

#include <exception>
#include <utility>

#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/KORVELFlashGenerationLoop.h"
#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"
#include "KORVELCore/ModelOutput/GenerationSafety.h"
#include "KORVELCore/ModelOutput/KORVELRuntimeReasoningProjector.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELRuntimeEngine/GenerationSettings.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"
#include "KORVELRuntimeEngine/PromptTokenCount.h"
#include "KORVELRuntimeEngine/RuntimeModelIDs.h"
#include "KORVELRuntimeEngine/RuntimeUserInput.h"
#include "KORVELRuntimeEngine/TemplateContext.h"

namespace korvel::runtime {

namespace {

// The executor prefills the BrightArc prompt in chunks of this many tokens.
constexpr std::int64_t brightArcPrefillChunkTokens = 32;

RuntimeGenerationStopReason stopReasonOf(models::GenerateStopReason reason) {
    switch (reason) {
    case models::GenerateStopReason::stop: return RuntimeGenerationStopReason::stop;
    case models::GenerateStopReason::length: return RuntimeGenerationStopReason::length;
    case models::GenerateStopReason::cancelled: return RuntimeGenerationStopReason::cancelled;
    }
    // Reached only when the value matches none of the named enumerators, since each case above
    // returns; such a value counts as a plain `stop`.
    return RuntimeGenerationStopReason::stop;
}

// Waits until the session's producers let go of the model, drops its caches and returns the
// array library's cached buffers. Runs to its end even when the generation's task was cancelled.
Task<void> settle(RuntimeChatSession& session) {
    // A default-constructed stop token never reports a stop, so this wait cannot be cut short by a
    // cancelled caller. The order matters: `clear` must come after the producers are done, because
    // they may still be using the caches it drops.
    Task<void> producersDone = session.synchronize().withStopToken(std::stop_token{});
    co_await std::move(producersDone);
    mx::synchronize();
    session.clear();
    Task<void> cachesDropped = session.synchronize().withStopToken(std::stop_token{});
    co_await std::move(cachesDropped);
    mx::synchronize();
    mx::clear_cache();
}

// `onChunk` is taken by reference, so the caller must keep the callback alive until the returned
// task has ended. The text and the update are moved into the task and need no such care. Without a
// callback the chunk is dropped and generation goes on.
Task<void> deliver(const brightarc::KORVELFlashExecutor::ChunkCallback& onChunk, std::string text,
                   std::optional<RuntimeReasoningOutputUpdate> update) {
    if (!onChunk) co_return;
    // Named task: g++ 12 can destroy temporaries inside a co_await twice.
    Task<void> delivering = onChunk(std::move(text), std::move(update));
    co_await std::move(delivering);
}

// Unlike `deliver`, this calls the callback without testing it, so it may only be used with one
// that is set. The callback is held by reference and must outlive the task.
Task<void> report(const brightarc::KORVELFlashExecutor::ProgressCallback& onProgress, RuntimeRequestProgress progress) {
    Task<void> reporting = onProgress(progress);
    co_await std::move(reporting);
}

}  // namespace

Task<RuntimeGenerationMetrics> MLXRuntimeEngine::generate(GenerationRequest request) {
    return generateOnStrand(std::move(request)).on(strand_);
}

// Runs on the strand in three stages: claim the model, run the branch that fits it, then clean up.
// Nothing is awaited before the model is marked busy, so no other engine call can slip in between
// the check for an active generation and the claim.
Task<RuntimeGenerationMetrics> MLXRuntimeEngine::generateOnStrand(GenerationRequest request) {
    // `warm` is a copy of the record, not a reference into the map, and `key` is the ID the lookup
    // settled on, which also covers a request that named no model.
    auto [key, warm] = resolve(request.modelID, request.revision);
    if (warm.generationActive) throw EngineError(EngineError::Case::generationAlreadyActive);
    // Mapped weights are read from their files while the model runs: a file cut or rewritten
    // since the load would fault mid-generation, so such a model is dropped instead of run.
    if (warm.container && warm.container->checkpointFiles() && warm.container->checkpointFiles()->firstChangedFile()) {
        // This exit comes before the lease is opened and the model is marked busy, so it has none
        // of the clean-up at the end of the method to do.
        warmModels_.erase(key);
        reclaimCache("modelFilesChanged");
        throw EngineError(EngineError::Case::modelFilesChanged);
    }
    const std::optional<UUID> lease = openCachePolicyLease(key);
    // Copied now because the container branch moves `request` away, while the clean-up still has
    // to compare against this ID.
    const UUID requestID = request.requestID;
    {
        // This reference is used only inside the block. It must not be kept across a wait, since
        // another call may erase the entry meanwhile.
        WarmModel& busy = warmModels_.at(key);
        busy.generationActive = true;
        busy.generationCancelled = false;
        busy.activeGenerationRequestID = requestID;
        ++useOrdinal_;
        busy.lastUsedOrdinal = useOrdinal_;
        // Refreshes the local copy with the new flags and ordinal. The copy also shares ownership
        // of the container, so a model dropped from the map during the run stays alive until this
        // generation ends.
        warm = busy;
    }

    std::optional<RuntimeGenerationMetrics> metrics;
    std::exception_ptr failure;
    // The exception is stored rather than left to escape, so that success and failure pass through
    // the same clean-up below. The request checks inside the block therefore also release the
    // model and the lease when they refuse.
    try {
        if (warm.flash) {
            Task<RuntimeGenerationMetrics> running = generateWithExecutor(key, warm, request);
            metrics = co_await std::move(running);
        } else {
            if (request.brightArc || !warm.container) throw EngineError(EngineError::Case::unsupportedModelIdentity);
            if (containsPDF(request.media)) throw EngineError::unsupportedInputModality("PDF");
            Task<RuntimeGenerationMetrics> running =
                performGeneration(warm.container, key, warm.modelContextTokens, warm.revision, std::move(request));
            metrics = co_await std::move(running);
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // Other calls ran meanwhile: the model may be gone (unloadAll) and its record is read afresh.
    cancelledGenerationRequestIDs_.erase(requestID);
    // The ID comparison matters after a model was unloaded and loaded again during the wait: the
    // same key may then belong to another request's generation, whose flags must stay as they are.
    if (const auto entry = warmModels_.find(key);
        entry != warmModels_.end() && entry->second.activeGenerationRequestID == requestID) {
        entry->second.generationActive = false;
        entry->second.generationCancelled = false;
        entry->second.activeGenerationRequestID.reset();
        entry->second.flashCancellation.reset();
    }
    reclaimCache("generationTerminal");
    if (lease) nemotronCachePolicyLeases_.erase(*lease);
    if (failure) std::rethrow_exception(failure);
    // `metrics` holds a value here, because both branches either assign it or throw, and a throw
    // was rethrown on the line above.
    co_return *metrics;
}

// The three arguments are references into the frame of `generateOnStrand`, which awaits this task
// to its end. Parts of `request` are moved out along the way, so the caller can rely only on the
// request ID it copied beforehand.
Task<RuntimeGenerationMetrics> MLXRuntimeEngine::generateWithExecutor(const std::string& key, const WarmModel& warm,
                                                                      GenerationRequest& request) {
    if (request.reasoningContract &&
        request.reasoningContract->runtimeAdapter != KORVELReasoningRuntimeAdapter::qwenFlashThinking) {
        throw EngineError(EngineError::Case::unsupportedModelIdentity);
    }
    // One flag object is shared by the warm record, the executor and `flashCheck`. Setting it
    // through the record therefore reaches preparation, media hashing and generation alike.
    const auto cancellation = std::make_shared<brightarc::KORVELFlashCancellation>();
    // The record is looked up in the map because `warm` is a copy: storing the flag there would
    // leave `cancelGeneration` unable to find it.
    if (const auto entry = warmModels_.find(key);
        entry != warmModels_.end() && entry->second.activeGenerationRequestID == request.requestID) {
        entry->second.flashCancellation = cancellation;
    }
    const std::stop_token stop = co_await currentStopToken();
    // Joins the two ways to stop, the shared flag and the stop token of the calling task. Both are
    // captured by value, so the check stays valid wherever media resolution calls it.
    const auto flashCheck = [cancellation, stop] {
        if (cancellation->isCancelled() || stop.stop_requested()) throw CancellationError();
    };

    std::vector<brightarc::KORVELFlashMedia> media;
    if (!request.media.empty()) {
        if (!request.sessionID) throw EngineError(EngineError::Case::invalidMediaReference);
        Task<std::vector<ResolvedMedia>> resolving = resolveMediaReferences(
            std::move(request.media), *request.sessionID, warm.inputModalities, std::nullopt,
            brightarc::KORVELFlashResourceGuard::allocationHook(stop), flashCheck);
        std::vector<ResolvedMedia> resolved = co_await std::move(resolving);
        for (ResolvedMedia& item : resolved) media.push_back({std::move(item.reference), std::move(item.url)});
    }
    // `request.onProgress` is copied here, not moved, because it is wrapped again for the
    // generation below. The prompt, media, options and instructions are given away for good.
    Task<std::shared_ptr<const brightarc::KORVELFlashExecutor::Prepared>> preparing =
        warm.flash->prepare(std::move(request.prompt), std::move(media), std::move(request.brightArc),
                            request.modelThinkingEnabled, std::move(request.instructions), cancellation, request.onProgress);
    std::shared_ptr<const brightarc::KORVELFlashExecutor::Prepared> prepared = co_await std::move(preparing);
    // Catches a cancellation that arrived while `prepare` was finishing, before any generation
    // work is started.
    flashCheck();
    // The executor generates on the model library's threads; what it hands back runs here.
    brightarc::KORVELFlashExecutor::ChunkCallback onChunk;
    // Without a callback `onChunk` stays empty, which tells the executor there is nobody to
    // deliver to. Otherwise the lambda owns the callback, and `deliver` refers to that captured
    // object, so the lambda must outlive each delivery it starts.
    if (request.onChunk) {
        onChunk = [this, chunks = std::move(request.onChunk)](std::string text, std::optional<RuntimeReasoningOutputUpdate> update) {
            return deliver(chunks, std::move(text), std::move(update)).on(strand_);
        };
    }
    brightarc::KORVELFlashExecutor::ProgressCallback onProgress;
    if (request.onProgress) {
        onProgress = [this, reports = std::move(request.onProgress)](RuntimeRequestProgress progress) {
            return report(reports, progress).on(strand_);
        };
    }
    Task<RuntimeGenerationMetrics> generating =
        warm.flash->generate(std::move(prepared), request.requestID, request.maxTokens, cancellation, std::move(request.reasoningContract),
                             brightArcPrefillChunkTokens, std::move(request.beforeNextToken), std::move(onProgress), std::move(onChunk));
    // The await has to sit inside the `try`: returning the task unawaited would let the executor's
    // own exception type pass by this translation.
    try {
        co_return co_await std::move(generating);
    } catch (const brightarc::KORVELFlashIncrementalMemoryUnavailable&) {
        throw EngineError(EngineError::Case::incrementalMemoryUnavailable);
    }
}

// Settles everything that can refuse the request first, then streams, then releases the session,
// and only then reports the outcome. `request.prompt` is copied rather than moved because the
// persona delivery and the context check both read it.
Task<RuntimeGenerationMetrics> MLXRuntimeEngine::performGeneration(std::shared_ptr<models::ModelContainer> container,
                                                                   std::string modelID,
                                                                   std::optional<std::int64_t> modelContextTokens,
                                                                   std::string revision, GenerationRequest request) {
    std::optional<JSON> context = templateContext(modelID, request.reasoningContract, request.modelThinkingEnabled);
    PersonaDeliveredPrompt delivered{request.prompt, std::nullopt};
    if (request.instructions) {
        Task<PersonaDeliveredPrompt> delivering =
            deliverPersonaOnStrand(modelID, revision, container, request.prompt, *request.instructions, context);
        delivered = co_await std::move(delivering);
    }
    // Media are refused before the count because `checkNemotronContext` measures text alone. The
    // check also runs before a session exists, so a prompt that is too long costs no model step.
    if (modelID == RuntimeModelIDs::nemotron) {
        if (!request.media.empty()) throw EngineError::unsupportedInputModality("media");
        Task<void> checking = checkNemotronContext(*container, modelContextTokens, delivered, request, context);
        co_await std::move(checking);
    }

    const std::unique_ptr<RuntimeChatSession> session = chatSessions_(ChatSessionSettings{
        container, delivered.instructions, generationParameters(modelID, request.maxTokens), runtimeMediaProcessing(), context,
        std::nullopt, request.beforeNextToken});
    std::optional<KORVELRuntimeReasoningProjector> projector;
    if (request.reasoningContract) {
        // For this adapter anything other than an explicit true counts as thinking switched off;
        // for the other adapters the projector is told that thinking is on.
        const bool thinking = request.reasoningContract->runtimeAdapter == KORVELReasoningRuntimeAdapter::nemotronThinking
                                  ? request.modelThinkingEnabled == true
                                  : true;
        projector = KORVELRuntimeReasoningProjector::make(*request.reasoningContract, thinking);
    }

    std::optional<models::GenerateCompletionInfo> completion;
    // C++ forbids `co_await` inside a catch handler, and `settle` has to be awaited after a
    // failure too, so the exception is carried out of the block and rethrown later.
    std::exception_ptr failure;
    {
        // The stream lives outside the `try` but inside this block, so it is destroyed on success
        // and failure alike before `settle` waits for the producers.
        std::optional<AsyncStream<models::Generation>> stream;
        try {
            std::vector<models::InputImage> images;
            std::vector<models::InputVideo> videos;
            std::vector<models::InputAudio> audio;
            if (!request.media.empty()) {
                if (!request.sessionID) throw EngineError(EngineError::Case::invalidMediaReference);
                // The record is read again because earlier steps may have waited. If the model was
                // unloaded meanwhile, the set stays empty, so no modality is offered to media
                // resolution.
                const auto warm = warmModels_.find(modelID);
                std::set<KORVELModelInputModality> modalities;
                if (warm != warmModels_.end()) modalities = warm->second.inputModalities;
                const std::stop_token stop = co_await currentStopToken();
                Task<std::vector<ResolvedMedia>> resolving =
                    resolveMediaReferences(std::move(request.media), *request.sessionID, std::move(modalities), std::nullopt, {},
                                           mediaGenerationCancellationCheck(request.requestID, modelID, stop));
                const std::vector<ResolvedMedia> resolved = co_await std::move(resolving);
                for (const ResolvedMedia& item : resolved) {
                    switch (item.reference.kind) {
                    case KORVELMediaKind::image: images.emplace_back(item.url); break;
                    case KORVELMediaKind::video: videos.emplace_back(item.url); break;
                    case KORVELMediaKind::audio: audio.emplace_back(item.url); break;
                    // Not reached from `generateOnStrand`, which refuses a request containing a
                    // PDF before calling this method; the case keeps the switch complete.
                    case KORVELMediaKind::pdf: break;
                    }
                }
            }

            stream.emplace(session->streamDetails(delivered.prompt, models::Chat::Role::user, std::move(images),
                                                  std::move(videos), std::move(audio)));
            // One guard serves the whole stream, so repetition that builds up over several chunks
            // is seen, not just repetition within one.
            KORVELGenerationRepetitionGuard guard;
            for (;;) {
                auto next = stream->next();
                const std::optional<models::Generation> element = co_await next;
                if (!element) break;
                // Tested after each wait and before the element is used, so a chunk that arrives
                // once cancellation was requested is not delivered.
                if (generationCancelled(modelID, request.requestID)) throw CancellationError();
                if (const std::string* chunk = element->asChunk()) {
                    std::optional<RuntimeReasoningOutputUpdate> update;
                    // The projector works alongside the text: the chunk is delivered unchanged,
                    // and the update derived from it travels in the same call.
                    if (projector) update = projector->append(*chunk);
                    Task<void> delivering = deliver(request.onChunk, *chunk, std::move(update));
                    co_await std::move(delivering);
                    if (guard.append(*chunk)) throw EngineError(EngineError::Case::repetitiveOutputDetected);
                } else if (const models::GenerateCompletionInfo* info = element->asInfo()) {
                    // Reading goes on after the completion information, until the stream itself
                    // ends; should more than one arrive, the last is kept.
                    completion = *info;
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Dropping a stream that has not ended stops its producer before its next model step.
    }
    // Runs before the failure is rethrown, so the session has let go of the model by the time
    // `generateOnStrand` reclaims the cache.
    Task<void> settling = settle(*session);
    co_await std::move(settling);
    if (failure) std::rethrow_exception(failure);

    // Only a stream that ended without an error gets here, so a failed or cancelled generation
    // sends no closing reasoning update.
    if (projector) {
        if (std::optional<RuntimeReasoningOutputUpdate> last = projector->finalize()) {
            Task<void> delivering = deliver(request.onChunk, std::string(), std::move(last));
            co_await std::move(delivering);
        }
    }
    if (!completion) throw EngineError(EngineError::Case::completionMetadataMissing);
    const RuntimeGenerationMetrics metrics{completion->promptTokenCount, completion->generationTokenCount,
                                           completion->promptTime, completion->generateTime,
                                           stopReasonOf(completion->stopReason)};
    metrics.validate();
    co_return metrics;
}

Task<void> MLXRuntimeEngine::checkNemotronContext(const models::ModelContainer& container,
                                                  std::optional<std::int64_t> modelContextTokens,
                                                  const PersonaDeliveredPrompt& delivered, const GenerationRequest& request,
                                                  const std::optional<JSON>& context) {
    std::int64_t count = 0;
    // With instructions the input is counted in the form the persona delivery chose, whether they
    // ended up in the prompt or apart from it. Without them the delivered prompt equals
    // `request.prompt`, and the chat template can be counted directly.
    if (request.instructions) {
        Task<models::LMInput> preparing = container.prepare(userInput(delivered.prompt, {}, delivered.instructions, context));
        const models::LMInput prepared = co_await std::move(preparing);
        count = PromptTokenCount::ofPreparedInput(prepared);
    } else {
        Task<std::int64_t> counting = PromptTokenCount::ofChatTemplate(container.tokenizer(), request.prompt, context, true);
        count = co_await std::move(counting);
    }
    // `needed` stays empty when either number is below 1 or the sum does not fit in 64 bits, and
    // an empty value is refused below. With a window of 8192 and a prompt of 8000 tokens,
    // `maxTokens` of 192 gives exactly 8192 and passes, while 193 gives 8193 and throws.
    const std::optional<std::int64_t> needed =
        count > 0 && request.maxTokens > 0 ? checkedAdd(count, request.maxTokens) : std::nullopt;
    // An unknown or non-positive context window is refused as well, so this model does not
    // generate without a known limit.
    if (!modelContextTokens || *modelContextTokens <= 0 || !needed || *modelContextTokens < *needed) {
        throw EngineError(EngineError::Case::modelContextExceeded);
    }
}

MediaCancellationCheck MLXRuntimeEngine::mediaGenerationCancellationCheck(UUID requestID, std::string modelID,
                                                                          std::stop_token stop) {
    // The returned check blocks its thread and must not be called on the strand, which would then
    // wait for itself. Passing `stop` on makes the check see the stop request of the generation
    // rather than that of a task of its own.
    return [this, requestID, modelID = std::move(modelID), stop] {
        // Called on a hashing thread while the generation awaits the hashing, so the strand is
        // free to answer; this thread waits for it.
        start(strand_, checkMediaGenerationCancellation(requestID, modelID), stop).wait();
    };
}

Task<void> MLXRuntimeEngine::checkMediaGenerationCancellation(UUID requestID, std::string modelID) {
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // parameters into its frame but not captures, which would be gone once this temporary lambda
    // is destroyed.
    return [](MLXRuntimeEngine& engine, UUID requestID, std::string modelID) -> Task<void> {
        checkCancellation(co_await currentStopToken());
        const auto warm = engine.warmModels_.find(modelID);
        // A missing record counts as cancelled, and so does a record that is idle or busy with
        // another request, so media work stops as soon as the model no longer serves this request.
        if (warm == engine.warmModels_.end() || !warm->second.generationActive ||
            warm->second.activeGenerationRequestID != requestID || warm->second.generationCancelled ||
            engine.cancelledGenerationRequestIDs_.contains(requestID)) {
            throw CancellationError();
        }
    }(*this, requestID, std::move(modelID))
                                                .on(strand_);
}

bool MLXRuntimeEngine::generationCancelled(const std::string& modelID, const UUID& requestID) const {
    const auto warm = warmModels_.find(modelID);
    // Two places are consulted because the flag disappears with the record when the model is
    // unloaded, whereas the request ID stays in the set until the generation's own clean-up
    // removes it.
    return (warm != warmModels_.end() && warm->second.generationCancelled) || cancelledGenerationRequestIDs_.contains(requestID);
}

}  // namespace korvel::runtime
