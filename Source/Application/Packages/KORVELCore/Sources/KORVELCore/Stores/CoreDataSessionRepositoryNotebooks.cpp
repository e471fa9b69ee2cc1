// The Notebook and Folder operations of CoreDataSessionRepository.

#include <algorithm>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/NotebookRecordMapping.h"
#include "KORVELCore/Stores/SessionRecordMapping.h"

namespace korvel {

namespace {

// Lists, saves and deletes notebooks, which the code calls projects, and their folders. Saves
// overwrite by identifier without any revision check, unlike session saves. Deleting either kind
// also clears the reference held by the sessions that point at it, in the same write, and that
// step does check revisions. The revisions of the detached sessions are then recorded, so that
// later session saves compare against the stored state.
const std::string projectEntity(NotebookRecordMapping::projectEntityName);
const std::string folderEntity(NotebookRecordMapping::folderEntityName);

// Inserts `values` as a new row, or writes them over the row holding the value's `id`.
void upsert(SessionStoreTransaction& transaction, const std::string& entity, const UUID& id,
            const std::vector<std::pair<std::string, StoredValue>>& values) {
    // Only one row is requested, so if several share the identifier, the first one returned is
    // overwritten and the others stay as they are.
    const std::vector<StoredRecord> found = transaction.fetch({entity, id, {}, true, 1, {}});
    if (found.empty()) transaction.insert(entity, values);
    else transaction.update(entity, found.front().rowID(), values);
}

}  // namespace

std::vector<KORVELProject> CoreDataSessionRepository::projects() {
    std::vector<KORVELProject> listed;
    performRead([&](SessionStoreTransaction& transaction) {
        for (const auto& record : transaction.fetch({projectEntity, {}, {}, true, {}, {}})) {
            listed.push_back(NotebookRecordMapping::listedProject(record));
        }
    });
    // Sorted by the values read, so an unreadable date sorts as the distant past it reads as.
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
    return listed;
}

void CoreDataSessionRepository::save(const KORVELProject& project) {
    performWrite([&](SessionStoreTransaction& transaction) {
        upsert(transaction, projectEntity, project.id, NotebookRecordMapping::values(project));
    });
}

void CoreDataSessionRepository::deleteProject(const UUID& id) {
    // Copied before performWrite, so sessions are judged by what this repository had seen when the
    // call began. detachSessions throws staleSessionRevision for a session that was never observed
    // or has changed since.
    const ObservedSessionRevisions::Map observed = observedSessionRevisions_.copy();
    ObservedSessionRevisions::Map detached;
    performWrite(
        [&](SessionStoreTransaction& transaction) {
            transaction.deleteRecords(projectEntity, id);
            detached = detachSessions(transaction, "projectID", id, observed);
        },
        [&] {
            // Detaching rewrote these sessions, so the revisions observed earlier no longer
            // describe them. Without this update, the next save of one would be compared with its
            // state before the detachment.
            for (auto& [sessionID, revision] : detached) observedSessionRevisions_.set(sessionID, std::move(revision));
        });
}

std::vector<KORVELNotebookFolder> CoreDataSessionRepository::folders(const UUID& notebookID) {
    std::vector<KORVELNotebookFolder> listed;
    performRead([&](SessionStoreTransaction& transaction) {
        StoreFetchRequest request{folderEntity, {}, {}, true, {}, {}};
        request.matchingAny.emplace_back("notebookID", storedValue(notebookID));
        for (const auto& record : transaction.fetch(request)) listed.push_back(NotebookRecordMapping::listedFolder(record, notebookID));
    });
    // Names compare by code point, the same order on every machine and locale.
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        // The sort order decides first and the name breaks ties: (2, "A"), (1, "b"), (1, "B")
        // becomes "B", "b", "A", since "B" has the lower code point. Folders equal in both keep
        // their fetched order.
        if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
        return a.name < b.name;
    });
    return listed;
}

void CoreDataSessionRepository::save(const KORVELNotebookFolder& folder) {
    performWrite([&](SessionStoreTransaction& transaction) {
        upsert(transaction, folderEntity, folder.id, NotebookRecordMapping::values(folder));
    });
}

void CoreDataSessionRepository::deleteFolder(const UUID& id) {
    const ObservedSessionRevisions::Map observed = observedSessionRevisions_.copy();
    ObservedSessionRevisions::Map detached;
    performWrite(
        [&](SessionStoreTransaction& transaction) {
            StoreFetchRequest request{folderEntity, {}, {}, true, {}, {}};
            // Either condition is enough to match, so this takes the folder itself and the folders
            // directly inside it.
            request.matchingAny = {{"id", storedValue(id)}, {"parentFolderID", storedValue(id)}};
            for (const auto& record : transaction.fetch(request)) transaction.deleteRecord(folderEntity, record.rowID());
            detached = detachSessions(transaction, "folderID", id, observed);
        },
        [&] {
            // Runs apart from the store changes, as in deleteProject, and replaces only the
            // revisions of sessions that were detached.
            for (auto& [sessionID, revision] : detached) observedSessionRevisions_.set(sessionID, std::move(revision));
        });
}

}  // namespace korvel
