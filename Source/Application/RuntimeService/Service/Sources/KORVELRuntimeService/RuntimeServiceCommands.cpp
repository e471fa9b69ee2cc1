/*
 * Decodes a runtime command, runs it against the engine, the request scheduler and the memory
 * manager, and turns the outcome into an encoded event for the caller. sendWithCommandData answers
 * at once what needs no work and detaches the rest as answer, which awaits execute, which awaits
 * dispatch, which picks a handler by command kind. Handlers throw on malformed commands, and
 * execute turns those exceptions into a failure event. Handlers that change the scheduler log a
 * snapshot of it before they reply. The lookups at the end supply reasoning contracts and memory
 * allowances.
 */
#include <limits>

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/Runtime/RuntimeServiceCommandRules.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELRuntimeService/RuntimeErrorMapping.h"
#include "KORVELRuntimeService/RuntimeEventEncoding.h"
#include "KORVELRuntimeService/RuntimeService.h"

namespace korvel::runtime {

namespace {

RuntimeContractError invalidCommand() { return RuntimeContractError(RuntimeContractError::Case::invalidCommand); }

// Copies the command's request ID onto the event, so the caller can match the answer to its
// request. The error fields stay untouched; refusal fills them.
RuntimeEvent replyTo(const RuntimeCommand& command, RuntimeEventKind kind, std::optional<std::string> text = std::nullopt) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = command.requestID;
    event.kind = kind;
    event.text = std::move(text);
    return event;
}

// For a well-formed command that finds nothing to act on, such as a cancel with no matching
// request. The handler returns this event rather than throwing, so it does not pass through
// commandFailureEvent.
RuntimeEvent refusal(const RuntimeCommand& command, std::string message) {
    RuntimeEvent event = replyTo(command, RuntimeEventKind::failed);
    event.errorCode = RuntimeErrorCode::invalidCommand;
    event.message = std::move(message);
    return event;
}

// Only the encoding is inside the try. Were the success reply in there too, an exception from it
// would be caught and the same reply called a second time.
void answerWithEvent(const KORVELRuntimeDataReply& reply, const RuntimeEvent& event) {
    std::string data;
    try {
        data = encodeRuntimeEvent(event);
    } catch (...) {
        reply(std::nullopt, std::current_exception());
        return;
    }
    reply(std::move(data), nullptr);
}

}  // namespace

// Undecodable data is answered with an exception, not an event: without a decoded command there is
// no request ID to put on one.
void RuntimeService::sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) {
    RuntimeCommand command;
    try {
        command = RuntimeServiceCommandRules::decodeValidatedCommand(commandData);
    } catch (...) {
        reply(std::nullopt, std::current_exception());
        return;
    }
    // The version handshake (and the refusal of `generate`, which needs a stream) is answered
    // on the calling thread.
    if (const auto immediate = RuntimeServiceCommandRules::immediateSendAnswer(command)) {
        answerWithEvent(reply, *immediate);
        return;
    }
    // Command and reply are moved into the detached task, because this call may return before the
    // work is done and its own locals are gone by then.
    detach(*executor_, answer(std::move(command), std::move(reply)));
}

Task<void> RuntimeService::answer(RuntimeCommand command, KORVELRuntimeDataReply reply) {
    Task<RuntimeEvent> executing = execute(std::move(command));
    const RuntimeEvent event = co_await std::move(executing);
    answerWithEvent(reply, event);
}

Task<RuntimeEvent> RuntimeService::execute(RuntimeCommand command) {
    std::exception_ptr failure;
    try {
        // dispatch gets a copy, because the command is still needed here after a failure to build
        // the failure event.
        Task<RuntimeEvent> handling = dispatch(command);
        co_return co_await std::move(handling);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return commandFailureEvent(command, failure);
}

// The command is passed by value down to the handlers, so each coroutine frame owns what it reads
// after a suspension.
Task<RuntimeEvent> RuntimeService::dispatch(RuntimeCommand command) {
    using K = RuntimeCommandKind;
    switch (command.kind) {
        case K::negotiate: co_return replyTo(command, RuntimeEventKind::negotiated);
        // The dereference relies on immediateSendAnswer having an answer for generate.
        // sendWithCommandData normally sends that answer before dispatch is reached.
        case K::generate: co_return *RuntimeServiceCommandRules::immediateSendAnswer(command);
        case K::load: co_return co_await handleLoad(std::move(command));
        case K::preflight: co_return co_await handlePreflight(std::move(command));
        case K::queueStatus: co_return co_await handleQueueStatus(std::move(command));
        case K::invalidateSessionQueue: co_return co_await handleInvalidateSessionQueue(std::move(command));
        case K::cancel: co_return co_await handleCancel(std::move(command));
        case K::unload: co_return co_await handleUnload(std::move(command));
        case K::configureMemory: co_return co_await handleConfigureMemory(std::move(command));
        case K::configureExternalMemoryHeadroom: co_return co_await handleConfigureExternalMemoryHeadroom(std::move(command));
        case K::configureFallback: co_return co_await handleConfigureFallback(std::move(command));
        case K::configureModelRetention: co_return co_await handleConfigureModelRetention(std::move(command));
    }
    // Reached only by a kind that matches no case above.
    throw invalidCommand();
}

// Logging must not change a command's outcome: a failure to take or encode the snapshot drops the
// log line and the caller carries on.
void RuntimeService::logSchedulerSnapshot(std::string_view reason) {
    std::string json;
    try {
        json = encodeLogJSON(toOrderedJSON(requestScheduler_->schedulerSnapshot(now_())));
    } catch (...) {
        return;
    }
    memoryLogger_.notice("Request scheduler " + std::string(reason) + ": " + json);
}

Task<RuntimeEvent> RuntimeService::handleLoad(RuntimeCommand command) {
    if (!command.modelID || !command.revision) throw invalidCommand();
    Task<void> loading = loadModel(*command.modelID, *command.revision);
    co_await std::move(loading);
    // A load of another revision that joined a running load of the same model shares its success,
    // though its own revision was never loaded.
    Task<std::optional<WarmIdentity>> asking = engine_->loadedIdentity(*command.modelID, std::nullopt);
    const std::optional<WarmIdentity> warm = co_await std::move(asking);
    // If revision B joined a running load of A, the engine reports A here and the command fails
    // with revisionMismatch instead of claiming that B is ready.
    if (warm && warm->revision != *command.revision) throw EngineError(EngineError::Case::revisionMismatch);
    co_return replyTo(command, RuntimeEventKind::ready);
}

// An outcome holds either an admission, answered with its output budget, or a queue record; the
// dereference of queueRecord depends on that. An unknown request ID is refused.
Task<RuntimeEvent> RuntimeService::handleQueueStatus(RuntimeCommand command) {
    const std::optional<LocalRequestSchedulingOutcome> outcome = requestScheduler_->outcome(command.requestID);
    if (!outcome) co_return refusal(command, "No queued or prepared request exists for this request identity.");
    if (const auto* admission = outcome->admission()) {
        RuntimeEvent event = replyTo(command, RuntimeEventKind::preflighted);
        event.outputBudget = admission->budget;
        co_return event;
    }
    RuntimeEvent event = replyTo(command, RuntimeEventKind::queued);
    event.queueRecord = *outcome->queueRecord();
    co_return event;
}

// The reply text is the number of removed requests: three removed gives "3", and a session with
// nothing queued still succeeds with "0".
Task<RuntimeEvent> RuntimeService::handleInvalidateSessionQueue(RuntimeCommand command) {
    if (!command.sessionID) throw invalidCommand();
    const LocalRequestSessionRemoval removal = requestScheduler_->removeQueuedRequests(*command.sessionID);
    logSchedulerSnapshot("sessionQueueInvalidated");
    co_return replyTo(command, RuntimeEventKind::queueInvalidated, std::to_string(removal.removed.size()));
}

Task<RuntimeEvent> RuntimeService::handleCancel(RuntimeCommand command) {
    // The request may still wait in the scheduler or already run in the engine, so both are asked,
    // the engine even after a withdrawal. Success from either is enough; the refusal needs both to
    // report nothing.
    const bool withdrawn = requestScheduler_->cancel(command.requestID).cancelled;
    Task<bool> stopping = engine_->cancelGeneration(command.requestID);
    const bool stopped = co_await std::move(stopping);
    logSchedulerSnapshot("requestCancelled");
    if (!withdrawn && !stopped) co_return refusal(command, "No generation was active.");
    co_return replyTo(command, RuntimeEventKind::cancelled);
}

// Model ID and revision come together or not at all: both unload that one model, neither unloads
// everything, and one alone is invalid.
Task<RuntimeEvent> RuntimeService::handleUnload(RuntimeCommand command) {
    if (command.modelID.has_value() != command.revision.has_value()) throw invalidCommand();
    if (command.modelID) {
        Task<std::optional<std::string>> unloading = engine_->unload(*command.modelID, *command.revision);
        // The commitment is released only after the engine has unloaded, and under the identifier
        // the engine returns. Released earlier, the ledger would offer memory that the model still
        // occupies. An empty result releases nothing.
        if (const std::optional<std::string> unloaded = co_await std::move(unloading)) {
            memoryManager_->releaseCommitment(*unloaded);
        }
    } else {
        Task<std::vector<std::string>> unloading = engine_->unloadAll();
        for (const std::string& unloaded : co_await std::move(unloading)) memoryManager_->releaseCommitment(unloaded);
    }
    co_return replyTo(command, RuntimeEventKind::unloaded);
}

Task<RuntimeEvent> RuntimeService::handleConfigureMemory(RuntimeCommand command) {
    // Only a missing value is refused here; a zero is handed on to the scheduler.
    if (!command.configuredMemoryBytes) throw invalidCommand();
    requestScheduler_->setConfiguredMaxBytesAndReevaluate(*command.configuredMemoryBytes);
    logSchedulerSnapshot("memoryBudgetChanged");
    co_return replyTo(command, RuntimeEventKind::memoryConfigured);
}

Task<RuntimeEvent> RuntimeService::handleConfigureExternalMemoryHeadroom(RuntimeCommand command) {
    if (!command.externalMemoryHeadroomBytes) throw invalidCommand();
    // handlePreflight adds this value to the model's transient allowance for each request it
    // submits. Unlike the memory budget, a change here does not re-evaluate requests already
    // submitted.
    externalMemoryHeadroom_.setBytes(*command.externalMemoryHeadroomBytes);
    co_return replyTo(command, RuntimeEventKind::memoryConfigured, std::to_string(*command.externalMemoryHeadroomBytes));
}

Task<RuntimeEvent> RuntimeService::handleConfigureFallback(RuntimeCommand command) {
    if (command.modelID.has_value() != command.revision.has_value()) throw invalidCommand();
    if (command.modelID) {
        // The envelope must exist for the model, carry the same revision and be marked as
        // protecting the fallback. The three failures give the same error.
        const auto envelope = approvedEnvelopes_.find(*command.modelID);
        if (envelope == approvedEnvelopes_.end() || envelope->second.revision != *command.revision ||
            !envelope->second.protectsFallback) {
            throw ServiceError::fallbackConfigurationRejected();
        }
        // The memory manager goes first because it can refuse: its false ends the command before
        // the engine records the identity.
        if (!memoryManager_->configureProtectedFallback(envelope->second)) throw ServiceError::fallbackConfigurationRejected();
        Task<void> recording = engine_->configureProtectedFallback(command.modelID, command.revision);
        co_await std::move(recording);
    } else {
        memoryManager_->configureProtectedFallback(std::nullopt);
        Task<void> clearing = engine_->configureProtectedFallback(std::nullopt, std::nullopt);
        co_await std::move(clearing);
    }
    // Comes after both updates, so the scheduler re-examines requests with the memory manager and
    // the engine already on the new setting.
    requestScheduler_->reevaluate(std::nullopt);
    logSchedulerSnapshot("fallbackConfigurationChanged");
    co_return replyTo(command, RuntimeEventKind::fallbackConfigured, command.modelID.value_or("none"));
}

Task<RuntimeEvent> RuntimeService::handleConfigureModelRetention(RuntimeCommand command) {
    // keepInMemory is tested for presence, not value, so an explicit false is accepted and
    // answered with the text "false".
    if (!command.modelID || !command.revision || !command.keepInMemory) throw invalidCommand();
    Task<void> configuring = engine_->configureRetention(*command.modelID, *command.revision, *command.keepInMemory);
    co_await std::move(configuring);
    co_return replyTo(command, RuntimeEventKind::modelRetentionConfigured, *command.keepInMemory ? "true" : "false");
}

// Returns a pointer into reasoningContractsByModelID_, valid only while that entry stays in the
// map. The result is null for a missing version, an unknown model, a version other than the stored
// one (1 asked, 2 stored), a contract that fails validation, or the unstructured format.
const KORVELReasoningOutputContract* RuntimeService::approvedContract(const std::string& modelID,
                                                                      const std::optional<std::int64_t>& contractVersion) const {
    if (!contractVersion) return nullptr;
    const auto contract = reasoningContractsByModelID_.find(modelID);
    if (contract == reasoningContractsByModelID_.end()) return nullptr;
    const KORVELReasoningOutputContract& found = contract->second;
    if (found.version != *contractVersion || !found.validate() || found.format == KORVELReasoningOutputFormat::unstructured) {
        return nullptr;
    }
    return &found;
}

// Turns a missing model ID and every null from approvedContract into an invalidCommand exception,
// so callers can use the reference without a check.
const KORVELReasoningOutputContract& RuntimeService::approvedReasoningContract(
    const std::optional<std::string>& modelID, const std::optional<std::int64_t>& contractVersion) const {
    const KORVELReasoningOutputContract* found = modelID ? approvedContract(*modelID, contractVersion) : nullptr;
    if (!found) throw invalidCommand();
    return *found;
}

// A model without its own entry gets the default allowance, so the lookup cannot fail for an
// unlisted model.
std::uint64_t RuntimeService::transientAllowance(const std::string& modelID) const {
    const auto found = transientAllowancesByModelID_.find(modelID);
    return found == transientAllowancesByModelID_.end() ? defaultTransientAllowanceBytes : found->second;
}

}  // namespace korvel::runtime
