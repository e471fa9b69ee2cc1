/*
 * Filters, compares and serialises snapshots of the data store, together with the id sets that say
 * which records a restore may touch. The public functions are thin layers over templates that need
 * only an `id` member, equality and a hash from a record, so Sessions, projects and folders share
 * one implementation. A scope is either built from a snapshot's own ids or read from JSON, and
 * `limited` then uses it to cut a snapshot down. No function here changes its input or keeps state
 * between calls.
 */
#include "KORVELCore/Stores/KORVELDataStoreRecovery.h"

#include <unordered_set>

namespace korvel {

namespace {

template <class Record>
std::vector<Record> keeping(const std::vector<Record>& records, const std::set<UUID>& ids) {
    std::vector<Record> kept;
    for (const auto& record : records) {
        // Scope ids that match no record are ignored, so the result can hold fewer records than
        // the scope has ids.
        if (ids.contains(record.id)) kept.push_back(record);
    }
    return kept;
}

template <class Record>
std::set<UUID> idsOf(const std::vector<Record>& records) {
    std::set<UUID> ids;
    for (const auto& record : records) ids.insert(record.id);
    return ids;
}

template <class Record>
bool sameSet(const std::vector<Record>& a, const std::vector<Record>& b) {
    // Building the sets drops repetitions, so [A, A, B] equals [B, A]. The record's std::hash must
    // agree with its ==, or equal records could land apart and compare as different.
    return std::unordered_set<Record>(a.begin(), a.end()) == std::unordered_set<Record>(b.begin(), b.end());
}

JSON idsToJSON(const std::set<UUID>& ids) {
    JSON array = JSON::array();
    for (const auto& id : ids) array.push_back(toJSON(id));
    return array;
}

std::set<UUID> idsFromJSON(const JSONObjectReader& reader, std::string_view key) {
    const auto list = reader.required<std::vector<UUID>>(key);
    return {list.begin(), list.end()};
}

}  // namespace

KORVELDataStoreSnapshot KORVELDataStoreSnapshot::limited(const KORVELDataRestoreScope& scope) const {
    return {keeping(sessions, scope.sessionIDs), keeping(projects, scope.projectIDs), keeping(folders, scope.folderIDs)};
}

bool KORVELDataStoreSnapshot::hasSameRecords(const KORVELDataStoreSnapshot& other) const {
    return sameSet(sessions, other.sessions) && sameSet(projects, other.projects) && sameSet(folders, other.folders);
}

KORVELDataRestoreScope::KORVELDataRestoreScope(const KORVELDataStoreSnapshot& snapshot)
    : sessionIDs(idsOf(snapshot.sessions)), projectIDs(idsOf(snapshot.projects)), folderIDs(idsOf(snapshot.folders)) {}

JSON toJSON(const KORVELDataStoreSnapshot& snapshot) {
    return JSONObjectWriter()
        .field("sessions", snapshot.sessions)
        .field("projects", snapshot.projects)
        .field("folders", snapshot.folders)
        .take();
}

void fromJSON(const JSON& json, KORVELDataStoreSnapshot& out) {
    const JSONObjectReader reader(json);
    // Filled locally first, so a missing or malformed key throws before `out` has changed.
    KORVELDataStoreSnapshot snapshot;
    reader.required("sessions", snapshot.sessions);
    reader.required("projects", snapshot.projects);
    reader.required("folders", snapshot.folders);
    out = std::move(snapshot);
}

JSON toJSON(const KORVELDataRestoreScope& scope) {
    JSON object = JSON::object();
    object["sessionIDs"] = idsToJSON(scope.sessionIDs);
    object["projectIDs"] = idsToJSON(scope.projectIDs);
    object["folderIDs"] = idsToJSON(scope.folderIDs);
    return object;
}

void fromJSON(const JSON& json, KORVELDataRestoreScope& out) {
    const JSONObjectReader reader(json);
    out = KORVELDataRestoreScope(idsFromJSON(reader, "sessionIDs"), idsFromJSON(reader, "projectIDs"),
                                 idsFromJSON(reader, "folderIDs"));
}

}  // namespace korvel
