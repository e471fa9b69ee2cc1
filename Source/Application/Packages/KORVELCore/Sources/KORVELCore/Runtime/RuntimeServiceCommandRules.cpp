/*
 * Decodes and validates command data, then sorts commands by the call that may carry them.
 * immediateSendAnswer() settles negotiate and generate on the plain send path, and
 * requireStreamableCommand() guards the streaming path. Both take an already decoded command and
 * do not validate it again.
 */
#include "KORVELCore/Runtime/RuntimeServiceCommandRules.h"

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"

namespace korvel::RuntimeServiceCommandRules {

RuntimeCommand decodeValidatedCommand(std::string_view commandData) {
    auto command = decodeJSONText<RuntimeCommand>(commandData, {.requireContainerAtTop = true});
    command.validate();
    return command;
}

// Takes the number from RuntimeContract, so the text follows a change of protocol version.
std::string generationRequiresStreamingMessage() {
    return "Generation requires the protocol-v" + std::to_string(RuntimeContract::protocolVersion) +
           " streaming event sink.";
}

std::optional<RuntimeEvent> immediateSendAnswer(const RuntimeCommand& command) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = command.requestID;
    // The answer stands alone rather than opening a stream, hence the fixed sequence 0.
    event.sequence = 0;
    switch (command.kind) {
        case RuntimeCommandKind::negotiate:
            event.kind = RuntimeEventKind::negotiated;
            return event;
        case RuntimeCommandKind::generate:
            event.kind = RuntimeEventKind::failed;
            event.errorCode = RuntimeErrorCode::invalidCommand;
            event.message = generationRequiresStreamingMessage();
            return event;
        default:
            // An empty result tells the caller that the command still has to be carried out.
            return std::nullopt;
    }
}

// Presence of maxTokens is tested before it is dereferenced, and a value equal to the maximum
// still passes.
void requireStreamableCommand(const RuntimeCommand& command) {
    const bool streamable = command.kind == RuntimeCommandKind::generate && command.sessionID && command.prompt &&
                            command.maxTokens && *command.maxTokens <= RuntimeCommand::maximumGenerateTokens;
    if (!streamable) throw RuntimeContractError(RuntimeContractError::Case::invalidCommand);
}

}  // namespace korvel::RuntimeServiceCommandRules
