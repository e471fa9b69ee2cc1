/*
 * Writes runtime events as JSON and reads them back. The ordered form holds the only field list
 * for writing and the plain form is converted from it, so the two cannot drift apart. Reading has
 * its own list, so a new field must be added in both places.
 */
#include "KORVELCore/Runtime/RuntimeEvent.h"

namespace korvel {

// The order of these calls sets the order of the keys in the ordered form.
OrderedJSON toOrderedJSON(const RuntimeEvent& event) {
    return OrderedJSONObjectWriter()
        .field("protocolVersion", event.protocolVersion)
        .field("requestID", event.requestID)
        .field("sequence", event.sequence)
        .field("kind", event.kind)
        .optional("text", event.text)
        .optional("errorCode", event.errorCode)
        .optional("message", event.message)
        .optional("outputBudget", event.outputBudget)
        .optional("queueRecord", event.queueRecord)
        .optional("generationMetrics", event.generationMetrics)
        .optional("reasoningUpdate", event.reasoningUpdate)
        .optional("requestProgress", event.requestProgress)
        .take();
}

JSON toJSON(const RuntimeEvent& event) { return JSON(toOrderedJSON(event)); }

void fromJSON(const JSON& json, RuntimeEvent& out) {
    const JSONObjectReader reader(json);
    // Fills a local event first, so a missing required key throws before `out` is touched.
    RuntimeEvent value;
    reader.required("protocolVersion", value.protocolVersion);
    reader.required("requestID", value.requestID);
    reader.required("sequence", value.sequence);
    reader.required("kind", value.kind);
    reader.optional("text", value.text);
    reader.optional("errorCode", value.errorCode);
    reader.optional("message", value.message);
    reader.optional("outputBudget", value.outputBudget);
    reader.optional("queueRecord", value.queueRecord);
    reader.optional("generationMetrics", value.generationMetrics);
    reader.optional("reasoningUpdate", value.reasoningUpdate);
    reader.optional("requestProgress", value.requestProgress);
    out = std::move(value);
}

}  // namespace korvel
