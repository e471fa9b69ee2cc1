#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"

namespace korvel {

// A Session-like row that can be placed in a Notebook tree: KORVELSession and SidebarSession.
template <class T>
concept NotebookSessionRepresentable = requires(const T& row) {
    { row.id } -> std::convertible_to<UUID>;
    { row.isArchived } -> std::convertible_to<bool>;
    { row.projectID } -> std::convertible_to<std::optional<UUID>>;
    { row.folderID } -> std::convertible_to<std::optional<UUID>>;
};

// One Notebook's tree: its well-formed Folders and the Sessions shown in it. A Folder whose id
// occurs twice, whose parent is missing or lies in another Notebook, or whose parents form a
// cycle is not valid, and Sessions filed in it leave the tree. Pure value; any thread.
template <NotebookSessionRepresentable Element>
struct NotebookTreeProjection {
    UUID notebookID;
    std::map<UUID, KORVELNotebookFolder> foldersByID;  // the Notebook's Folders with a unique id
    std::set<UUID> validFolderIDs;
    std::vector<Element> visibleSessions;  // in input order

    NotebookTreeProjection(const UUID& notebook, const std::vector<KORVELNotebookFolder>& folders, const std::vector<Element>& sessions)
        : notebookID(notebook) {
        std::map<UUID, int> occurrences;
        for (const auto& folder : folders) {
            if (folder.notebookID == notebook) occurrences[folder.id] += 1;
        }
        for (const auto& folder : folders) {
            if (folder.notebookID == notebook && occurrences[folder.id] == 1) foldersByID.emplace(folder.id, folder);
        }
        for (const auto& [id, folder] : foldersByID) {
            if (hasValidAncestry(id, notebook, foldersByID)) validFolderIDs.insert(id);
        }
        for (const auto& session : sessions) {
            if (session.isArchived || session.projectID != notebook) continue;
            if (session.folderID && !validFolderIDs.contains(*session.folderID)) continue;
            visibleSessions.push_back(session);
        }
    }

    static bool hasValidAncestry(const UUID& folderID, const UUID& notebook, const std::map<UUID, KORVELNotebookFolder>& folders) {
        std::set<UUID> seen;
        std::optional<UUID> current = folderID;
        while (current) {
            if (!seen.insert(*current).second) return false;
            auto found = folders.find(*current);
            if (found == folders.end() || found->second.notebookID != notebook) return false;
            current = found->second.parentFolderID;
        }
        return true;
    }
};

}  // namespace korvel
