#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"

namespace korvel {

// The checks and immediate answers that every runtime service applies to command data before any
// engine sees it, whichever call brought it. Pure.
namespace RuntimeServiceCommandRules {

// Decodes one JSON `RuntimeCommand` and validates it. Throws the decoding error
// (JSONReaderError, DecodingError) or the RuntimeContractError of validation.
RuntimeCommand decodeValidatedCommand(std::string_view commandData);

// The answer `sendWithCommandData` gives without doing any work: `negotiated` for `negotiate`,
// and for `generate`, which needs the streaming call, a `failed` event with `invalidCommand` and
// `generationRequiresStreamingMessage()`. Nothing for every other kind.
std::optional<RuntimeEvent> immediateSendAnswer(const RuntimeCommand& command);

// "Generation requires the protocol-v16 streaming event sink."
std::string generationRequiresStreamingMessage();

// Throws RuntimeContractError (invalidCommand) unless `command` may run as a stream: kind
// `generate` with a session, a prompt and at most `RuntimeCommand::maximumGenerateTokens`.
void requireStreamableCommand(const RuntimeCommand& command);

}  // namespace RuntimeServiceCommandRules

}  // namespace korvel
