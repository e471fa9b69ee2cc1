#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"

namespace korvel {

// One Notebook's valid Folders as its sidebar group shows them, each with its subfolders in
// display order: the Folders of a NotebookTreeProjection, worked out once for a list of Folders
// so that groups built again and again over other rows (every search typed) neither check the
// Folders nor sort them each time. Pure value; any thread.
struct SidebarFolderTree {
    struct Folder {
        KORVELNotebookFolder record;
        // The subfolders, as indexes in `folders`, in display order.
        std::vector<std::size_t> children;
    };
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    UUID notebookID;
    // Every valid Folder; a Folder's subfolders come after it.
    std::vector<Folder> folders;
    // The top-level Folders, in display order.
    std::vector<std::size_t> top;

    // `folders` may be every Folder or only this Notebook's.
    static SidebarFolderTree make(const UUID& notebookID, const std::vector<KORVELNotebookFolder>& folders);

    // The index of the valid Folder with this identifier, or `none`.
    std::size_t indexOf(const UUID& folderID) const;

private:
    // The valid Folders' identifiers with their indexes, by identifier.
    std::vector<std::pair<UUID, std::size_t>> byID_;
};

}  // namespace korvel
