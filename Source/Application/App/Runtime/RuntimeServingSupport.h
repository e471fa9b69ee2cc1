#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeReasoningRequest.h"

namespace korvel {

// What both runtime clients build and read the same way.

// A command of the current contract version with every other field absent.
RuntimeCommand makeRuntimeCommand(RuntimeCommandKind kind, UUID requestID);

// The fields a `preflight` or `generate` command carries; an empty media list is left absent.
// `tokens` becomes `maxTokens`.
RuntimeCommand makeRequestCommand(RuntimeCommandKind kind, UUID requestID, UUID sessionID, std::string modelID,
                                  std::string revision, std::string prompt, std::int64_t tokens,
                                  std::vector<RuntimeMediaReference> media, std::optional<RuntimeReasoningRequest> reasoning,
                                  std::optional<RuntimeBrightArcRequest> brightArc, std::optional<std::string> instructions);

// The number in a `queueInvalidated` reply's text: decimal digits with an optional leading sign,
// nothing else. Throws RuntimeClientError(invalidEvent) for any other reply.
std::int64_t queueInvalidationCount(const RuntimeEvent& reply);

}  // namespace korvel
