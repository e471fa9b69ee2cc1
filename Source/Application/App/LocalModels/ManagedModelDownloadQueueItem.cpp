/*
 * Converts queue items, and the record that wraps them, to and from JSON. The record's `items`
 * field is coded through the item functions, so one item that lacks a key makes the whole record
 * fail to decode.
 */
#include "LocalModels/ManagedModelDownloadQueueItem.h"

namespace korvel {

JSON toJSON(const ManagedModelDownloadQueueItem& item) {
    return JSONObjectWriter()
        .field("schemaVersion", item.schemaVersion)
        .field("id", item.id)
        .field("modelID", item.modelID)
        .field("repository", item.repository)
        .field("revision", item.revision)
        .field("manifestSHA256", item.manifestSHA256)
        .field("acknowledgementVersion", item.acknowledgementVersion)
        .field("enqueuedAt", item.enqueuedAt)
        .take();
}

void fromJSON(const JSON& json, ManagedModelDownloadQueueItem& out) {
    const JSONObjectReader reader(json);
    // As the item is built locally and moved out last, a missing key throws before `out` changes.
    ManagedModelDownloadQueueItem item;
    reader.required("schemaVersion", item.schemaVersion);
    reader.required("id", item.id);
    reader.required("modelID", item.modelID);
    reader.required("repository", item.repository);
    reader.required("revision", item.revision);
    reader.required("manifestSHA256", item.manifestSHA256);
    reader.required("acknowledgementVersion", item.acknowledgementVersion);
    reader.required("enqueuedAt", item.enqueuedAt);
    out = std::move(item);
}

JSON toJSON(const ManagedModelDownloadQueueRecord& record) {
    return JSONObjectWriter().field("schemaVersion", record.schemaVersion).field("items", record.items).take();
}

void fromJSON(const JSON& json, ManagedModelDownloadQueueRecord& out) {
    const JSONObjectReader reader(json);
    ManagedModelDownloadQueueRecord record;
    // The record's schema and each item's schema are separate numbers:
    // `ManagedModelDownloadQueueStore::load` tests this one, `restoredDownloadQueue` tests those
    // of the items.
    reader.required("schemaVersion", record.schemaVersion);
    reader.required("items", record.items);
    out = std::move(record);
}

}  // namespace korvel
