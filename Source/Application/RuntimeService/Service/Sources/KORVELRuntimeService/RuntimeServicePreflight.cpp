/*
 * Measures a prompt with the engine and submits it to the request scheduler, which either admits
 * it with an output budget or queues it. The measurement supplies the token counts, the memory
 * profile and the model identity that the admission request is built from. The caller gets a
 * preflighted or a queued event accordingly.
 */
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELRuntimeService/RuntimeEventEncoding.h"
#include "KORVELRuntimeService/RuntimeService.h"

namespace korvel::runtime {

Task<RuntimeEvent> RuntimeService::handlePreflight(RuntimeCommand command) {
    const auto invalidCommand = [] { return RuntimeContractError(RuntimeContractError::Case::invalidCommand); };
    // Model ID and revision may be absent; the admission below therefore takes both from the
    // measurement, not from the command.
    if (!command.prompt || !command.sessionID || !command.maxTokens) throw invalidCommand();

    PreflightRequest request;
    // A contract is looked up only for enabled reasoning, and an unapproved one throws before
    // anything is measured or stored. The thinking setting below is passed on even when reasoning
    // is disabled.
    if (command.reasoning && command.reasoning->enabled) {
        request.reasoningContract = approvedReasoningContract(command.modelID, command.reasoning->contractVersion);
    }
    if (command.reasoning) request.modelThinkingEnabled = command.reasoning->modelThinkingEnabled;
    request.modelID = command.modelID;
    request.revision = command.revision;
    request.prompt = *command.prompt;
    request.media = command.media.value_or(std::vector<RuntimeMediaReference>{});
    request.sessionID = command.sessionID;
    request.brightArc = command.brightArc;
    request.instructions = command.instructions;
    Task<PreflightMeasurement> measuring = engine_->measurePreflight(request);
    const PreflightMeasurement measurement = co_await std::move(measuring);

    // Stored once measured; a refusal below leaves it for the stream to find missing its reservation.
    reasoningRequestRegistry_.store(command.requestID, command.reasoning.value_or(RuntimeReasoningRequest{}));

    // The reserved headroom is the external headroom plus the model's allowance, for example 1000
    // + 500 = 1500 bytes. A sum that does not fit in 64 bits is refused, as a wrapped value would
    // reserve far too little.
    const std::optional<std::uint64_t> headroom =
        checkedAdd(externalMemoryHeadroom_.bytes(), transientAllowance(measurement.modelID));
    if (!headroom) throw invalidCommand();

    LocalRequestAdmissionRequest admission;
    admission.requestID = command.requestID;
    admission.sessionID = *command.sessionID;
    admission.modelID = measurement.modelID;
    admission.revision = measurement.revision;
    admission.requestedMaxOutputTokens = *command.maxTokens;
    admission.exactPromptTokens = measurement.exactPromptTokens;
    // Covers the same prompt, media, brightArc and instructions that were measured, so the
    // admission is tied to that content and not just to its token count.
    admission.transmittedTextSHA256 =
        RuntimeBrightArcRequest::payloadFingerprint(*command.prompt, request.media, command.brightArc, command.instructions);
    admission.validatedModelContextTokens = measurement.validatedModelContextTokens;
    admission.runtimeOutputCapTokens = RuntimeCommand::maximumGenerateTokens;
    admission.reservedHeadroomBytes = *headroom;
    admission.incremental = true;
    admission.profile = measurement.requestMemoryProfile;

    const LocalRequestSchedulingOutcome outcome = requestScheduler_->submit(admission, now_());
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = command.requestID;
    if (const auto* admitted = outcome.admission()) {
        // The scheduler has already admitted the request, so a failure to log it must not turn the
        // answer into an error.
        try {
            memoryLogger_.notice("Request memory admission: " + encodeLogJSON(toJSON(*admitted)));
        } catch (...) {
        }
        event.kind = RuntimeEventKind::preflighted;
        event.outputBudget = admitted->budget;
        co_return event;
    }
    logSchedulerSnapshot("preflightQueued");
    event.kind = RuntimeEventKind::queued;
    // Without an admission the outcome must hold a queue record, which this dereference relies on.
    event.queueRecord = *outcome.queueRecord();
    co_return event;
}

}  // namespace korvel::runtime
