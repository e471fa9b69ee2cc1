#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Application/Workspace/SidebarSessionOccurrence.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The four collapsible sections of the Sessions list, top to bottom.
enum class WorkspaceSidebarSection { pinned, notebooks, history, archive };

// One line of the Sessions list as data: what it shows and what it stands for. The list is a tree
// of these; every key is unique in the whole list and stays the same from one render to the next
// while the line stands for the same thing, so a view can keep its expansion and its current line.
struct SidebarNode {
    enum class Kind {
        sectionHeader,   // "Pinned", "Notebooks", "History", "Archive"
        emptyText,       // "No pinned Sessions", "No archived Sessions"
        notebookHeader,  // a Notebook group
        folderHeader,    // a Folder group, nested to any depth
        dropHint,        // "Drop Sessions here" in a Notebook with nothing to show
        session,         // one occurrence of a Session
    };

    Kind kind = Kind::session;
    std::string key;
    // The header's or the line's text; a Session's title.
    std::string text;
    // The symbol drawn before the text; empty for none.
    std::string symbol;
    // Section headers only.
    WorkspaceSidebarSection section = WorkspaceSidebarSection::pinned;
    // Notebook and Folder headers: the number shown at the trailing edge.
    std::int64_t count = 0;
    // Notebook headers: the Notebook. Folder headers: the Folder's Notebook and the Folder.
    std::optional<UUID> notebookID;
    std::optional<UUID> folderID;
    // Session lines: the occurrence, and the name of the Session's Notebook when it has a
    // listed one.
    std::optional<SidebarSessionOccurrence> occurrence;
    std::optional<std::string> projectName;
    std::vector<SidebarNode> children;

    friend bool operator==(const SidebarNode&, const SidebarNode&) = default;
};

}  // namespace korvel
