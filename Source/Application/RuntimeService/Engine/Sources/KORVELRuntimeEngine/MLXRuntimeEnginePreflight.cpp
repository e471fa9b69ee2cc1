// Preflight: the prompt of a request counted exactly as generation will prepare it, on the model
// an identity selects, under a cache-policy lease for the Nemotron and BrightArc models.

#include <exception>
#include <utility>

#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"
#include "KORVELModels/ModelContainer.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"
#include "KORVELRuntimeEngine/MediaReferenceResolution.h"
#include "KORVELRuntimeEngine/PromptTokenCount.h"
#include "KORVELRuntimeEngine/RuntimeModelIDs.h"
#include "KORVELRuntimeEngine/RuntimeUserInput.h"
#include "KORVELRuntimeEngine/TemplateContext.h"

namespace korvel::runtime {

// Counts the prompt tokens of a request on strand_ and returns them with the model's identity,
// context limit and memory profile. The model is resolved once and its record copied, because
// other strand work can run at every wait and may unload it. The cache-policy lease is held around
// the whole measurement and given back on success and failure alike. Flash models are counted
// through their executor, the others through their container.
Task<PreflightMeasurement> MLXRuntimeEngine::measurePreflight(PreflightRequest request) {
    return measurePreflightOnStrand(std::move(request)).on(strand_);
}

Task<PreflightMeasurement> MLXRuntimeEngine::measurePreflightOnStrand(PreflightRequest request) {
    auto [key, warm] = resolve(request.modelID, request.revision);
    // Opened after resolve, so a request that names no usable model throws before there is a lease
    // to give back.
    const std::optional<UUID> lease = openCachePolicyLease(key);

    std::optional<PreflightMeasurement> measured;
    // The exception is kept rather than left to propagate, so the lease is erased on both paths
    // before it is thrown again. Without a failure, measured is sure to hold a value.
    std::exception_ptr failure;
    try {
        // Named task: g++ 12 can destroy temporaries inside a co_await twice.
        Task<PreflightMeasurement> measuring = measureWarmModel(key, std::move(warm), std::move(request));
        measured = co_await std::move(measuring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (lease) nemotronCachePolicyLeases_.erase(*lease);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*measured);
}

Task<PreflightMeasurement> MLXRuntimeEngine::measureWarmModel(std::string key, WarmModel warm, PreflightRequest request) {
    // Stamped before any check, so a preflight that is then refused or cancelled still counts as a
    // use when models are ranked for eviction.
    stamp(key);
    // loadModel leaves the profile empty when the model directory yields no configuration, and
    // such a model is turned away here before any counting.
    if (!warm.requestMemoryProfile) throw EngineError(EngineError::Case::requestMemoryProfileUnavailable);
    const std::stop_token stop = co_await currentStopToken();
    checkCancellation(stop);

    PreflightMeasurement measurement;
    if (warm.flash) {
        Task<std::int64_t> counting = measureFlashPrompt(warm, request);
        measurement.exactPromptTokens = co_await std::move(counting);
        measurement.validatedModelContextTokens = warm.flash->contextLimit();
    } else {
        // The helper takes key, warm and request by reference; they live in this coroutine's
        // frame, which stays alive while it waits. The request is used up by the helper's moves
        // and must not be read afterwards.
        Task<std::int64_t> counting = measureContainerPrompt(key, warm, request);
        measurement.exactPromptTokens = co_await std::move(counting);
        measurement.validatedModelContextTokens = warm.modelContextTokens;
    }
    // Checked again because cancellation may have arrived during the count; a finished number is
    // then dropped.
    checkCancellation(stop);

    measurement.modelID = std::move(key);
    measurement.revision = std::move(warm.revision);
    measurement.requestMemoryProfile = std::move(*warm.requestMemoryProfile);
    co_return measurement;
}

Task<std::int64_t> MLXRuntimeEngine::measureFlashPrompt(const WarmModel& warm, PreflightRequest& request) {
    // Media files are looked up in the session's own attachment store, so media without a session
    // cannot be located.
    if (!request.media.empty() && !request.sessionID) throw EngineError(EngineError::Case::invalidMediaReference);
    // A request without a reasoning contract passes; one with a contract must name the flash
    // adapter.
    if (request.reasoningContract &&
        request.reasoningContract->runtimeAdapter != KORVELReasoningRuntimeAdapter::qwenFlashThinking) {
        throw EngineError(EngineError::Case::unsupportedModelIdentity);
    }
    std::vector<brightarc::KORVELFlashMedia> media;
    if (!request.media.empty()) {
        const std::stop_token stop = co_await currentStopToken();
        // The empty root selects the session's store, and the hook ties the guard's allocation
        // check to this task's stop token.
        Task<std::vector<ResolvedMedia>> resolving = resolveMediaReferences(
            std::move(request.media), *request.sessionID, warm.inputModalities, std::nullopt,
            brightarc::KORVELFlashResourceGuard::allocationHook(stop));
        std::vector<ResolvedMedia> resolved = co_await std::move(resolving);
        for (ResolvedMedia& item : resolved) media.push_back({std::move(item.reference), std::move(item.url)});
    }
    // The full preparation is run, media included, but only the length of its token list is used.
    Task<std::shared_ptr<const brightarc::KORVELFlashExecutor::Prepared>> preparing =
        warm.flash->prepare(std::move(request.prompt), std::move(media), std::move(request.brightArc),
                            request.modelThinkingEnabled, std::move(request.instructions), nullptr, {});
    const std::shared_ptr<const brightarc::KORVELFlashExecutor::Prepared> prepared = co_await std::move(preparing);
    co_return static_cast<std::int64_t>(prepared->tokens.size());
}

Task<std::int64_t> MLXRuntimeEngine::measureContainerPrompt(const std::string& key, const WarmModel& warm,
                                                            PreflightRequest& request) {
    // brightArc options belong to the flash route, so their presence here means the request was
    // made for another kind of model.
    if (request.brightArc || !warm.container) throw EngineError(EngineError::Case::unsupportedModelIdentity);
    // PDFs are refused before the persona probes and before any file is read.
    if (containsPDF(request.media)) throw EngineError::unsupportedInputModality("PDF");
    std::optional<JSON> context = templateContext(key, request.reasoningContract, request.modelThinkingEnabled);

    const bool instructed = request.instructions.has_value();
    PersonaDeliveredPrompt delivered{std::move(request.prompt), std::nullopt};
    if (instructed) {
        // Called directly rather than through deliverPersona, since this code is already on the
        // strand. The context is copied because the prompt itself still needs it below.
        Task<PersonaDeliveredPrompt> delivering = deliverPersonaOnStrand(key, warm.revision, warm.container,
                                                                         std::move(delivered.prompt),
                                                                         std::move(*request.instructions), context);
        delivered = co_await std::move(delivering);
    }

    // Plain text is counted from the chat template alone. A request that came with instructions
    // takes the longer route even if the persona was folded into the prompt and
    // delivered.instructions is empty.
    if (request.media.empty() && !instructed) {
        Task<std::int64_t> counting = PromptTokenCount::ofChatTemplate(warm.container->tokenizer(), std::move(delivered.prompt),
                                                                       std::move(context), key == RuntimeModelIDs::nemotron);
        co_return co_await std::move(counting);
    }

    std::vector<ResolvedMedia> media;
    if (!request.media.empty()) {
        if (!request.sessionID) throw EngineError(EngineError::Case::invalidMediaReference);
        Task<std::vector<ResolvedMedia>> resolving =
            resolveMediaReferences(std::move(request.media), *request.sessionID, warm.inputModalities);
        media = co_await std::move(resolving);
    }
    // media may be empty here, for an instructed request with text only.
    Task<models::LMInput> preparing = warm.container->prepare(
        userInput(std::move(delivered.prompt), media, std::move(delivered.instructions), std::move(context)));
    const models::LMInput prepared = co_await std::move(preparing);
    co_return PromptTokenCount::ofPreparedInput(prepared);
}

}  // namespace korvel::runtime
