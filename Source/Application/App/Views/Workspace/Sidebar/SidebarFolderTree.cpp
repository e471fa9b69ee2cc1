/*
 * Flattens a Notebook's Folder hierarchy into one vector whose entries refer to each other by
 * index, then builds a sorted identifier table for lookups. Because indexOf() answers from that
 * table, `folders` must not be reordered after make().
 */
#include "Views/Workspace/Sidebar/SidebarFolderTree.h"

#include <algorithm>

#include "Application/Workspace/NotebookTreeProjection.h"
#include "Application/Workspace/SidebarSession.h"

namespace korvel {

SidebarFolderTree SidebarFolderTree::make(const UUID& notebookID, const std::vector<KORVELNotebookFolder>& folders) {
    SidebarFolderTree tree;
    tree.notebookID = notebookID;
    // The projection decides which Folders are valid and how siblings are ordered.
    const NotebookTreeProjection<SidebarSession> projection(notebookID, folders, {});
    // Appends one group of siblings and returns their indexes, which are consecutive and in the
    // order given.
    const auto add = [&](const std::vector<KORVELNotebookFolder>& siblings) {
        std::vector<std::size_t> indexes;
        indexes.reserve(siblings.size());
        for (const KORVELNotebookFolder& folder : siblings) {
            indexes.push_back(tree.folders.size());
            tree.folders.push_back(Folder{folder, {}});
        }
        return indexes;
    };
    tree.top = add(projection.folders(std::nullopt));
    // Breadth first: each Folder's subfolders are added after every Folder before them.
    for (std::size_t index = 0; index < tree.folders.size(); ++index) {
        // Adding can reallocate `tree.folders`, so the result waits in a local and the Folder is
        // reached by index again. With A and B on top (0 and 1) and C inside A, C becomes 2 and
        // the growing loop visits it last.
        std::vector<std::size_t> children = add(projection.folders(tree.folders[index].record.id));
        tree.folders[index].children = std::move(children);
    }
    tree.byID_.reserve(tree.folders.size());
    for (std::size_t index = 0; index < tree.folders.size(); ++index) tree.byID_.emplace_back(tree.folders[index].record.id, index);
    std::sort(tree.byID_.begin(), tree.byID_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return tree;
}

std::size_t SidebarFolderTree::indexOf(const UUID& folderID) const {
    const auto found = std::lower_bound(byID_.begin(), byID_.end(), folderID, [](const auto& entry, const UUID& id) { return entry.first < id; });
    // The search yields the first identifier not less than the one sought, hence the equality
    // check.
    return found != byID_.end() && found->first == folderID ? found->second : none;
}

}  // namespace korvel
