// The streamed generation of one prepared request: acceptance on the caller's thread, then one
// detached task that checks the request against what preflight prepared, runs the engine with a
// growth lease, turns every outcome into numbered events, releases the reservation and replies.

#include <exception>
#include <memory>
#include <utility>

#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeServiceCommandRules.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELRuntimeService/RuntimeErrorMapping.h"
#include "KORVELRuntimeService/RuntimeEventEmitter.h"
#include "KORVELRuntimeService/RuntimeGrowthLease.h"
#include "KORVELRuntimeService/RuntimeService.h"

namespace korvel::runtime {

namespace {

// Progress of a stage whose work is not done is sent at most this often.
constexpr double progressInterval = 0.5;

// Sent in two places: by runStream to a second stream of a request still running, and by
// streamPreparedRequest when a precondition or the activation fails. Both use outputBudgetFailed
// as the code, so a client cannot tell the two apart.
std::string preparedReservationMessage() {
    return "Generation requires the matching prepared Local memory reservation from protocol-v" +
           std::to_string(RuntimeContract::protocolVersion) + " preflight.";
}

std::string completionMismatchMessage() {
    return "Authoritative runtime completion metrics did not match the exact protocol-v" +
           std::to_string(RuntimeContract::protocolVersion) + " prompt and output reservation.";
}

const char* const reasoningMismatchMessage = "Generation reasoning mode did not match the prepared preflight request.";
const char* const reasoningNotApprovedMessage =
    "Reasoning separation is not approved for this exact model revision and contract version.";

// Reports a refusal as an event and then returns normally. The caller ends with co_return, so
// runStream sees no exception and replies with a null error. If the emit itself throws, the
// exception reaches runStream, which offers one more event through deliverConversion.
Task<void> emitFailure(RuntimeEventEmitter& emitter, RuntimeErrorCode code, std::string message) {
    RuntimeEventFields fields;
    fields.errorCode = code;
    fields.message = std::move(message);
    Task<void> emitting = emitter.emit(RuntimeEventKind::failed, std::move(fields));
    co_await std::move(emitting);
}

// The event a stream ends with when `error` stopped it.
std::pair<RuntimeEventKind, RuntimeEventFields> conversionOf(const std::exception_ptr& error) {
    RuntimeEventFields fields;
    try {
        // Rethrown only to sort the error by type. `error` must not be null, which runStream
        // ensures by converting only a failure it has caught.
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return {RuntimeEventKind::cancelled, fields};
    } catch (const EngineError& engineError) {
        fields.errorCode = runtimeErrorCode(engineError.kind());
        fields.message = engineError.description();
        return {RuntimeEventKind::failed, fields};
    } catch (...) {
    }
    // Reached only by errors that are neither a cancellation nor an EngineError. The catch-all
    // handler is left empty so that both fields are filled here, from the exception pointer.
    fields.errorCode = RuntimeErrorCode::generationFailed;
    fields.message = runtimeErrorDescription(error);
    return {RuntimeEventKind::failed, fields};
}

// Offers the conversion of `error` as the stream's last event; the error the reply carries when
// even that could not be delivered.
Task<std::exception_ptr> deliverConversion(RuntimeEventEmitter& emitter, std::exception_ptr error) {
    auto [kind, fields] = conversionOf(error);
    std::exception_ptr undelivered;
    try {
        Task<void> emitting = emitter.emit(kind, std::move(fields));
        co_await std::move(emitting);
    } catch (...) {
        // What is returned is the error of the emit, not the one being converted. A failure that
        // reached the client as an event therefore gives a null result, and the reply then carries
        // no error.
        undelivered = std::current_exception();
    }
    co_return undelivered;
}

// Takes the shared pointer by value, so the coroutine frame keeps the emitter alive for as long as
// the engine holds the task that the onChunk callback returned.
Task<void> emitToken(std::shared_ptr<RuntimeEventEmitter> emitter, std::string text,
                     std::optional<RuntimeReasoningOutputUpdate> update) {
    RuntimeEventFields fields;
    fields.text = std::move(text);
    fields.reasoningUpdate = std::move(update);
    Task<void> emitting = emitter->emit(RuntimeEventKind::token, std::move(fields));
    co_await std::move(emitting);
}

// Drops an update of the stage last sent, within the interval, unless it completes the stage.
Task<void> emitThrottledProgress(std::shared_ptr<RuntimeEventEmitter> emitter, std::function<double()> uptime,
                                 RuntimeRequestProgress progress) {
    // Looked at before the throttle, so that a call whose update would be dropped still notices a
    // cancellation.
    checkCancellation(co_await currentStopToken());
    const double now = uptime();
    // Updates of one stage at 10.0, 10.3 and 10.5 seconds: the first is sent, the second dropped
    // (0.3 is below 0.5), the third sent (0.5 is not below 0.5). Dropped updates leave
    // lastProgressAt alone, so a fast run of them cannot push the next send back. A change of
    // stage, or completed units equal to the total, passes at once.
    if (emitter->lastProgress && emitter->lastProgress->stage == progress.stage &&
        progress.completedUnits != progress.totalUnits && now - emitter->lastProgressAt < progressInterval) {
        co_return;
    }
    // Kept even when the emit then fails.
    emitter->lastProgress = progress;
    emitter->lastProgressAt = now;
    RuntimeEventFields fields;
    // The move has to come after the copy into lastProgress, which the next call compares its
    // stage with.
    fields.requestProgress = std::move(progress);
    Task<void> emitting = emitter->emit(RuntimeEventKind::requestProgress, std::move(fields));
    co_await std::move(emitting);
}

}  // namespace

// The reply is called once on either path: here, before returning, when the command does not
// decode or cannot be streamed, and otherwise by runStream at its end. A command rejected here
// produces no event, as the emitter does not exist yet.
void RuntimeService::streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                                           KORVELRuntimeErrorReply reply) {
    RuntimeCommand command;
    try {
        command = RuntimeServiceCommandRules::decodeValidatedCommand(commandData);
        RuntimeServiceCommandRules::requireStreamableCommand(command);
    } catch (...) {
        reply(std::current_exception());
        return;
    }
    // Claimed here, in the order streams arrive, so that a second stream of a running request is
    // told apart before either task runs.
    bool claimed = false;
    {
        std::lock_guard lock(streamsMutex_);
        // insert reports false when the ID is already in the set. That result travels with the
        // task as `claimed` and decides who may release the request later.
        claimed = streamsInProgress_.insert(command.requestID).second;
    }
    // Must stay ahead of the detach below, which moves `command` away while its requestID is still
    // needed here.
    auto emitter = std::make_shared<RuntimeEventEmitter>(std::move(eventSink), command.requestID, *executor_, leaseWait_);
    detach(*executor_, runStream(std::move(command), std::move(emitter), claimed, std::move(reply)));
}

// The order at the end matters: last event, release of the reservation, removal of the claim,
// reply. A caller that has received the reply can count on the ID being free for another stream.
Task<void> RuntimeService::runStream(RuntimeCommand command, std::shared_ptr<RuntimeEventEmitter> emitter, bool claimed,
                                     KORVELRuntimeErrorReply reply) {
    // Copied because `command` is moved into streamPreparedRequest, while the cleanup below still
    // needs the ID.
    const UUID requestID = command.requestID;
    std::exception_ptr failure;
    try {
        if (claimed) {
            Task<void> streaming = streamPreparedRequest(std::move(command), emitter);
            co_await std::move(streaming);
        } else {
            // Another stream of this request is running: its reservation is not this stream's to
            // release, and its activation would fail anyway.
            Task<void> refusing = emitFailure(*emitter, RuntimeErrorCode::outputBudgetFailed, preparedReservationMessage());
            co_await std::move(refusing);
        }
    } catch (...) {
        // Only stored here, since C++ does not allow co_await inside a catch handler. The event is
        // sent after the block.
        failure = std::current_exception();
    }
    std::exception_ptr replyError;
    if (failure) {
        Task<std::exception_ptr> converting = deliverConversion(*emitter, failure);
        replyError = co_await std::move(converting);
    }
    // A refused stream skips this whole block. Otherwise it would release the reservation of the
    // stream still running and erase its claim.
    if (claimed) {
        try {
            // Runs before the claim is erased, so no new stream of this ID can claim it while the
            // old reservation is still being released. Exceptions are swallowed so that the erase
            // and the reply happen in any case.
            requestScheduler_->releaseRequestAndReevaluate(requestID);
        } catch (...) {
        }
        std::lock_guard lock(streamsMutex_);
        streamsInProgress_.erase(requestID);
    }
    reply(replyError);
}

// Refusals send a failed event and return; engine errors, cancellation and failed emits leave as
// exceptions for runStream to convert. The command must carry a session, a prompt and maxTokens,
// as these are dereferenced without a test.
Task<void> RuntimeService::streamPreparedRequest(RuntimeCommand command, std::shared_ptr<RuntimeEventEmitter> emitter) {
    // The prepared request: a warm model for the identity, its approved envelope at the warm
    // revision, the request's reservation, a ledger, and an activation that matches preflight.
    Task<std::optional<WarmIdentity>> asking = engine_->loadedIdentity(command.modelID, command.revision);
    const std::optional<WarmIdentity> loaded = co_await std::move(asking);
    const auto envelope = loaded ? approvedEnvelopes_.find(loaded->modelID) : approvedEnvelopes_.end();
    const std::optional<std::uint64_t> reserved = memoryManager_->requestReservationBytes(command.requestID);
    const std::vector<RuntimeMediaReference> media = command.media.value_or(std::vector<RuntimeMediaReference>{});
    // The order guards the dereferences: `loaded` is tested before its revision is read, and the
    // iterator is compared with end() before its entry is. An envelope approved for another
    // revision than the warm one does not count.
    const bool prepared =
        loaded && envelope != approvedEnvelopes_.end() && envelope->second.revision == loaded->revision && reserved;
    const std::optional<LocalMemoryLedgerSnapshot> snapshot = prepared ? memoryManager_->snapshot() : std::nullopt;
    // activateRequest comes last in the condition, so it is tried only once the model, envelope,
    // reservation and snapshot are all present.
    if (!prepared || !snapshot ||
        !requestScheduler_->activateRequest(
            command.requestID, *command.sessionID, loaded->modelID, loaded->revision,
            RuntimeBrightArcRequest::payloadFingerprint(*command.prompt, media, command.brightArc, command.instructions),
            *command.maxTokens)) {
        Task<void> refusing = emitFailure(*emitter, RuntimeErrorCode::outputBudgetFailed, preparedReservationMessage());
        co_await std::move(refusing);
        co_return;
    }

    // The reasoning switches preflight measured with, taken out whatever follows.
    const std::optional<RuntimeReasoningRequest> registered = reasoningRequestRegistry_.take(command.requestID);
    // A command without reasoning counts as a default request, so it matches only if preflight
    // registered the same default. A missing registration is refused just like a differing one.
    const RuntimeReasoningRequest effective = command.reasoning.value_or(RuntimeReasoningRequest{});
    if (!registered || *registered != effective) {
        Task<void> refusing = emitFailure(*emitter, RuntimeErrorCode::invalidCommand, reasoningMismatchMessage);
        co_await std::move(refusing);
        co_return;
    }
    // Stays empty when reasoning is off, and the engine then receives no contract.
    std::optional<KORVELReasoningOutputContract> contract;
    if (effective.enabled) {
        const KORVELReasoningOutputContract* approved = approvedContract(loaded->modelID, effective.contractVersion);
        if (!approved) {
            Task<void> refusing = emitFailure(*emitter, RuntimeErrorCode::invalidCommand, reasoningNotApprovedMessage);
            co_await std::move(refusing);
            co_return;
        }
        contract = *approved;
    }

    const std::uint64_t transient = transientAllowance(loaded->modelID);
    Task<std::uint64_t> configuring =
        engine_->configureAllocator(envelope->second.requiredBytes, *reserved, transient, snapshot->effectiveBudgetBytes);
    co_await std::move(configuring);
    // The lease gets the same envelope, reservation, transient allowance and budget that the
    // allocator was just configured with. Change both together, or the two would work to different
    // limits.
    RuntimeGrowthLease::Terms terms;
    terms.requestID = command.requestID;
    terms.envelope = envelope->second.requiredBytes;
    terms.transient = transient;
    terms.maximum = snapshot->effectiveBudgetBytes;
    terms.bytes = *reserved;
    // Shared because the beforeNextToken callback holds the lease during generation and this
    // method asks it afterwards whether growth was denied.
    auto lease = std::make_shared<RuntimeGrowthLease>(*executor_, terms, memoryManager_, *engine_, *emitter);

    // Emitted only after all the checks above, so a request refused by them ends in a failed event
    // with no generationStarted before it.
    Task<void> starting = emitter->emit(RuntimeEventKind::generationStarted);
    co_await std::move(starting);

    GenerationRequest generation;
    generation.requestID = command.requestID;
    // Model and revision come from the warm identity that was checked and activated, not from the
    // command.
    generation.modelID = loaded->modelID;
    generation.revision = loaded->revision;
    generation.prompt = *command.prompt;
    generation.media = media;
    generation.sessionID = command.sessionID;
    generation.maxTokens = *command.maxTokens;
    generation.reasoningContract = std::move(contract);
    generation.modelThinkingEnabled = effective.modelThinkingEnabled;
    generation.brightArc = command.brightArc;
    generation.instructions = command.instructions;
    generation.beforeNextToken = [lease](std::int64_t generated) { return lease->ensure(generated); };
    // Captures a copy of uptime_ rather than `this`, so the callback does not depend on the
    // service object.
    generation.onProgress = [emitter, uptime = uptime_](RuntimeRequestProgress progress) {
        return emitThrottledProgress(emitter, uptime, std::move(progress));
    };
    generation.onChunk = [emitter](std::string text, std::optional<RuntimeReasoningOutputUpdate> update) {
        return emitToken(emitter, std::move(text), std::move(update));
    };
    Task<RuntimeGenerationMetrics> generating = engine_->generate(std::move(generation));
    const RuntimeGenerationMetrics metrics = co_await std::move(generating);

    // Covers an engine that returns normally after a denied lease. Thrown ahead of the metrics
    // check, so that the denial is reported as a memory failure and not as a completion mismatch.
    if (lease->denied()) throw EngineError(EngineError::Case::incrementalMemoryUnavailable);
    if (!memoryManager_->validateActiveRequestCompletion(command.requestID, metrics.promptTokenCount,
                                                         metrics.generationTokenCount)) {
        Task<void> refusing = emitFailure(*emitter, RuntimeErrorCode::outputBudgetFailed, completionMismatchMessage());
        co_await std::move(refusing);
        co_return;
    }
    RuntimeEventFields fields;
    fields.generationMetrics = metrics;
    // A cancellation can end the stream in two ways: as a stop reason, which sends the event with
    // metrics from here, or as a CancellationError, which conversionOf turns into the same event
    // kind without metrics.
    Task<void> ending = emitter->emit(
        metrics.stopReason == RuntimeGenerationStopReason::cancelled ? RuntimeEventKind::cancelled : RuntimeEventKind::completed,
        std::move(fields));
    co_await std::move(ending);
}

}  // namespace korvel::runtime
