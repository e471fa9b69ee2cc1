#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KORVELAnnouncements/AnnouncementIdentity.h"
#include "KORVELAnnouncements/AnnouncementItem.h"
#include "KORVELAnnouncements/AnnouncementManifest.h"
#include "KORVELAnnouncements/AnnouncementRecord.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The client's memory of every announcement revision it received, keyed by storage key (so a new
// revision gets a record of its own), and the bookkeeping of the last feed check. A plain value:
// the operations change it in place, never fail, and ignore an identity without a record. Only
// `reconcile` creates records and only `prune` removes them; it has no size limit of its own (the
// state storage validates, the coordinator and the migration of older files prune).
struct AnnouncementHistory {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::unordered_map<std::string, AnnouncementRecord> records;
    std::optional<Date> lastCheckAt;
    std::optional<Date> lastSuccessfulCheckAt;
    std::optional<std::string> lastETag;
    std::optional<std::int64_t> lastFeedRevision;

    const AnnouncementRecord* record(const AnnouncementIdentity& identity) const;
    // False also when there is no record.
    bool isSuppressed(const AnnouncementIdentity& identity) const;

    // Adds a record (received `now`, nothing shown, read or hidden) for each item without one,
    // leaving existing records as they are even when the item's date changed, and takes the
    // manifest's revision as `lastFeedRevision` unconditionally: refusing an older feed is the
    // caller's task.
    void reconcile(const AnnouncementManifest& manifest, Date now);
    // Sets `firstShownAt` once and `lastShownAt` every time.
    void markShown(const AnnouncementIdentity& identity, Date now);
    // True sets the time to `now` (replacing an earlier one); false removes it.
    void setRead(const AnnouncementIdentity& identity, bool read, Date now);
    void setSuppressed(const AnnouncementIdentity& identity, bool suppressed, Date now);

    static constexpr std::size_t prunedRecordLimit = 2000;
    // With more than `limit` records: keeps the records under `keeping`, then the most recently
    // received others while fewer than `limit` keys are kept, and removes the rest. The order of
    // equal receipt dates is the map's. At most `limit` records is left alone.
    void prune(const std::unordered_set<std::string>& keeping, std::size_t limit = prunedRecordLimit);

    // The items that have a record that is not suppressed, in their order, duplicates kept;
    // whether they were shown or read is not considered.
    std::vector<AnnouncementItem> pendingPresentation(const std::vector<AnnouncementItem>& items) const;

    friend bool operator==(const AnnouncementHistory&, const AnnouncementHistory&) = default;

private:
    AnnouncementRecord* mutableRecord(const AnnouncementIdentity& identity);
};

// {"schemaVersion", "records": {storage key: record}, "lastCheckAt", "lastSuccessfulCheckAt",
// "lastETag", "lastFeedRevision"}; absent optionals are left out; unknown keys are ignored; any
// missing required key, wrong type or unreadable date fails the whole history.
JSON toJSON(const AnnouncementHistory& history);
void fromJSON(const JSON& json, AnnouncementHistory& history);

}  // namespace korvel
