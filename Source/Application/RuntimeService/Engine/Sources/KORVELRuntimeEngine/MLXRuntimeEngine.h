#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "KORVELCore/Catalogue/RuntimeModelRegistry.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Memory/LocalMemoryCodes.h"
#include "KORVELPlatform/Async/SharedTask.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELCore/Runtime/RuntimeGenerationMetrics.h"
#include "KORVELRuntimeEngine/EngineError.h"
#include "KORVELRuntimeEngine/GenerationRequest.h"
#include "KORVELRuntimeEngine/MediaReferenceResolution.h"
#include "KORVELRuntimeEngine/MLXModelLoaders.h"
#include "KORVELRuntimeEngine/PersonaDelivery.h"
#include "KORVELRuntimeEngine/PersonaDeliveryMode.h"
#include "KORVELRuntimeEngine/PreflightMeasurement.h"
#include "KORVELRuntimeEngine/RuntimeChatSession.h"
#include "KORVELRuntimeEngine/WarmModel.h"

namespace korvel::runtime {

// The engine of the runtime program: it owns every warm Local model of the process, the array
// library's process-wide memory and cache limits, and the bookkeeping that loading, preflight,
// generation and unloading share. One runtime service owns one engine.
//
// The engine is an actor on its own strand: every operation is a task that runs there, one at a
// time. An operation that waits (a load, input preparation, a generation step) lets other calls in
// meanwhile, so it reads the warm models again after each wait and writes a changed record back
// under its model ID. The operations of the warm-model lifecycle never wait. Tasks may be awaited
// from any executor; the engine must outlive every task it returned.
//
// Only the engine sets the array library's limits. The cache limit is held at zero while the
// Nemotron or BrightArc model is warm or a cache-policy lease is open.
class MLXRuntimeEngine final {
public:
    using ModelMap = RuntimeModelRegistry::ModelMap;

    // Sets the memory limit to the policy's 4 GiB floor and the cache limit to 256 MiB; logs
    // nothing. Without a registry no model is approved. `executor` runs the engine's strand;
    // `loaders` load the models of each family; `chatSessions` makes the chat session of each
    // generation on a container (the model library's when empty).
    MLXRuntimeEngine(Executor& executor, const RuntimeModelRegistry* registry = nullptr, MLXModelLoaders loaders = {},
                     ChatSessionFactory chatSessions = {});
    // The same with the approved models given directly.
    MLXRuntimeEngine(Executor& executor, ModelMap approvedModels, MLXModelLoaders loaders, ChatSessionFactory chatSessions = {});
    MLXRuntimeEngine(const MLXRuntimeEngine&) = delete;
    MLXRuntimeEngine& operator=(const MLXRuntimeEngine&) = delete;
    ~MLXRuntimeEngine();

    // The registry's models at construction; never changes, so any thread may read it.
    const ModelMap& approvedModels() const { return approvedModels_; }

    // --- Allocator limits

    // Sets the memory limit to the worker limit of the memory policy for these four byte counts
    // (passed to the array library as at most 2^63 − 1) and the cache limit to the policy's cache
    // bound for the configured maximum, or 0 while the Nemotron or BrightArc model is warm or a
    // lease is open; then reclaims the cache and logs the limits. Returns the worker limit.
    // Throws EngineError(allocatorConfigurationInvalid), with both limits unchanged and nothing
    // logged, when the policy gives no limit.
    Task<std::uint64_t> configureAllocator(std::uint64_t modelEnvelopeBytes, std::uint64_t requestReservationBytes,
                                           std::uint64_t transientAllowanceBytes, std::uint64_t configuredMaximumBytes);

    // --- Loading

    // Makes an approved model warm at its approved revision: at once when it is warm already;
    // otherwise through the one load task of that model ID (concurrent calls share it), which
    // checks the installation record, loads the model by family and derives its context window
    // and request-memory profile. Each caller then registers the result (stamping it), reclaims
    // the cache ("modelLoadCompleted", or "modelLoadFailed" before rethrowing) and closes its
    // cache-policy lease. A caller waits for the load's outcome even when its own task is
    // cancelled; only `unloadAll` stops a load.
    // Throws unsupportedModelIdentity for a model or revision that is not approved (no lease is
    // opened), revisionMismatch while another revision is warm, and the errors of the load:
    // EngineError, or what the family's loader, processor or executor throws, unchanged.
    Task<void> load(std::string modelID, std::string revision);

    // --- Preflight

    // Counts the prompt of `request` as the warm model it selects will be given it, without
    // generating: the same chat template, companion-instruction delivery, verified media and
    // BrightArc preparation as `generate`. Returns the count with the model's context window and
    // request-memory profile. Stamps the model as used even when it fails afterwards; holds a
    // cache-policy lease (Nemotron, BrightArc) until it ends; may learn a persona delivery mode.
    // Changes nothing else.
    //
    // Container models: a request without media or instructions counts the chat template over one
    // user message (the plain encoding when the tokenizer has none, except for the Nemotron
    // model, which throws MissingChatTemplateError); otherwise the input the model's processor
    // prepares is counted (its first sequence length, else its tokens). The BrightArc model counts
    // the tokens its executor prepares and reports the executor's context limit.
    //
    // Throws the identity errors of `resolveWarmModel`; requestMemoryProfileUnavailable;
    // unsupportedModelIdentity for BrightArc options on another model or a reasoning contract the
    // model cannot take; unsupportedInputModality("PDF") for a PDF on a container model;
    // invalidMediaReference for media without a Session; the errors of `resolveMediaReferences`,
    // `templateContext`, the processor, the tokenizer and the executor, unchanged; and
    // CancellationError when the calling task is cancelled.
    Task<PreflightMeasurement> measurePreflight(PreflightRequest request);

    // --- Generation

    // Generates the answer to `request` on the warm model it selects, one generation per model at
    // a time, and returns its metrics. Every text chunk is handed to `request.onChunk` on the
    // engine's strand as it arrives; the engine serves other calls between chunks (how
    // `cancelGeneration` reaches a running generation). Delivered text is never taken back.
    //
    // The model is busy from the start (stamped as used, `generationActive`, this request as its
    // active one) to the end, and holds a cache-policy lease throughout (Nemotron, BrightArc).
    // Every exit, success or failure, forgets the request's cancellation, leaves the model idle
    // when it is still warm with this request active, reclaims the cache ("generationTerminal")
    // and closes the lease.
    //
    // The BrightArc model is handed to its executor (prefill in chunks of 32 tokens) with a
    // `KORVELFlashCancellation` that `cancelGeneration` sets; its chunks and progress reach the
    // callbacks on the strand, and a lease that refuses a further token ends it with
    // incrementalMemoryUnavailable. Every other model generates through
    // a chat session made with `generationParameters`, the delivered persona, the chat-template
    // context and `runtimeMediaProcessing()`; the reasoning projector of the request's contract
    // (its thinking switch follows `modelThinkingEnabled` for the `nemotronThinking` adapter, on
    // otherwise) turns chunks into reasoning updates, and its last update arrives as a chunk with
    // empty text. The stream's stop reason is passed through: `stop`, `length`, or `cancelled`
    // when `beforeNextToken` said no. Tool calls are ignored.
    //
    // Throws the identity errors of `resolveWarmModel`; generationAlreadyActive, changing
    // nothing, while the model generates; unsupportedModelIdentity for BrightArc options on
    // another model, a container-less model or a reasoning contract the model cannot take;
    // unsupportedInputModality("PDF") for a PDF and ("media") for any media on the Nemotron model;
    // invalidMediaReference for media without a Session; modelContextExceeded when the Nemotron
    // model's exact prompt plus `maxTokens` exceeds its context window (or `maxTokens` < 1);
    // repetitiveOutputDetected after the chunk that made the output a loop was delivered;
    // completionMetadataMissing when the stream ends without completion information;
    // RuntimeContractError(invalidGenerationMetrics) for impossible metrics; CancellationError
    // when the generation was cancelled (by `cancelGeneration`, `unloadAll` or its task); and the
    // errors of media resolution, input preparation, the stream, `onChunk` and the executor,
    // unchanged.
    Task<RuntimeGenerationMetrics> generate(GenerationRequest request);

    // Throws CancellationError unless the calling task runs on, `modelID` is warm and generating
    // `requestID`, and that generation was not cancelled. Media of a generation are checked with
    // it before each file and between hashed chunks.
    Task<void> checkMediaGenerationCancellation(UUID requestID, std::string modelID);

    // --- Warm-model lifecycle (none of these waits)

    // The warm model an identity selects. With a model ID: that model, at any warm revision when
    // none is given (modelNotLoaded when it is not warm, revisionMismatch for another revision).
    // A revision without a model ID: modelIdentityRequired. Neither: the only warm model
    // (modelNotLoaded with none, modelIdentityRequired with several). Texts compare exactly.
    Task<std::pair<std::string, WarmModel>> resolveWarmModel(std::optional<std::string> modelID,
                                                             std::optional<std::string> revision);
    // Stamps a warm model with the next use ordinal; nothing when it is not warm.
    Task<void> markUsed(std::string modelID);

    // Sets the cancellation flags of the generation running for `requestID` (the BrightArc flag
    // under its lock) and records the request as cancelled; false when no warm model is
    // generating it.
    Task<bool> cancelGeneration(UUID requestID);

    // The warm model an identity selects: by model ID (any warm revision when none is given), or
    // the only warm model when neither is given. Nothing whenever the identity rules refuse.
    Task<std::optional<WarmIdentity>> loadedIdentity();
    Task<std::optional<WarmIdentity>> loadedIdentity(std::optional<std::string> modelID,
                                                     std::optional<std::string> revision);
    // Every warm model, in model-ID order.
    Task<std::vector<WarmIdentity>> warmIdentities();

    // Drops an idle warm model and reclaims the cache ("modelUnloaded"); returns its ID, or nothing
    // when the model is not warm. Throws revisionMismatch for another warm revision and
    // generationAlreadyActive (keeping the model) while it generates.
    Task<std::optional<std::string>> unload(std::string modelID, std::string revision);

    // Drops every warm model, marking running generations cancelled (they end at their next
    // check, holding their model until then), cancels every load in flight, reclaims the cache
    // ("allModelsUnloaded") and returns the IDs of the models that were warm.
    Task<std::vector<std::string>> unloadAll();

    // Marks a warm model as kept (or not) at pressure `high`. Throws modelNotLoaded or
    // revisionMismatch.
    Task<void> configureRetention(std::string modelID, std::string revision, bool keepInMemory);

    // Names the protected fallback model (absent values clear it); it need not be warm. Only an
    // identity with both values protects a model.
    Task<void> configureProtectedFallback(std::optional<std::string> modelID, std::optional<std::string> revision);

    // Unloads the idle models the retention policy gives up at this pressure, least recently used
    // first, reclaiming the cache ("pressureEviction") when any went. Returns them in that order.
    Task<std::vector<WarmIdentity>> unloadEligibleIdleModels(LocalMemoryPressure pressure);

    // For the Nemotron and BrightArc models: opens a lease, sets the cache limit to 0 and reclaims
    // the cache ("nemotronCacheDisabled"). Nothing for any other model.
    Task<std::optional<UUID>> beginNemotronCachePolicy(std::string modelID);
    // Closes a lease. The cache limit stays where it is until the next configureAllocator.
    Task<void> endNemotronCachePolicy(UUID lease);

    // --- Persona delivery

    // How `instructions` reach the model `container` holds, warm at `revision`, under this
    // template context. Without instructions nothing changes. Otherwise the mode learned for the
    // key model|revision|thinking is used; the first time, two inputs that differ only in a probe
    // system message are prepared and compared: equal tokens mean the template drops the system
    // role (`framedUser`), else `system`. An error of either preparation propagates and nothing is
    // learned.
    Task<PersonaDeliveredPrompt> deliverPersona(std::string modelID, std::string revision,
                                                std::shared_ptr<models::ModelContainer> container, std::string prompt,
                                                std::optional<std::string> instructions,
                                                std::optional<JSON> templateContext);

    // --- For tests only

    // A copy of the engine's state.
    struct State {
        std::map<std::string, WarmModel, std::less<>> warmModels;
        std::map<std::string, PersonaDeliveryMode, std::less<>> personaDeliveryModes;
        std::set<std::string, std::less<>> inFlightLoadIDs;
        std::set<UUID> nemotronCachePolicyLeases;
        std::set<UUID> cancelledGenerationRequestIDs;
        std::uint64_t useOrdinal = 0;
    };
    Task<State> stateForTesting();
    // Registers `model` as warm under `modelID`, replacing any record there.
    Task<void> placeWarmModelForTesting(std::string modelID, WarmModel model);
    // Starts `body` as the load in flight for `modelID`; it runs on the engine with the load's own
    // stop token.
    Task<void> placeInFlightLoadForTesting(std::string modelID, std::function<Task<WarmModel>()> body);
    // Changes a warm model's record at once. Only from code that already runs on the engine's
    // strand, such as a log sink while an engine call logs.
    void modifyWarmModelOnStrandForTesting(const std::string& modelID, const std::function<void(WarmModel&)>& change);

private:
    struct InFlightLoad {
        SharedTask<WarmModel> task;
        std::stop_source stop;
        // Tells this load from a later one of the same model after `unloadAll` dropped it.
        std::uint64_t serial = 0;
    };

    Task<PersonaDeliveredPrompt> deliverPersonaOnStrand(std::string modelID, std::string revision,
                                                        std::shared_ptr<models::ModelContainer> container,
                                                        std::string prompt, std::string instructions,
                                                        std::optional<JSON> templateContext);

    Task<void> loadOnStrand(std::string modelID, std::string revision);

    Task<RuntimeGenerationMetrics> generateOnStrand(GenerationRequest request);
    Task<RuntimeGenerationMetrics> generateWithExecutor(const std::string& key, const WarmModel& warm, GenerationRequest& request);
    // The generation on a model container. Runs on the strand.
    Task<RuntimeGenerationMetrics> performGeneration(std::shared_ptr<models::ModelContainer> container, std::string modelID,
                                                     std::optional<std::int64_t> modelContextTokens, std::string revision,
                                                     GenerationRequest request);
    // Fails with modelContextExceeded unless the Nemotron prompt plus `maxTokens` fits.
    Task<void> checkNemotronContext(const models::ModelContainer& container, std::optional<std::int64_t> modelContextTokens,
                                    const PersonaDeliveredPrompt& delivered, const GenerationRequest& request,
                                    const std::optional<JSON>& context);
    // The check `performGeneration` hands to media resolution: `checkMediaGenerationCancellation`
    // awaited from a hashing thread.
    MediaCancellationCheck mediaGenerationCancellationCheck(UUID requestID, std::string modelID, std::stop_token stop);
    // Whether the running generation of `requestID` on `modelID` was asked to stop.
    bool generationCancelled(const std::string& modelID, const UUID& requestID) const;

    Task<PreflightMeasurement> measurePreflightOnStrand(PreflightRequest request);
    // The steps of a preflight after its lease was opened. Runs on the strand.
    Task<PreflightMeasurement> measureWarmModel(std::string key, WarmModel warm, PreflightRequest request);
    Task<std::int64_t> measureFlashPrompt(const WarmModel& warm, PreflightRequest& request);
    Task<std::int64_t> measureContainerPrompt(const std::string& key, const WarmModel& warm, PreflightRequest& request);
    // The load task: validates the folder, loads by family, derives the context window and
    // profile. Runs on the strand.
    Task<WarmModel> loadModel(CuratedModel entry, std::string revision);

    // On the strand, without waiting: the bodies of resolveWarmModel and markUsed.
    std::pair<std::string, WarmModel> resolve(const std::optional<std::string>& modelID,
                                              const std::optional<std::string>& revision) const;
    void stamp(const std::string& modelID);
    // Opens a load in flight running `body` with a stop source of its own.
    InFlightLoad& startInFlightLoad(const std::string& modelID, std::function<Task<WarmModel>()> body);
    void reclaimCache(std::string_view reason) const;
    std::optional<UUID> openCachePolicyLease(const std::string& modelID);

    Strand strand_;
    const ModelMap approvedModels_;
    std::map<std::string, WarmModel, std::less<>> warmModels_;
    std::map<std::string, PersonaDeliveryMode, std::less<>> personaDeliveryModes_;
    std::map<std::string, InFlightLoad, std::less<>> inFlightLoads_;
    std::set<UUID> nemotronCachePolicyLeases_;
    std::set<UUID> cancelledGenerationRequestIDs_;
    std::uint64_t useOrdinal_ = 0;
    std::uint64_t loadSerial_ = 0;
    std::optional<std::string> protectedFallbackModelID_;
    std::optional<std::string> protectedFallbackRevision_;
    Logger memoryLogger_;
    const MLXModelLoaders loaders_;
    const ChatSessionFactory chatSessions_;
};

}  // namespace korvel::runtime
