/*
 * Codes the reasoning settings of a command as JSON, without checking that the three fields fit
 * together.
 */
#include "KORVELCore/Runtime/RuntimeReasoningRequest.h"

namespace korvel {

JSON toJSON(const RuntimeReasoningRequest& request) {
    return JSONObjectWriter()
        .field("enabled", request.enabled)
        .optional("contractVersion", request.contractVersion)
        .optional("modelThinkingEnabled", request.modelThinkingEnabled)
        .take();
}

// Starts from a fresh value, so a key that is absent clears whatever out held before.
void fromJSON(const JSON& json, RuntimeReasoningRequest& out) {
    const JSONObjectReader reader(json);
    RuntimeReasoningRequest value;
    reader.required("enabled", value.enabled);
    reader.optional("contractVersion", value.contractVersion);
    reader.optional("modelThinkingEnabled", value.modelThinkingEnabled);
    out = value;
}

}  // namespace korvel
