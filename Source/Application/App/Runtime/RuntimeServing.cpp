/*
 * Forwards the short forms of preflight and generation to the full ones, with no media, reasoning,
 * BrightArc request or instructions. The full forms are virtual, so the implementing client does
 * the work.
 */
#include "Runtime/RuntimeServing.h"

namespace korvel {

Task<RuntimePreflightOutcome> RuntimeServing::preflight(std::string modelID, std::string revision, std::string prompt,
                                                        std::int64_t requestedMaxTokens, UUID requestID, UUID sessionID) {
    // Ten arguments select the pure virtual overload, so this does not call itself; `{}` becomes
    // the empty media list.
    return preflight(std::move(modelID), std::move(revision), std::move(prompt), {}, requestedMaxTokens, requestID,
                     sessionID, std::nullopt, std::nullopt, std::nullopt);
}

AsyncStream<RuntimeEvent> RuntimeServing::streamGeneration(std::string modelID, std::string revision, std::string prompt,
                                                           std::int64_t maxTokens, UUID requestID, UUID sessionID) {
    // Returns the implementation's stream directly, so whatever the full form throws reaches the
    // caller unchanged.
    return streamGeneration(std::move(modelID), std::move(revision), std::move(prompt), {}, maxTokens, requestID,
                            sessionID, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace korvel
