/*
 * Builds the commands a runtime client sends and reads the count carried by a queue invalidation
 * reply. The request builder starts from the plain one, so protocol version, request ID and kind
 * are set in one place for both. No state is kept between calls; bad reply text ends in an
 * exception instead of a default count.
 */
#include "Runtime/RuntimeServingSupport.h"

#include <charconv>

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "Runtime/RuntimeClientError.h"

namespace korvel {

RuntimeCommand makeRuntimeCommand(RuntimeCommandKind kind, UUID requestID) {
    RuntimeCommand command;
    command.protocolVersion = RuntimeContract::protocolVersion;
    command.requestID = requestID;
    command.kind = kind;
    return command;
}

RuntimeCommand makeRequestCommand(RuntimeCommandKind kind, UUID requestID, UUID sessionID, std::string modelID,
                                  std::string revision, std::string prompt, std::int64_t tokens,
                                  std::vector<RuntimeMediaReference> media, std::optional<RuntimeReasoningRequest> reasoning,
                                  std::optional<RuntimeBrightArcRequest> brightArc, std::optional<std::string> instructions) {
    RuntimeCommand command = makeRuntimeCommand(kind, requestID);
    command.sessionID = sessionID;
    command.modelID = std::move(modelID);
    command.revision = std::move(revision);
    command.prompt = std::move(prompt);
    command.maxTokens = tokens;
    if (!media.empty()) command.media = std::move(media);
    command.reasoning = std::move(reasoning);
    command.brightArc = std::move(brightArc);
    command.instructions = std::move(instructions);
    return command;
}

std::int64_t queueInvalidationCount(const RuntimeEvent& reply) {
    const RuntimeClientError invalid(RuntimeClientError::Case::invalidEvent);
    if (reply.kind != RuntimeEventKind::queueInvalidated || !reply.text) throw invalid;
    std::string_view digits = *reply.text;
    // from_chars takes a leading minus but not a plus; after a plus only digits may follow.
    const bool plus = digits.starts_with('+');
    if (plus) digits.remove_prefix(1);
    // A lone "+" is caught by the empty test. The digit test stops "+-5", which would otherwise
    // lose its plus and be read as -5.
    if (digits.empty() || (plus && (digits.front() < '0' || digits.front() > '9'))) throw invalid;
    std::int64_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // from_chars stops at the first character it cannot use, so "12a" yields 12 with end short of
    // the text, and a number beyond 64 bits sets error. Both are refused, while "-7" is accepted
    // as -7.
    if (error != std::errc() || end != digits.data() + digits.size()) throw invalid;
    return count;
}

}  // namespace korvel
