/*
 * Builds a sidebar model on a loaded workspace and turns what it returns into plain lines that
 * tests can compare. A test calls makeSidebar first, fills the model through the record helpers,
 * then reads sections or menus with describe, or picks an entry with findEntry and runs its
 * action. The helpers work on one shared model, so a Folder can be filed in a Notebook made a
 * moment earlier.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarModel.h"

namespace korvel::test {

// A loaded workspace model where Sessions can be created, one window's state and a sidebar model
// over them. Every member must be used inside `onMain`.
class SidebarFixture : public WorkspaceFixture {
public:
    std::unique_ptr<WorkspaceWindowState> window;
    std::unique_ptr<WorkspaceSidebarModel> sidebar;

    void makeSidebar() {
        localModels->preferred = localModels->addInstalled("CM-local", "rev-1");
        makeLoaded();
        onMain([&] {
            FeatureCatalogue catalogue;
            catalogue.features = {implementedFeature(FeatureID::sessionCreate)};
            model->featureCatalogue.set(catalogue);
            window = std::make_unique<WorkspaceWindowState>(executor, UUID::random(), std::nullopt, false);
            sidebar = std::make_unique<WorkspaceSidebarModel>(*model, *window);
        });
    }

    // The sidebar goes first because it was built over *window. Resetting both here keeps their
    // destruction inside onMain instead of leaving it to the member destructors.
    ~SidebarFixture() {
        onMain([&] {
            sidebar.reset();
            window.reset();
        });
    }

    // A Session record; later ones are newer.
    KORVELSession session(const std::string& title, bool pinned = false, bool archived = false, std::optional<UUID> notebook = std::nullopt,
                          std::optional<UUID> folder = std::nullopt) {
        // The counter rises before it is used, so the first record is dated 1001 and the second
        // 1002. The record reaches the model when a test sets it.
        KORVELSession value = sampleSession(title, Date{1000.0 + static_cast<double>(++sessionCount_)});
        value.isPinned = pinned;
        value.isArchived = archived;
        value.projectID = notebook;
        value.folderID = folder;
        return value;
    }

    // Relies on createProject putting the new Notebook first in the list.
    UUID notebook(const std::string& name) {
        model->createProject(name);
        return model->projects().front().id;
    }

    // Relies on a new Folder being last in the list, unlike a Notebook.
    UUID folder(const UUID& notebookID, std::optional<UUID> parent, const std::string& name) {
        EXPECT_TRUE(model->createNotebookFolder(notebookID, parent, name));
        return model->notebookFolders().back().id;
    }

    // The id must belong to a stored Folder. The result refers into the model's list, so read it
    // before changing the Folders.
    const KORVELNotebookFolder& folderRecord(const UUID& id) {
        return *std::find_if(model->notebookFolders().begin(), model->notebookFolders().end(), [&](const auto& f) { return f.id == id; });
    }

    // Returns a copy: a row taken before a change keeps its old values.
    std::optional<SidebarSession> row(const UUID& id) const {
        for (const auto& candidate : model->sidebarSessions()) {
            if (candidate.id == id) return candidate;
        }
        return std::nullopt;
    }

private:
    int sessionCount_ = 0;
};

// The list as indented lines: "Pinned", "  [pin.fill] Plan", "  [folder] Work (2)", …
inline void describe(const std::vector<SidebarNode>& nodes, std::vector<std::string>& lines, int depth = 0) {
    for (const SidebarNode& node : nodes) {
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        if (!node.symbol.empty()) line += "[" + std::string(node.symbol) + "] ";
        line += node.displayText();
        // Headers show their count even at zero, as in "Work (0)".
        if (node.kind == SidebarNode::Kind::notebookHeader || node.kind == SidebarNode::Kind::folderHeader) {
            line += " (" + std::to_string(node.count) + ")";
        }
        lines.push_back(line);
        describe(node.children, lines, depth + 1);
    }
}

inline std::vector<std::string> describe(const std::vector<SidebarNode>& nodes) {
    std::vector<std::string> lines;
    describe(nodes, lines);
    return lines;
}

inline std::vector<std::string> describe(const SidebarNode& node) { return describe(std::vector<SidebarNode>{node}); }

// A menu as lines: titles, "—" for dividers, submenus with their entries indented.
inline std::vector<std::string> describe(const SidebarMenu& menu, int depth = 0) {
    std::vector<std::string> lines;
    for (const SidebarMenuEntry& entry : menu) {
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        if (entry.kind == SidebarMenuEntry::Kind::divider) {
            lines.push_back(line + "\u2014");
            continue;
        }
        line += entry.title;
        if (!entry.symbol.empty()) line += " [" + entry.symbol + "]";
        if (entry.isDestructive) line += " (destructive)";
        lines.push_back(line);
        for (auto& sub : describe(entry.entries, depth + 1)) lines.push_back(sub);
    }
    return lines;
}

// Searches depth first, testing an entry before its submenu, and takes the first exact title. The
// pointer leads into the menu passed in, so with a temporary menu it lasts until the end of that
// statement.
inline const SidebarMenuEntry* findEntry(const SidebarMenu& menu, const std::string& title) {
    for (const SidebarMenuEntry& entry : menu) {
        if (entry.title == title) return &entry;
        if (const auto* inner = findEntry(entry.entries, title)) return inner;
    }
    return nullptr;
}

}  // namespace korvel::test
