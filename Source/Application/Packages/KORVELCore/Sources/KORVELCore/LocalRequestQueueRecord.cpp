/*
 * Converts a queued request's record to and from JSON with the same seven keys in both directions.
 * Each key is required on reading, so a field added to one function must be added to the other.
 */
#include "KORVELCore/LocalRequestQueueRecord.h"

namespace korvel {

JSON toJSON(const LocalRequestQueueRecord& record) {
    return JSONObjectWriter()
        .field("requestID", record.requestID)
        .field("sessionID", record.sessionID)
        .field("modelID", record.modelID)
        .field("revision", record.revision)
        .field("position", record.position)
        .field("reason", record.reason)
        .field("enqueuedAt", record.enqueuedAt)
        .take();
}

void fromJSON(const JSON& json, LocalRequestQueueRecord& out) {
    const JSONObjectReader reader(json);
    // Filled completely before it replaces out, so a read that throws cannot leave a half-decoded
    // record behind.
    LocalRequestQueueRecord value;
    reader.required("requestID", value.requestID);
    reader.required("sessionID", value.sessionID);
    reader.required("modelID", value.modelID);
    reader.required("revision", value.revision);
    reader.required("position", value.position);
    reader.required("reason", value.reason);
    reader.required("enqueuedAt", value.enqueuedAt);
    out = std::move(value);
}

}  // namespace korvel
