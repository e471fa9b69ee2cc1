#pragma once

// One model waiting in the download queue, as the user asked for it, and the queue file's whole
// record. The item keeps what the catalogue said when the model was queued, so that a changed
// catalogue entry or changed terms drop it on the next start. Plain values; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

struct ManagedModelDownloadQueueItem {
    std::int64_t schemaVersion = 1;
    UUID id;
    std::string modelID;
    std::string repository;
    std::string revision;
    std::string manifestSHA256;
    std::string acknowledgementVersion;
    Date enqueuedAt;

    friend bool operator==(const ManagedModelDownloadQueueItem&, const ManagedModelDownloadQueueItem&) = default;
};

struct ManagedModelDownloadQueueRecord {
    std::int64_t schemaVersion = 1;
    std::vector<ManagedModelDownloadQueueItem> items;  // first requested first

    friend bool operator==(const ManagedModelDownloadQueueRecord&, const ManagedModelDownloadQueueRecord&) = default;
};

// Every key required, unknown keys ignored. Dates follow the active ScopedDateCodingForm (the
// queue file uses ISO-8601).
JSON toJSON(const ManagedModelDownloadQueueItem& item);
void fromJSON(const JSON& json, ManagedModelDownloadQueueItem& out);
JSON toJSON(const ManagedModelDownloadQueueRecord& record);
void fromJSON(const JSON& json, ManagedModelDownloadQueueRecord& out);

}  // namespace korvel
