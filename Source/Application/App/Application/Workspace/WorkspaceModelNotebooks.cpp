/*
 * Edits Notebooks, their Folders and the filing of sessions in them. Each edit asks
 * admitPersistenceMutation first, checks its input against the lists in memory, changes those
 * lists at once and then queues the matching store write. Callers therefore see the new state
 * before it is stored, and a failed write is reported through the persistence failures rather than
 * by undoing the edit. Folder checks rely on a tree projection built from the current lists.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Application/Workspace/NotebookTreeProjection.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

// These texts open the error message of a failed write; a CoreDataSessionRepositoryError adds its
// own description after a space.
constexpr std::string_view saveNotebookFailed = "KORVEL could not save this Notebook.";
constexpr std::string_view saveFolderFailed = "KORVEL could not save this Folder.";
constexpr std::string_view deleteFolderFailed = "KORVEL could not delete a Folder from this Notebook.";
constexpr std::string_view deleteNotebookFailed = "KORVEL could not delete this Notebook.";

// Gives nothing for a name that is empty or only whitespace, which the callers treat as a refusal:
// "  Plans " becomes "Plans", while "   " leaves the data untouched.
std::optional<std::string> trimmedName(std::string_view name) {
    std::string trimmed(unicode::trimmingWhitespace(name));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The store calls of the chain. Each captures its record or identifier by value in the frame;
// the work runs by reference to it while the frame waits.
Task<void> saveProject(WorkspaceRepositories& stores, KORVELProject project) {
    co_await stores.run([&] { stores.projects()->save(project); });
}
Task<void> saveFolder(WorkspaceRepositories& stores, KORVELNotebookFolder folder) {
    co_await stores.run([&] { stores.folders()->save(folder); });
}
Task<void> deleteFolder(WorkspaceRepositories& stores, UUID id) {
    co_await stores.run([&] { stores.folders()->deleteFolder(id); });
}
Task<void> deleteNotebook(WorkspaceRepositories& stores, UUID id) {
    co_await stores.run([&] { stores.projects()->deleteProject(id); });
}

}  // namespace

void WorkspaceModel::createProject(std::string_view name) {
    assertOnMain();
    if (!admitPersistenceMutation(std::nullopt)) return;
    const auto trimmed = trimmedName(name);
    if (!trimmed || repositories_->projects() == nullptr) return;
    const KORVELProject project{UUID::random(), *trimmed, now(), now()};
    // New Notebooks go to the front of the list, whereas new Folders are appended to theirs. The
    // write captures its own copy of the record, so a later rename does not change what this write
    // stores.
    projects.modify([&](auto& list) { list.insert(list.begin(), project); });
    (void)enqueuePersistence(PersistenceTarget::notebook(project.id), std::string(saveNotebookFailed),
                             [this, project] { return saveProject(*repositories_, project); });
}

void WorkspaceModel::renameProject(const UUID& id, std::string_view name) {
    assertOnMain();
    if (!admitPersistenceMutation(std::nullopt)) return;
    const auto trimmed = trimmedName(name);
    if (!trimmed) return;
    auto found = std::find_if(projects().begin(), projects().end(), [&](const auto& p) { return p.id == id; });
    if (found == projects().end() || repositories_->projects() == nullptr) return;
    // The search runs on the read-only view, and the list can be changed only inside modify, so
    // the position is carried over as an index.
    const auto index = static_cast<std::size_t>(found - projects().begin());
    const KORVELProject renamed = projects.modify([&](auto& list) {
        list[index].name = *trimmed;
        list[index].updatedAt = now();
        // Returns a copy taken after both fields are set; that copy is what gets queued.
        return list[index];
    });
    (void)enqueuePersistence(PersistenceTarget::notebook(renamed.id), std::string(saveNotebookFailed),
                             [this, renamed] { return saveProject(*repositories_, renamed); });
}

bool WorkspaceModel::createNotebookFolder(const UUID& notebookID, const std::optional<UUID>& parentFolderID, std::string_view name) {
    assertOnMain();
    if (!admitPersistenceMutation(std::nullopt)) return false;
    const auto trimmed = trimmedName(name);
    if (!trimmed) return false;
    if (std::none_of(projects().begin(), projects().end(), [&](const auto& p) { return p.id == notebookID; })) return false;
    if (repositories_->folders() == nullptr) return false;
    if (parentFolderID) {
        // The parent has to be valid within this Notebook's tree; a Folder id that merely exists
        // in the list is not enough. Without a parent the Folder sits at the top level and needs
        // no such check.
        const NotebookTreeProjection<KORVELSession> tree(notebookID, notebookFolders(), sessions());
        if (!tree.validFolderIDs.contains(*parentFolderID)) return false;
    }
    // Siblings before it, malformed ones included.
    const auto siblings = std::count_if(notebookFolders().begin(), notebookFolders().end(), [&](const auto& folder) {
        return folder.notebookID == notebookID && folder.parentFolderID == parentFolderID;
    });
    // The sibling count goes into the record as it stands: the first Folder under a parent gets 0,
    // and one added beside two others gets 2.
    const KORVELNotebookFolder folder{UUID::random(), notebookID, parentFolderID, *trimmed, static_cast<std::int64_t>(siblings), now(), now()};
    notebookFolders.modify([&](auto& list) { list.push_back(folder); });
    (void)enqueuePersistence(PersistenceTarget::folder(folder.id), std::string(saveFolderFailed),
                             [this, folder] { return saveFolder(*repositories_, folder); });
    return true;
}

void WorkspaceModel::renameNotebookFolder(const UUID& id, std::string_view name) {
    assertOnMain();
    if (!admitPersistenceMutation(std::nullopt)) return;
    const auto trimmed = trimmedName(name);
    if (!trimmed) return;
    auto found = std::find_if(notebookFolders().begin(), notebookFolders().end(), [&](const auto& f) { return f.id == id; });
    if (found == notebookFolders().end() || repositories_->folders() == nullptr) return;
    const auto index = static_cast<std::size_t>(found - notebookFolders().begin());
    const KORVELNotebookFolder renamed = notebookFolders.modify([&](auto& list) {
        list[index].name = *trimmed;
        list[index].updatedAt = now();
        return list[index];
    });
    (void)enqueuePersistence(PersistenceTarget::folder(renamed.id), std::string(saveFolderFailed),
                             [this, renamed] { return saveFolder(*repositories_, renamed); });
}

bool WorkspaceModel::moveNotebookFolder(const UUID& id, const UUID& toNotebook, const std::optional<UUID>& parentFolderID) {
    assertOnMain();
    if (!admitPersistenceMutation(std::nullopt)) return false;
    const auto& folders = notebookFolders();
    auto found = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.id == id; });
    if (found == folders.end() || repositories_->folders() == nullptr) return false;
    // A Folder cannot become its own parent, and it moves only within the Notebook it already
    // belongs to.
    if (parentFolderID == id || found->notebookID != toNotebook) return false;
    const NotebookTreeProjection<KORVELSession> tree(toNotebook, folders, sessions());
    // The moved Folder itself must be valid in the tree too, so a malformed one cannot be moved.
    if (!tree.validFolderIDs.contains(id)) return false;
    if (parentFolderID && !tree.validFolderIDs.contains(*parentFolderID)) return false;
    // The new parent must not lie below the moved Folder.
    std::set<UUID> seen;
    // Climbs from the new parent towards the top. If C lies in B and B lies in A, moving A under C
    // visits C, then B, then A, and is refused. `seen` ends the climb if the stored parents
    // already form a loop. An empty parent, meaning a move to the top level, skips the walk.
    for (std::optional<UUID> current = parentFolderID; current;) {
        if (!seen.insert(*current).second || *current == id) return false;
        auto parent = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.id == *current; });
        if (parent == folders.end()) break;
        current = parent->parentFolderID;
    }
    // `found` is turned into an index while the list is still unchanged, since the edit below
    // works on the list that modify hands out.
    const auto index = static_cast<std::size_t>(found - folders.begin());
    const KORVELNotebookFolder moved = notebookFolders.modify([&](auto& list) {
        list[index].parentFolderID = parentFolderID;
        list[index].updatedAt = now();
        return list[index];
    });
    (void)enqueuePersistence(PersistenceTarget::folder(moved.id), std::string(saveFolderFailed),
                             [this, moved] { return saveFolder(*repositories_, moved); });
    return true;
}

bool WorkspaceModel::assignSession(const UUID& sessionID, const std::optional<UUID>& notebookID, const std::optional<UUID>& folderID) {
    assertOnMain();
    if (!admitPersistenceMutation(sessionID)) return false;
    if (findSession(sessionID) == nullptr) return false;
    if (notebookID) {
        if (std::none_of(projects().begin(), projects().end(), [&](const auto& p) { return p.id == *notebookID; })) return false;
    } else if (folderID) {
        // A Folder can be named only together with its Notebook. Leaving both empty is allowed and
        // takes the session out of its Notebook.
        return false;
    }
    if (folderID) {
        // Dereferencing notebookID is sound here: the branch above has returned if a Folder came
        // without one.
        const NotebookTreeProjection<KORVELSession> tree(*notebookID, notebookFolders(), sessions());
        if (!tree.validFolderIDs.contains(*folderID)) return false;
    }
    editSession(sessionID, [&](KORVELSession& s) { s.projectID = notebookID; });
    editSession(sessionID, [&](KORVELSession& s) { s.folderID = folderID; });
    // Only the record returned by this last edit is saved, so the Notebook and the Folder must
    // both be set by now.
    const KORVELSession saved = editSession(sessionID, [&](KORVELSession& s) { s.updatedAt = now(); });
    (void)persist(saved);
    return true;
}

void WorkspaceModel::deleteProject(const UUID& id) {
    assertOnMain();
    if (!admitPersistenceMutation(std::nullopt)) return;
    if (repositories_->projects() == nullptr || repositories_->folders() == nullptr) return;
    // The Folder ids are gathered before the lists are erased, as they are needed twice
    // afterwards: to find the sessions filed in those Folders and to queue the Folder deletions.
    std::vector<UUID> folderIDs;
    std::set<UUID> folderSet;
    for (const auto& folder : notebookFolders()) {
        if (folder.notebookID == id) {
            folderIDs.push_back(folder.id);
            folderSet.insert(folder.id);
        }
    }
    projects.modify([&](auto& list) { std::erase_if(list, [&](const auto& p) { return p.id == id; }); });
    notebookFolders.modify([&](auto& list) { std::erase_if(list, [&](const auto& f) { return f.notebookID == id; }); });

    std::vector<KORVELSession> affected;
    sessions.modify([&](auto& list) {
        for (KORVELSession& session : list) {
            const bool inNotebook = session.projectID == id;
            // A session also counts as affected when only its Folder belongs to the Notebook, even
            // if its projectID names another one or none. Otherwise it would keep pointing at a
            // deleted Folder.
            const bool inFolder = session.folderID && folderSet.contains(*session.folderID);
            if (!inNotebook && !inFolder) continue;
            session.projectID.reset();
            session.folderID.reset();
            session.updatedAt = now();
            // Copied after the fields are cleared, so that the saved record no longer refers to
            // the Notebook.
            affected.push_back(session);
        }
    });
    // Writes run in the order they are queued: first the detached sessions, then the Folders, and
    // the Notebook last. For a Notebook with two Folders and three affected sessions that makes
    // six writes. Each has its own target, so each can fail and be retried separately, and a
    // failure does not hold back the writes behind it.
    for (const KORVELSession& session : affected) (void)persist(session);
    for (const UUID& folderID : folderIDs) {
        (void)enqueuePersistence(PersistenceTarget::folder(folderID), std::string(deleteFolderFailed),
                                 [this, folderID] { return deleteFolder(*repositories_, folderID); });
    }
    (void)enqueuePersistence(PersistenceTarget::notebook(id), std::string(deleteNotebookFailed),
                             [this, id] { return deleteNotebook(*repositories_, id); });
}

}  // namespace korvel
