// The data snapshot, restore and recovery report of CoreDataSessionRepository.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "KORVELCore/Stores/NotebookRecordMapping.h"
#include "KORVELCore/Stores/SessionRecordMapping.h"

namespace korvel {

namespace {

// Reads, replaces and salvages the whole session store: sessions, projects and folders together. A
// snapshot read is strict and stops at the first unreadable record, while the recovery report
// skips such records and counts them. A restore checks the snapshot, encodes its sessions, then in
// one write clears the scope kind by kind and installs the snapshot's records over the rows that
// were kept. The revisions this repository has observed are shared with its session saves and
// deletes, so a restore has to refresh them as well as the store.
const std::string sessionEntity(SessionRecordMapping::entityName);
const std::string projectEntity(NotebookRecordMapping::projectEntityName);
const std::string folderEntity(NotebookRecordMapping::folderEntityName);

// Sets no identifier or attribute filter, so rows that share an identifier are all returned.
std::vector<StoredRecord> everyRecord(SessionStoreTransaction& transaction, const std::string& entity) {
    return transaction.fetch({entity, {}, {}, true, {}, {}});
}

// Every record of the three kinds read strictly, in insertion order; the first unreadable record
// throws its error.
KORVELDataStoreSnapshot strictSnapshot(SessionStoreTransaction& transaction) {
    KORVELDataStoreSnapshot snapshot;
    for (const auto& record : everyRecord(transaction, sessionEntity)) snapshot.sessions.push_back(SessionRecordMapping::session(record));
    for (const auto& record : everyRecord(transaction, projectEntity)) snapshot.projects.push_back(NotebookRecordMapping::project(record));
    for (const auto& record : everyRecord(transaction, folderEntity)) snapshot.folders.push_back(NotebookRecordMapping::folder(record));
    return snapshot;
}

// The set refuses a second insert of the same identifier, which ends the restore. Without this
// check, install would insert two rows for a repeated identifier that has no kept row.
template <class Record>
void requireUniqueIdentifiers(const std::vector<Record>& records) {
    std::unordered_set<UUID> seen;
    for (const auto& record : records) {
        if (!seen.insert(record.id).second) throw CoreDataSessionRepositoryError::invalidRestoreSnapshot();
    }
}

// Clearing looks up rows only by the identifiers in the scope. A record outside it would therefore
// never be found in the kept map, and install would insert it beside any row already holding that
// identifier.
template <class Record, class IDs>
void requireInScope(const std::vector<Record>& records, const IDs& scope) {
    for (const auto& record : records) {
        if (!scope.contains(record.id)) throw CoreDataSessionRepositoryError::invalidRestoreSnapshot();
    }
}

// Clears one kind's part of the scope: records whose `id` is in `scope` but not in `retained` are
// deleted, and the others are returned by identifier (of two records with one kept identifier
// the later is kept and the earlier left alone).
template <class IDs>
std::unordered_map<UUID, std::int64_t> clearScope(SessionStoreTransaction& transaction, const std::string& entity, const IDs& scope,
                                                  const std::unordered_set<UUID>& retained) {
    std::vector<StoredRecord> scoped;
    for (const UUID& id : scope) {
        for (auto& record : transaction.fetch({entity, id, {}, true, {}, {}})) scoped.push_back(std::move(record));
    }
    // The rows were gathered one identifier at a time, in the scope's own iteration order. Sorting
    // by row puts them in one ascending order, which is what lets the later of two duplicates win
    // below.
    std::sort(scoped.begin(), scoped.end(), [](const auto& a, const auto& b) { return a.rowID() < b.rowID(); });
    std::unordered_map<UUID, std::int64_t> kept;
    for (const auto& record : scoped) {
        const UUID id = *record.uuid("id");
        // With rows 4 and 9 both holding a retained identifier, 4 is stored first and 9 replaces
        // it, so install updates row 9. A row whose identifier is not retained is deleted here.
        if (retained.contains(id)) kept.insert_or_assign(id, record.rowID());
        else transaction.deleteRecord(entity, record.rowID());
    }
    return kept;
}

template <class Record>
std::unordered_set<UUID> identifiers(const std::vector<Record>& records) {
    std::unordered_set<UUID> ids;
    for (const auto& record : records) ids.insert(record.id);
    return ids;
}

// Writes each record over its kept row, or inserts it when clearScope returned none. The values
// callback receives the index rather than the record, so that a caller can pair a record with data
// prepared earlier at the same position.
template <class Record, class Values>
void install(SessionStoreTransaction& transaction, const std::string& entity, const std::vector<Record>& records,
             const std::unordered_map<UUID, std::int64_t>& kept, Values values) {
    for (std::size_t index = 0; index < records.size(); ++index) {
        const auto found = kept.find(records[index].id);
        if (found == kept.end()) transaction.insert(entity, values(index));
        else transaction.update(entity, found->second, values(index));
    }
}

}  // namespace

// All three kinds are read inside one performRead call, and an error from any record leaves no
// partial snapshot to return.
KORVELDataStoreSnapshot CoreDataSessionRepository::dataSnapshot() {
    KORVELDataStoreSnapshot snapshot;
    performRead([&](SessionStoreTransaction& transaction) { snapshot = strictSnapshot(transaction); });
    return snapshot;
}

// Makes the scoped part of the store equal to the snapshot. Scoped records missing from the
// snapshot are deleted, so an empty snapshot empties the scope, and records outside the scope are
// not written. When an expected snapshot is given, the restore goes ahead only if the scoped
// records still match it.
void CoreDataSessionRepository::applyDataSnapshot(const KORVELDataStoreSnapshot& snapshot, const KORVELDataRestoreScope& scope,
                                                  const std::optional<KORVELDataStoreSnapshot>& expected) {
    loadIfNeeded();
    requireUniqueIdentifiers(snapshot.sessions);
    requireUniqueIdentifiers(snapshot.projects);
    requireUniqueIdentifiers(snapshot.folders);
    requireInScope(snapshot.sessions, scope.sessionIDs);
    requireInScope(snapshot.projects, scope.projectIDs);
    requireInScope(snapshot.folders, scope.folderIDs);

    // Entry n belongs to session n of the snapshot, which install relies on. Encoding here means a
    // session that cannot be encoded throws before the write begins.
    std::vector<EncodedSessionPayloads> payloads;
    payloads.reserve(snapshot.sessions.size());
    for (const auto& session : snapshot.sessions) payloads.push_back(SessionRecordMapping::encodePayloads(session));
    // Computed before the write, so a snapshot whose revisions cannot be computed is refused
    // instead of being committed and then reported as failed.
    std::vector<std::string> revisions;
    revisions.reserve(snapshot.sessions.size());
    for (const auto& session : snapshot.sessions) revisions.push_back(SessionRecordMapping::revision(session));

    performWrite(
        [&](SessionStoreTransaction& transaction) {
            // The comparison runs inside the same write as the changes, so it judges the records
            // that are about to be replaced. The strict read covers the whole store before it is
            // limited, so an unreadable record outside the scope also ends a checked restore.
            if (expected) {
                const KORVELDataStoreSnapshot current = strictSnapshot(transaction).limited(scope);
                if (!current.hasSameRecords(*expected)) {
                    throw CoreDataSessionRepositoryError::restoreRevisionConflict();
                }
            }
            const auto sessions = clearScope(transaction, sessionEntity, scope.sessionIDs, identifiers(snapshot.sessions));
            install(transaction, sessionEntity, snapshot.sessions, sessions,
                    [&](std::size_t index) { return SessionRecordMapping::apply(snapshot.sessions[index], payloads[index]); });
            const auto projects = clearScope(transaction, projectEntity, scope.projectIDs, identifiers(snapshot.projects));
            install(transaction, projectEntity, snapshot.projects, projects,
                    [&](std::size_t index) { return NotebookRecordMapping::values(snapshot.projects[index]); });
            const auto folders = clearScope(transaction, folderEntity, scope.folderIDs, identifiers(snapshot.folders));
            install(transaction, folderEntity, snapshot.folders, folders,
                    [&](std::size_t index) { return NotebookRecordMapping::values(snapshot.folders[index]); });
        },
        [&] {
            // Removal comes first so that sessions the restore deleted are forgotten; with a
            // revision still on record, saving one again would throw staleSessionRevision instead
            // of inserting it. Installed sessions are all in the scope, so they get their new
            // revision right after.
            for (const UUID& id : scope.sessionIDs) observedSessionRevisions_.remove(id);
            for (std::size_t index = 0; index < snapshot.sessions.size(); ++index) {
                observedSessionRevisions_.set(snapshot.sessions[index].id, std::move(revisions[index]));
            }
        });
}

KORVELDataStoreRecoveryReport CoreDataSessionRepository::recoveryReport() {
    KORVELDataStoreSnapshot healthy;
    std::int64_t unreadable = 0;
    performRead([&](SessionStoreTransaction& transaction) {
        // A record is appended only once its mapping has returned, so a failed one adds nothing
        // but the count. With five sessions, two of them unreadable, and one unreadable folder,
        // the report holds three sessions and a count of 3. Errors of other types are not caught
        // and end the report.
        const auto attempt = [&](auto read) {
            try {
                read();
            } catch (const CoreDataSessionRepositoryError&) {
                ++unreadable;
            }
        };
        for (const auto& record : everyRecord(transaction, sessionEntity)) {
            attempt([&] { healthy.sessions.push_back(SessionRecordMapping::session(record)); });
        }
        for (const auto& record : everyRecord(transaction, projectEntity)) {
            attempt([&] { healthy.projects.push_back(NotebookRecordMapping::project(record)); });
        }
        for (const auto& record : everyRecord(transaction, folderEntity)) {
            attempt([&] { healthy.folders.push_back(NotebookRecordMapping::folder(record)); });
        }
    });
    // Sessions are listed newest first and equal dates keep insertion order; projects and folders
    // stay in insertion order.
    std::stable_sort(healthy.sessions.begin(), healthy.sessions.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
    return KORVELDataStoreRecoveryReport(std::move(healthy), unreadable, storeURL_);
}

}  // namespace korvel
