#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "Application/Workspace/NotebookFolderOrder.h"
#include "Application/Workspace/SidebarRowOrder.h"
#include "KORVELCore/Foundation/Date.h"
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
    { row.updatedAt } -> std::convertible_to<Date>;  // the time that orders rows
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

    // The valid Folders directly under `parentID`, or at the top level when it is absent, in
    // display order (NotebookFolderOrder.h); `localeID` names the locale of the name order.
    std::vector<KORVELNotebookFolder> folders(const std::optional<UUID>& parentID, std::string_view localeID = {}) const {
        std::vector<KORVELNotebookFolder> result;
        for (const auto& [id, folder] : foldersByID) {
            if (folder.parentFolderID == parentID && validFolderIDs.contains(id)) result.push_back(folder);
        }
        sortFoldersForDisplay(result, localeID);
        return result;
    }

    // The visible rows directly in `folderID`, or at the top level when it is absent, in sidebar
    // order (SidebarRowOrder.h).
    std::vector<Element> sessions(const std::optional<UUID>& folderID) const {
        std::vector<Element> result;
        for (const auto& session : visibleSessions) {
            if (session.folderID == folderID) result.push_back(session);
        }
        std::stable_sort(result.begin(), result.end(), precedesInSidebar<Element>);
        return result;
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
