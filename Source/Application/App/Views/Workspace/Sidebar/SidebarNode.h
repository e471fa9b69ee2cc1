#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/Workspace/SidebarOccurrenceID.h"
#include "Application/Workspace/SidebarSession.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

// The four collapsible sections of the Sessions list, top to bottom.
enum class WorkspaceSidebarSection { pinned, notebooks, history, archive };

// What a line of the Sessions list stands for, unique in the whole list and the same from one
// render to the next: a section, its empty text, a Notebook, a Folder, a Notebook's drop hint or
// one occurrence of a Session. Cheap to hash; no text.
struct SidebarNodeKey {
    enum class Kind : std::uint8_t { section, emptyText, notebook, folder, dropHint, session };

    Kind kind = Kind::section;
    // The section for `section` and `emptyText`; the occurrence's location case for `session`.
    std::uint8_t detail = 0;
    // The Notebook, the Folder or the Session.
    UUID primary{};
    // A Session occurrence's Notebook or Folder.
    UUID secondary{};

    static SidebarNodeKey section(WorkspaceSidebarSection section) { return {Kind::section, static_cast<std::uint8_t>(section), {}, {}}; }
    static SidebarNodeKey emptyText(WorkspaceSidebarSection section) {
        return {Kind::emptyText, static_cast<std::uint8_t>(section), {}, {}};
    }
    static SidebarNodeKey notebook(const UUID& id) { return {Kind::notebook, 0, id, {}}; }
    static SidebarNodeKey folder(const UUID& id) { return {Kind::folder, 0, id, {}}; }
    static SidebarNodeKey dropHint(const UUID& notebookID) { return {Kind::dropHint, 0, notebookID, {}}; }
    static SidebarNodeKey session(const SidebarOccurrenceID& occurrence) {
        return {Kind::session, static_cast<std::uint8_t>(occurrence.location.kind()), occurrence.sessionID,
                occurrence.location.identifier().value_or(UUID{})};
    }

    friend bool operator==(const SidebarNodeKey& a, const SidebarNodeKey& b) {
        return a.kind == b.kind && a.detail == b.detail && sameIdentifier(a.primary, b.primary) && sameIdentifier(a.secondary, b.secondary);
    }

    // Two identifiers compared as two words each: keys are compared for every line of every render.
    static bool sameIdentifier(const UUID& a, const UUID& b) {
        std::uint64_t words[4];
        std::memcpy(&words[0], a.bytes.data(), 16);
        std::memcpy(&words[2], b.bytes.data(), 16);
        return words[0] == words[2] && words[1] == words[3];
    }
};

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
    SidebarNodeKey key;
    // The header's or the line's text; empty for a Session line, whose title is its occurrence's.
    std::string text;
    // The name of the symbol drawn before the text (a literal); empty for none.
    std::string_view symbol;
    // Section headers only.
    WorkspaceSidebarSection section = WorkspaceSidebarSection::pinned;
    // Notebook and Folder headers: the number shown at the trailing edge.
    std::int64_t count = 0;
    // Notebook headers: the Notebook. Folder headers: the Folder's Notebook and the Folder.
    std::optional<UUID> notebookID;
    std::optional<UUID> folderID;
    // Session lines: the Session's row, shared by all its lines and kept from one render to the
    // next while the row is unchanged, and the name of the Session's Notebook when it has a
    // listed one.
    std::shared_ptr<const SidebarSession> session;
    std::shared_ptr<const std::string> projectName;
    std::vector<SidebarNode> children;

    // A render for a list that keeps its lines between renders may give a line only as `same`, a
    // subtree the render keeps, with a `stamp` (and nothing else but the key and kind): one stamp
    // always stands for the same content, and a list that already shows that stamp there keeps it
    // as it is; otherwise it reads the subtree where it is. Stamps are never reused. Fresh renders
    // leave both empty.
    std::shared_ptr<const SidebarNode> same;
    std::uint64_t stamp = 0;
    // With `same`, from a render that changed its own earlier subtree in place: that subtree's
    // stamp, and how many lines at each end of `same->children` are still as they were under it
    // (those between may differ in any way). A list that shows that stamp there reads only the
    // lines between. 0 for none.
    std::uint64_t baseStamp = 0;
    std::size_t keptAtStart = 0;
    std::size_t keptAtEnd = 0;
    // With `baseStamp`: the lines between are the former ones there with the last of them moved
    // to the front and the others one place down (a Session moving up), and only the front one
    // may read differently. A list that shows that stamp there can shift its lines by one.
    bool lastMovedToFront = false;

    // The line alone: everything but its children and the reference fields.
    SidebarNode lineCopy() const {
        SidebarNode line;
        line.kind = kind;
        line.key = key;
        line.text = text;
        line.symbol = symbol;
        line.section = section;
        line.count = count;
        line.notebookID = notebookID;
        line.folderID = folderID;
        line.session = session;
        line.projectName = projectName;
        return line;
    }

    // What the line reads: the text, or a Session's title.
    const std::string& displayText() const { return session ? session->title : text; }

    // Whether the two lines stand for the same thing and read and draw the same; children aside.
    bool sameLine(const SidebarNode& other) const {
        return kind == other.kind && key == other.key && text == other.text && symbol == other.symbol && section == other.section &&
               count == other.count && notebookID == other.notebookID && folderID == other.folderID &&
               (session == other.session || (session && other.session && *session == *other.session)) &&
               (projectName == other.projectName || (projectName && other.projectName && *projectName == *other.projectName));
    }

    friend bool operator==(const SidebarNode& a, const SidebarNode& b) { return a.sameLine(b) && a.children == b.children; }
};

}  // namespace korvel

template <>
struct std::hash<korvel::SidebarNodeKey> {
    std::size_t operator()(const korvel::SidebarNodeKey& key) const noexcept {
        std::size_t value = static_cast<std::size_t>(key.kind) * 31 + key.detail;
        value = korvel::hashCombine(value, std::hash<korvel::UUID>()(key.primary));
        return korvel::hashCombine(value, std::hash<korvel::UUID>()(key.secondary));
    }
};
