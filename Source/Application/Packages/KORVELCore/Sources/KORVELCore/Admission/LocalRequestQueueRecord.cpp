/*
 * Converts a queue record to and from JSON and hashes it. The plain JSON form is built from the
 * ordered one, so the key list for writing exists once; fromJSON must read the same keys.
 */
#include "KORVELCore/Admission/LocalRequestQueueRecord.h"

#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

OrderedJSON toOrderedJSON(const LocalRequestQueueRecord& record) {
    return OrderedJSONObjectWriter()
        .field("requestID", record.requestID)
        .field("sessionID", record.sessionID)
        .field("modelID", record.modelID)
        .field("revision", record.revision)
        .field("position", record.position)
        .field("reason", record.reason)
        .field("enqueuedAt", record.enqueuedAt)
        .take();
}

JSON toJSON(const LocalRequestQueueRecord& record) { return JSON(toOrderedJSON(record)); }

void fromJSON(const JSON& json, LocalRequestQueueRecord& out) {
    const JSONObjectReader reader(json);
    LocalRequestQueueRecord value;
    reader.required("requestID", value.requestID);
    reader.required("sessionID", value.sessionID);
    reader.required("modelID", value.modelID);
    reader.required("revision", value.revision);
    reader.required("position", value.position);
    reader.required("reason", value.reason);
    reader.required("enqueuedAt", value.enqueuedAt);
    // Assigned only after the last field is read, so a read that throws leaves the caller's record
    // as it was.
    out = std::move(value);
}

}  // namespace korvel

std::size_t std::hash<korvel::LocalRequestQueueRecord>::operator()(const korvel::LocalRequestQueueRecord& value) const noexcept {
    // Covers the same seven fields as the defaulted equality, so records that differ only in
    // position are unequal and also feed different values to the hash.
    return korvel::hashValues(value.requestID, value.sessionID, value.modelID, value.revision, value.position,
                              value.reason, value.enqueuedAt);
}
