/*
 * Keeps one record for each announcement revision in a map under its storage key, and turns the
 * whole history to and from JSON. Records come from reconcile or from decoded JSON; showing,
 * reading and hiding only set or clear dates on a record that is already there. The current time
 * is passed in by the caller, so no clock is read here.
 */
#include "KORVELAnnouncements/AnnouncementHistory.h"

#include <algorithm>

#include "KORVELAnnouncements/AnnouncementStrictDates.h"

namespace korvel {

const AnnouncementRecord* AnnouncementHistory::record(const AnnouncementIdentity& identity) const {
    const auto found = records.find(identity.storageKey());
    return found == records.end() ? nullptr : &found->second;
}

AnnouncementRecord* AnnouncementHistory::mutableRecord(const AnnouncementIdentity& identity) {
    const auto found = records.find(identity.storageKey());
    return found == records.end() ? nullptr : &found->second;
}

bool AnnouncementHistory::isSuppressed(const AnnouncementIdentity& identity) const {
    const AnnouncementRecord* found = record(identity);
    return found != nullptr && found->isSuppressed();
}

void AnnouncementHistory::reconcile(const AnnouncementManifest& manifest, Date now) {
    for (const auto& item : manifest.items) {
        // try_emplace leaves an existing entry alone, so reconciling the same feed again keeps its
        // receipt, shown, read and hidden dates. Revision 2 of "a" has the key "a#2" and gets a
        // record beside "a#1".
        records.try_emplace(item.identity.storageKey(), AnnouncementRecord{item.identity, item.publishedAt, now, {}, {}, {}, {}});
    }
    lastFeedRevision = manifest.feedRevision;
}

void AnnouncementHistory::markShown(const AnnouncementIdentity& identity, Date now) {
    AnnouncementRecord* found = mutableRecord(identity);
    if (found == nullptr) return;
    // The first date survives later calls: shown at 10 and again at 20, the record holds 10 and
    // 20.
    if (!found->firstShownAt) found->firstShownAt = now;
    found->lastShownAt = now;
}

void AnnouncementHistory::setRead(const AnnouncementIdentity& identity, bool read, Date now) {
    if (AnnouncementRecord* found = mutableRecord(identity)) found->readAt = read ? std::optional<Date>(now) : std::nullopt;
}

void AnnouncementHistory::setSuppressed(const AnnouncementIdentity& identity, bool suppressed, Date now) {
    if (AnnouncementRecord* found = mutableRecord(identity)) found->suppressedAt = suppressed ? std::optional<Date>(now) : std::nullopt;
}

void AnnouncementHistory::prune(const std::unordered_set<std::string>& keeping, std::size_t limit) {
    if (records.size() <= limit) return;
    // Starting from `keeping` means those records stay even when they alone exceed the limit; a
    // key in it without a record still takes up a place. With limit 3, `keeping` {a} and records
    // a, b, c, d from newest to oldest, b and c fill the set and d is removed.
    std::unordered_set<std::string> kept = keeping;
    // Pointers to map entries stay valid while nothing is erased, so the removal must come after
    // their last use.
    std::vector<const std::pair<const std::string, AnnouncementRecord>*> byReceipt;
    byReceipt.reserve(records.size());
    for (const auto& entry : records) byReceipt.push_back(&entry);
    std::stable_sort(byReceipt.begin(), byReceipt.end(),
                     [](const auto* a, const auto* b) { return a->second.firstReceivedAt > b->second.firstReceivedAt; });
    for (const auto* entry : byReceipt) {
        if (kept.size() >= limit) break;
        kept.insert(entry->first);
    }
    std::erase_if(records, [&](const auto& entry) { return !kept.contains(entry.first); });
}

std::vector<AnnouncementItem> AnnouncementHistory::pendingPresentation(const std::vector<AnnouncementItem>& items) const {
    std::vector<AnnouncementItem> pending;
    for (const auto& item : items) {
        const AnnouncementRecord* found = record(item.identity);
        // An item without a record is left out, so a feed has to be reconciled before its items
        // can be offered.
        if (found != nullptr && !found->isSuppressed()) pending.push_back(item);
    }
    return pending;
}

JSON toJSON(const AnnouncementHistory& history) {
    JSON records = JSON::object();
    for (const auto& [key, record] : history.records) records[key] = toJSON(record);
    const auto dateText = [](const std::optional<Date>& date) {
        return date ? std::optional<std::string>(date->iso8601()) : std::nullopt;
    };
    return JSONObjectWriter()
        .field("schemaVersion", history.schemaVersion)
        .field("records", records)
        .optional("lastCheckAt", dateText(history.lastCheckAt))
        .optional("lastSuccessfulCheckAt", dateText(history.lastSuccessfulCheckAt))
        .optional("lastETag", history.lastETag)
        .optional("lastFeedRevision", history.lastFeedRevision)
        .take();
}

void fromJSON(const JSON& json, AnnouncementHistory& history) {
    const JSONObjectReader reader(json);
    // Decoding fills a local value that is assigned at the very end, so an error on the way leaves
    // the caller's history unchanged.
    AnnouncementHistory decoded;
    // The version is only read here; AnnouncementHistoryStore::load refuses one it does not
    // support.
    decoded.schemaVersion = reader.required<std::int64_t>("schemaVersion");
    const JSON* records = reader.find("records");
    if (records == nullptr) (void)reader.required<JSON>("records");  // throws with the key's path
    if (!records->is_object()) {
        DecodingError error(DecodingError::Kind::typeMismatch, "expected an object");
        error.prependPath("records");
        throw error;
    }
    for (const auto& [key, value] : records->items()) {
        try {
            decoded.records.emplace(key, decodeJSON<AnnouncementRecord>(value));
        } catch (DecodingError& error) {
            // The path is built from the inside out: first the storage key, then "records" in
            // front of it.
            error.prependPath(key);
            error.prependPath("records");
            throw;
        }
    }
    decoded.lastCheckAt = optionalStrictDate(reader, "lastCheckAt");
    decoded.lastSuccessfulCheckAt = optionalStrictDate(reader, "lastSuccessfulCheckAt");
    decoded.lastETag = reader.optional<std::string>("lastETag");
    decoded.lastFeedRevision = reader.optional<std::int64_t>("lastFeedRevision");
    history = std::move(decoded);
}

}  // namespace korvel
