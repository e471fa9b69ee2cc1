/*
 * Turns the workspace's Sessions, Notebooks and Folders into the tree of sections and lines the
 * sidebar shows, and carries out its menus, drops, name sheet and delete questions. Changes in the
 * workspace only set flags and counters; the next render brings the cached rows up to date,
 * applies the search and sorts the matches into Pinned, Notebooks, History and Archive. Subtrees
 * that did not change are kept, and sectionsForUpdate answers with stamped references to them.
 * Menu actions that need a name or a confirmation only write to `state`, from which the sheet and
 * the alerts are derived.
 */
#include "Views/Workspace/Sidebar/WorkspaceSidebarModel.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "Application/Workspace/SidebarRowOrder.h"
#include "Application/Workspace/SessionSearchFolding.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

// The prefixes tell the two kinds of drag payload apart: the payload methods write them and
// moveDraggedItems reads them.
constexpr std::string_view sessionPrefix = "session:";
constexpr std::string_view folderPrefix = "folder:";

// Every occurrence of `prefix` removed from `text`.
std::string removingAll(std::string_view text, std::string_view prefix) {
    // One pass: "session:session:AB" gives "AB", but text that closes up around a removed prefix
    // is not searched again. The prefix must not be empty, or `position` would never move on.
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t found = text.find(prefix, position);
        if (found == std::string_view::npos) {
            result.append(text.substr(position));
            break;
        }
        result.append(text.substr(position, found - position));
        position = found + prefix.size();
    }
    return result;
}

SidebarNode sectionHeader(WorkspaceSidebarSection section, std::string text) {
    SidebarNode node;
    node.kind = SidebarNode::Kind::sectionHeader;
    node.section = section;
    node.key = SidebarNodeKey::section(section);
    node.text = std::move(text);
    return node;
}

SidebarNode emptyText(WorkspaceSidebarSection section, std::string text) {
    SidebarNode node;
    node.kind = SidebarNode::Kind::emptyText;
    node.section = section;
    node.key = SidebarNodeKey::emptyText(section);
    node.text = std::move(text);
    return node;
}

// Rows live in the nodes of a table, each far from the next: a pass over thousands of them waits
// on memory at every row unless it asks for the rows a few places ahead first. Asks for the
// fields every pass reads (`CachedRow` up to its `notebookRowsEpoch`, on at most three lines).
constexpr std::size_t lookAhead = 24;

// The offsets touch each 64-byte cache line the first 104 bytes can lie on: a row that starts at
// byte 40 of a line covers 40 to 143, and 40, 104 and 143 fall on its three lines. A change to the
// leading fields of `CachedRow` has to be matched here. A prefetch is only a hint and reads
// nothing the program can see.
void prefetchRow(const void* row) {
    const char* bytes = static_cast<const char*>(row);
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + 64);
    __builtin_prefetch(bytes + 103);
}

// The first Notebook of each identifier, by identifier, for one render.
using NotebookNames = std::unordered_map<UUID, std::shared_ptr<const std::string>>;

using SharedRow = std::shared_ptr<const SidebarSession>;

bool sameID(const std::optional<UUID>& a, const std::optional<UUID>& b) {
    // Two absent identifiers are equal. The first test ensures that `b` has a value wherever `a`
    // does, so both can be read.
    return a.has_value() == b.has_value() && (!a || SidebarNodeKey::sameIdentifier(*a, *b));
}

// Equal rows, with the identifiers compared as words: every row is compared on every refresh.
bool sameRow(const SidebarSession& a, const SidebarSession& b) {
    // The row's revision is left out on purpose: a new revision with the same contents keeps the
    // old shared row, and with it the lines made from it.
    return SidebarNodeKey::sameIdentifier(a.id, b.id) && a.isPinned == b.isPinned && a.isArchived == b.isArchived &&
           a.updatedAt == b.updatedAt && sameID(a.projectID, b.projectID) && sameID(a.folderID, b.folderID) && a.title == b.title;
}

// The shared name of the row's Notebook when it has a listed one.
std::shared_ptr<const std::string> rowProjectName(const SidebarSession& session, const NotebookNames& names) {
    // Null both for a row without a Notebook and for one whose Notebook is not listed.
    if (!session.projectID) return nullptr;
    const auto found = names.find(*session.projectID);
    return found == names.end() ? nullptr : found->second;
}

SidebarNode makeSessionRow(const SharedRow& session, bool showsPinIcon, const SidebarOccurrenceID::Location& location,
                           const std::shared_ptr<const std::string>& projectName) {
    SidebarNode node;
    node.kind = SidebarNode::Kind::session;
    node.symbol = WorkspaceSidebarModel::symbol(*session, showsPinIcon);
    node.projectName = projectName;
    // The location is part of the key because one Session can show in Pinned, in its Notebook and
    // in History at once, and each of these lines needs a key of its own.
    node.key = SidebarNodeKey::session(SidebarOccurrenceID{location, session->id});
    // The line shares the row; updatedSection later compares this pointer to tell whether the line
    // is still current.
    node.session = session;
    return node;
}

// A sidebar row as the tree places it: its placing fields and the shared row itself.
struct RowRef {
    // Copies of the fields that placing and sorting read, so that those passes do not follow a
    // pointer for each row.
    UUID id;
    bool isArchived = false;
    std::optional<UUID> projectID;
    std::optional<UUID> folderID;
    Date updatedAt;
    // Points at the caller's shared pointer rather than holding a share, so whatever holds that
    // pointer must stay in place as long as this.
    const SharedRow* row = nullptr;

    explicit RowRef(const SharedRow& session)
        : id(session->id),
          isArchived(session->isArchived),
          projectID(session->projectID),
          folderID(session->folderID),
          updatedAt(session->updatedAt),
          row(&session) {}
};

// A Folder line with its subfolders, then its own Sessions (`placed`, from `begins[folder]` to
// `begins[folder + 1]`).
SidebarNode folderLine(const SidebarFolderTree& tree, std::size_t index, const std::vector<const RowRef*>& placed,
                       const std::vector<std::size_t>& begins, const std::shared_ptr<const std::string>& projectName) {
    const KORVELNotebookFolder& folder = tree.folders[index].record;
    SidebarNode node;
    node.kind = SidebarNode::Kind::folderHeader;
    node.key = SidebarNodeKey::folder(folder.id);
    node.text = folder.name;
    node.symbol = "folder";
    node.notebookID = tree.notebookID;
    node.folderID = folder.id;
    const std::vector<std::size_t>& subfolders = tree.folders[index].children;
    // With `begins` {0, 2, 2, 4}, Folder 0 has the rows at 0 and 1, Folder 1 has none and the top
    // level has those at 2 and 3. The count is of the Folder's own Sessions; those in subfolders
    // are not added.
    const std::size_t own = begins[index + 1] - begins[index];
    node.count = static_cast<std::int64_t>(own);
    node.children.reserve(subfolders.size() + own);
    // Subfolders come before Sessions, each with its whole subtree, one level of recursion for
    // each level of nesting.
    for (const std::size_t child : subfolders) node.children.push_back(folderLine(tree, child, placed, begins, projectName));
    const SidebarOccurrenceID::Location location = SidebarOccurrenceID::Location::folder(folder.id);
    for (std::size_t at = begins[index]; at < begins[index + 1]; ++at) {
        node.children.push_back(makeSessionRow(*placed[at]->row, false, location, projectName));
    }
    return node;
}

// One Notebook's group over its Folders' tree: the rows shown are those NotebookTreeProjection
// shows, in its order.
SidebarNode makeNotebookGroup(const KORVELProject& notebook, const SidebarFolderTree& tree, const std::vector<RowRef>& sessions,
                              const NotebookNames& names) {
    // Every row here names this Notebook (the first one listed with its identifier).
    const auto listedName = names.find(notebook.id);
    const std::shared_ptr<const std::string> projectName = listedName == names.end() ? nullptr : listedName->second;
    // The visible rows by where they show: each valid Folder (by its index), then the top level.
    const std::size_t topSlot = tree.folders.size();
    std::vector<std::size_t> slots;
    slots.reserve(sessions.size());
    // Counts first, positions later: each row is counted one place after its slot, so that the
    // running sum turns the counts into where each slot begins. With two Folders and rows in slots
    // 2, 0, 2, none, 0 the counts are {0, 2, 0, 2} and the sums {0, 2, 2, 4}.
    std::vector<std::size_t> begins(topSlot + 2, 0);
    for (const RowRef& ref : sessions) {
        std::size_t slot = SidebarFolderTree::none;
        // Archived rows and rows of another Notebook keep `none`, as does a row for whose Folder
        // indexOf answers `none`; none of these show in the group.
        if (!ref.isArchived && ref.projectID == notebook.id) slot = ref.folderID ? tree.indexOf(*ref.folderID) : topSlot;
        slots.push_back(slot);
        if (slot != SidebarFolderTree::none) ++begins[slot + 1];
    }
    for (std::size_t slot = 0; slot <= topSlot; ++slot) begins[slot + 1] += begins[slot];
    std::vector<const RowRef*> placed(begins.back());
    {
        // The next free place of each slot. The last entry of `begins` is an end and not a slot,
        // so it is left out.
        std::vector<std::size_t> next(begins.begin(), begins.end() - 1);
        for (std::size_t index = 0; index < sessions.size(); ++index) {
            if (slots[index] != SidebarFolderTree::none) placed[next[slots[index]]++] = &sessions[index];
        }
    }
    // Each slot is sorted by itself; rows that tie keep the order they came in.
    for (std::size_t slot = 0; slot <= topSlot; ++slot) {
        std::stable_sort(placed.begin() + static_cast<std::ptrdiff_t>(begins[slot]), placed.begin() + static_cast<std::ptrdiff_t>(begins[slot + 1]),
                         [](const RowRef* a, const RowRef* b) { return precedesInSidebar(*a, *b); });
    }
    SidebarNode group;
    group.kind = SidebarNode::Kind::notebookHeader;
    group.key = SidebarNodeKey::notebook(notebook.id);
    group.text = notebook.name;
    group.symbol = "folder";
    group.notebookID = notebook.id;
    // Counts the Sessions in Folders too, unlike a Folder's own count.
    group.count = static_cast<std::int64_t>(placed.size());
    group.children.reserve(tree.top.size() + begins[topSlot + 1] - begins[topSlot]);
    for (const std::size_t folder : tree.top) group.children.push_back(folderLine(tree, folder, placed, begins, projectName));
    const SidebarOccurrenceID::Location location = SidebarOccurrenceID::Location::notebook(notebook.id);
    for (std::size_t at = begins[topSlot]; at < begins[topSlot + 1]; ++at) {
        group.children.push_back(makeSessionRow(*placed[at]->row, false, location, projectName));
    }
    // Only a Notebook with neither Folders nor Sessions gets the hint; an empty Folder is enough
    // to leave it out.
    if (group.children.empty()) {
        SidebarNode hint;
        hint.kind = SidebarNode::Kind::dropHint;
        hint.key = SidebarNodeKey::dropHint(notebook.id);
        hint.text = "Drop Sessions here";
        hint.notebookID = notebook.id;
        group.children.push_back(std::move(hint));
    }
    return group;
}

SidebarMenuEntry entry(std::string title, std::string symbol, std::function<void()> action, bool destructive = false) {
    SidebarMenuEntry value;
    value.title = std::move(title);
    value.symbol = std::move(symbol);
    value.action = std::move(action);
    value.isDestructive = destructive;
    return value;
}

}  // namespace

WorkspaceSidebarModel::WorkspaceSidebarModel(WorkspaceModel& model, WorkspaceWindowState& windowState)
    : model_(model), windowState_(windowState) {
    // The observers only mark what is out of date, so several changes in a row cost one refresh at
    // the next read. The search hits are indexes into `rows_` and have to fall together with it.
    sidebarSessionsSubscription_ = model_.registrar().observe("sidebarSessions", [this](std::string_view, ObservationPhase) {
        rowsValid_ = false;
        lastHitsValid_ = false;
    });
    projectsSubscription_ = model_.registrar().observe("projects", [this](std::string_view, ObservationPhase) { notebooksChanged_ = true; });
    // A counter rather than a flag, because the table of Folders and each kept group compare it
    // with the value they last saw, at different times.
    foldersSubscription_ = model_.registrar().observe("notebookFolders", [this](std::string_view, ObservationPhase) { ++folderChanges_; });
}

// ---- Search and sections ----

void WorkspaceSidebarModel::refreshRows() {
    if (rowsValid_) return;
    const auto& rows = model_.sidebarSessions();
    // Each row met in this pass is stamped with the new generation. An older stamp means not met
    // yet and, after the pass, gone from the workspace.
    const std::uint64_t generation = ++generation_;
    // The last order: most rows keep their place or shift by a few, so each is first looked for
    // where the last order continues, and only then by identifier.
    std::vector<CachedRow*> previous = std::move(rows_);
    // Kept until the end of the pass because `previous` still points at these rows.
    const std::vector<std::unique_ptr<CachedRow>> previousDuplicates = std::move(duplicates_);
    std::size_t next = 0;
    rows_.clear();
    activeRows_.clear();
    archivedRows_.clear();
    duplicates_.clear();
    rows_.reserve(rows.size());
    // Rows go into `rows_` and one of the two lists in the same pass, so the lists keep the
    // workspace's order.
    const auto keep = [&](CachedRow* cached) {
        rows_.push_back(cached);
        (cached->isArchived ? archivedRows_ : activeRows_).push_back(cached);
    };
    rowsByID_.reserve(rows.size());
    // From the order A B C D to C A B D: C is not at the front, so it is found by identifier and
    // stamped; A and B then match in turn; C is passed over by its stamp and D matches.
    for (const SidebarSession& row : rows) {
        if (next + lookAhead < previous.size()) prefetchRow(previous[next + lookAhead]);
        while (next < previous.size() && (previous[next]->generation == generation || previous[next]->isDuplicate)) ++next;
        CachedRow* cached = nullptr;
        if (next < previous.size() && SidebarNodeKey::sameIdentifier(previous[next]->id, row.id)) {
            cached = previous[next++];
        } else {
            // An identifier not seen before gets an empty copy, which is filled below because it
            // has no row. Entries stay where they are while the table grows, so the pointers in
            // `rows_` hold.
            cached = &rowsByID_[row.id];
        }
        // A second row with one identifier keeps the first one's copy in the map and gets its own.
        if (cached->generation == generation) {
            auto& duplicate = duplicates_.emplace_back(std::make_unique<CachedRow>());
            duplicate->row = std::make_shared<const SidebarSession>(row);
            duplicate->foldedTitle = foldedForSearch(row.title);
            duplicate->generation = generation;
            duplicate->isDuplicate = true;
            // Duplicates are made afresh in each refresh, so they count as changed each time.
            noteChanged(*duplicate);
            duplicate->id = row.id;
            duplicate->isArchived = row.isArchived;
            duplicate->isPinned = row.isPinned;
            duplicate->projectID = row.projectID;
            keep(duplicate.get());
            continue;
        }
        // A revision the copy was last seen with says it reads the same without comparing titles.
        if (!cached->row || row.revision == 0 || cached->rowRevision != row.revision) {
            // A revision of 0 never counts as known: such rows are compared on each refresh.
            cached->rowRevision = row.revision;
            if (!cached->row || !sameRow(*cached->row, row)) {
                // Folding is repeated only for a new title. This has to come before the next line,
                // which replaces the row it compares with.
                if (!cached->row || cached->row->title != row.title) cached->foldedTitle = foldedForSearch(row.title);
                // The new pointer is what tells later passes that the row changed: sections and
                // groups compare rows by pointer. An equal row keeps its old one.
                cached->row = std::make_shared<const SidebarSession>(row);
                cached->id = row.id;
                cached->isArchived = row.isArchived;
                cached->isPinned = row.isPinned;
                cached->projectID = row.projectID;
                noteChanged(*cached);
            }
        }
        cached->generation = generation;
        keep(cached);
    }
    // `rows_` less the duplicates is the number of distinct identifiers, so only a larger table
    // holds rows that are gone and needs the scan.
    if (rowsByID_.size() > rows_.size() - duplicates_.size()) {
        std::erase_if(rowsByID_, [&](const auto& entry) { return entry.second.generation != generation; });
    }
    rowsValid_ = true;
}

void WorkspaceSidebarModel::noteChanged(CachedRow& row) {
    row.revision = ++rowChanges_;
    // Only the latest few are looked up; past them a section looks at every line.
    constexpr std::size_t kept = 64;
    // Trimmed from 128 entries down to the latest 64, so the entries are shifted once in 64
    // changes and not on each one. updatedSection uses at most the last 16 and checks that they
    // are there.
    if (changedRows_.size() >= 2 * kept) changedRows_.erase(changedRows_.begin(), changedRows_.end() - static_cast<std::ptrdiff_t>(kept));
    changedRows_.emplace_back(&row, row.revision);
}

// The answer refers to lists kept by this object, so it holds only until the next refresh or
// search.
WorkspaceSidebarModel::Matches WorkspaceSidebarModel::matchingRows() {
    refreshRows();
    const std::string_view trimmed = unicode::trimmingWhitespace(windowState_.sessionSearchText());
    // Without a search every row matches: the lists the refresh made, without a copy.
    if (trimmed.empty()) return {activeRows_, archivedRows_};
    // The search's lists are members, emptied here, so that typing does not allocate them again.
    std::vector<const CachedRow*>& active = searchActive_;
    std::vector<const CachedRow*>& archived = searchArchived_;
    active.clear();
    archived.clear();
    const auto place = [&](const CachedRow* row) { (row->isArchived ? archived : active).push_back(row); };
    std::string needle = foldedForSearch(trimmed);
    // The same query over the same rows reuses its hits. Going from "ab" to "abc" searches only
    // the hits of "ab"; going back searches all rows, since "ab" does not contain "abc".
    if (!lastHitsValid_ || needle != lastNeedle_) {
        std::vector<std::size_t> hits;
        // Every title that contains the longer query contains the shorter one.
        if (lastHitsValid_ && needle.find(lastNeedle_) != std::string::npos) {
            for (const std::size_t index : lastHits_) {
                if (rows_[index]->foldedTitle.find(needle) != std::string::npos) hits.push_back(index);
            }
        } else {
            for (std::size_t index = 0; index < rows_.size(); ++index) {
                if (rows_[index]->foldedTitle.find(needle) != std::string::npos) hits.push_back(index);
            }
        }
        // Both passes go upwards through the rows, so the hits stay in the workspace's order.
        lastHits_ = std::move(hits);
        lastNeedle_ = std::move(needle);
        lastHitsValid_ = true;
    }
    active.reserve(lastHits_.size());
    for (const std::size_t index : lastHits_) place(rows_[index]);
    return {active, archived};
}

// Copies the rows out, so the result outlasts the next refresh, unlike the lists of matchingRows.
std::vector<SidebarSession> WorkspaceSidebarModel::matchingSessions(bool archived) {
    const Matches matches = matchingRows();
    std::vector<SidebarSession> result;
    for (const CachedRow* row : archived ? matches.archived : matches.active) result.push_back(*row->row);
    return result;
}

SidebarNode WorkspaceSidebarModel::notebookSidebarGroup(const KORVELProject& notebook, const std::vector<SidebarSession>& sessions) const {
    // Builds one group from the rows given, without the caches. `refs` points into this vector, so
    // it must not grow once they are made; the lines take shares of their own.
    std::vector<SharedRow> shared;
    shared.reserve(sessions.size());
    for (const SidebarSession& session : sessions) shared.push_back(std::make_shared<const SidebarSession>(session));
    const std::vector<RowRef> refs(shared.begin(), shared.end());
    NotebookNames names;
    for (const KORVELProject& each : model_.projects()) {
        // Of Notebooks with the same identifier the first one gives the name, as in a render.
        if (!names.contains(each.id)) names.emplace(each.id, std::make_shared<const std::string>(each.name));
    }
    return makeNotebookGroup(notebook, SidebarFolderTree::make(notebook.id, model_.notebookFolders()), refs, names);
}

const SidebarFolderTree& WorkspaceSidebarModel::folderTree(const UUID& notebookID, const std::vector<KORVELNotebookFolder>& folders) {
    KeptFolderTree& kept = folderTrees_[notebookID];
    // The Folders are compared at most once in an epoch; when they are equal the tree stays and
    // only the epoch moves on.
    if (kept.epoch != foldersByNotebookEpoch_) {
        // The test for 0 catches a new entry: its list is empty, so it would equal the empty list
        // of a Notebook without Folders, and the tree would never be made.
        if (kept.epoch == 0 || kept.folders != folders) {
            kept.tree = SidebarFolderTree::make(notebookID, folders);
            kept.folders = folders;
        }
        kept.epoch = foldersByNotebookEpoch_;
    }
    return kept.tree;
}

// A line standing for a subtree built before: a reference with its stamp, or a copy.
SidebarNode WorkspaceSidebarModel::reference(const std::shared_ptr<const SidebarNode>& built, std::uint64_t stamp, bool sharing) {
    // Without sharing the caller gets a copy of the whole subtree. With it the line carries only
    // kind, key, pointer and stamp, and the rest is read through `same`.
    if (!sharing) return *built;
    SidebarNode line;
    line.kind = built->kind;
    line.key = built->key;
    line.same = built;
    line.stamp = stamp;
    return line;
}

// Brings a kept section up to date with as few new lines as possible. Lines whose rows are still
// shown are first moved to their new places; then those that stand for another row, an older
// version of it or a former Notebook name are remade. An unchanged section answers with its old
// stamp. A changed one gets a new stamp and, if only a span between the two ends was touched, says
// which lines were kept so that the reader can skip them.
template <class ProjectName>
SidebarNode WorkspaceSidebarModel::updatedSection(LineSection& section, SidebarNode header, const std::vector<const CachedRow*>& rows,
                                                  bool showsPinIcon, const SidebarOccurrenceID::Location& location,
                                                  std::string_view emptyLine, ProjectName&& projectNameOf) {
    bool changed = !section.node;
    bool windowed = false;
    // Whether the lines between the kept ones at both ends only moved the last one to the front,
    // and whether a line other than the front one was made again.
    bool rotatedSpan = false;
    bool remadeBehindFront = false;
    std::size_t spanBegin = 0;
    std::size_t spanEnd = 0;
    std::size_t touchedFrom = 0;
    std::size_t touchedTo = 0;
    const std::uint64_t formerStamp = section.stamp;
    if (!section.node) {
        // The header is used only the first time; later calls keep the node made here, so its text
        // must stay the same for a section.
        section.node = std::make_shared<SidebarNode>(std::move(header));
    } else if (section.node.use_count() > 1) {
        // Someone still reads the last one; this render changes a copy.
        section.node = std::make_shared<SidebarNode>(*section.node);
    }
    std::vector<SidebarNode>& lines = section.node->children;
    // A section without an empty text, as History is, takes the other branch and ends up with no
    // lines.
    if (rows.empty() && !emptyLine.empty()) {
        if (lines.size() != 1 || lines.front().kind != SidebarNode::Kind::emptyText) {
            lines.clear();
            lines.push_back(emptyText(section.node->section, std::string(emptyLine)));
            changed = true;
        }
    } else {
        // An empty text giving way to a single Session is one line both times, so the sizes do not
        // show it. The section's last rows were then empty, so the lines are not windowed, and
        // `refresh` remakes the line because it is not a Session's.
        changed = changed || lines.size() != rows.size();
        // Lines that keep their row are moved to its new place first, so that only new lines are
        // made below: a Session moving up rotates the lines it passes, a search that narrows the
        // list closes the gaps, one that widens it spreads the lines apart. Whatever is left
        // over (moved from, or standing for another row) is remade by the pass after.
        const auto shows = [&](const SidebarNode& line, const CachedRow* row) {
            return line.kind == SidebarNode::Kind::session && SidebarNodeKey::sameIdentifier(line.key.primary, row->id);
        };
        // The same number of rows as last time, most of them at the same places: the lines at both
        // ends whose rows kept their place and did not change since stay as they are, unread.
        // `begin` and `end` bound the span between.
        std::size_t begin = 0;
        std::size_t end = rows.size();
        // The counter only rises, so this is how many row changes were noted since this section
        // was last updated.
        const std::uint64_t changesSince = rowChanges_ - section.rowChanges;
        // Lines can be left unread only if the Notebook names are the same, since a new name could
        // touch a line at any place, and if the log still holds each row change since the last
        // update.
        windowed = !changed && section.namesGeneration == namesGeneration_ && section.rows.size() == rows.size() &&
                   changesSince <= 16 && changesSince <= changedRows_.size();
        // Windowed, the row each line was made from, moved along with the lines.
        std::vector<const CachedRow*> madeFrom;
        // If the section showed A B C D E and now shows A D B C E, `begin` stops at 1 and `end` at
        // 4, and `madeFrom` holds B C D.
        if (windowed) {
            while (begin < end && rows[begin] == section.rows[begin]) ++begin;
            while (end > begin && rows[end - 1] == section.rows[end - 1]) --end;
            madeFrom.assign(section.rows.begin() + static_cast<std::ptrdiff_t>(begin), section.rows.begin() + static_cast<std::ptrdiff_t>(end));
        }
        // Windowed, the rows' pointers answer without reading the lines; otherwise the identifier
        // in the line's key does.
        const auto madeFor = [&](std::size_t index) {
            return windowed ? madeFrom[index - begin] == rows[index] : shows(lines[index], rows[index]);
        };
        if (rows.size() == lines.size()) {
            // A few searches at most: past them the lines are remade.
            int searches = 0;
            rotatedSpan = false;
            // In the example, place 1 wants D and finds it at 3: D is taken out, B and C move down
            // by one and D goes in at 1. B and C then match without a search of their own.
            for (std::size_t index = begin; index < end && searches < 4; ++index) {
                if (madeFor(index)) continue;
                ++searches;
                std::size_t from = index + 1;
                while (from < end && !(windowed ? madeFrom[from - begin] == rows[index] : shows(lines[from], rows[index]))) ++from;
                // No line shows this row yet, so the line here is left to be remade; the failed
                // search still counts towards the limit.
                if (from == end) continue;
                SidebarNode moving = std::move(lines[from]);
                std::move_backward(lines.begin() + static_cast<std::ptrdiff_t>(index), lines.begin() + static_cast<std::ptrdiff_t>(from),
                                   lines.begin() + static_cast<std::ptrdiff_t>(from + 1));
                lines[index] = std::move(moving);
                // The one move a Session moving up makes: the last line of the span to its front.
                rotatedSpan = windowed && searches == 1 && index == begin && from + 1 == end;
                if (windowed) {
                    // Shifted by `begin`, so that `madeFrom` can be turned by the same indexes as
                    // the lines.
                    const auto at = madeFrom.begin() - static_cast<std::ptrdiff_t>(begin);
                    std::rotate(at + static_cast<std::ptrdiff_t>(index), at + static_cast<std::ptrdiff_t>(from), at + static_cast<std::ptrdiff_t>(from + 1));
                }
            }
        } else if (rows.size() < lines.size()) {
            // Lines A B C D for the rows B D: A is passed over, B moves to 0, C is passed over, D
            // moves to 1 and the rest is cut. A row that has no line lets `read` run to the end,
            // and the places from there on are remade.
            std::size_t read = 0;
            for (std::size_t index = 0; index < rows.size() && read < lines.size(); ++read) {
                if (!shows(lines[read], rows[index])) continue;
                if (read != index) lines[index] = std::move(lines[read]);
                ++index;
            }
            lines.resize(rows.size());
        } else {
            const std::size_t former = lines.size();
            lines.resize(rows.size());
            // Works from the back, so that no line is overwritten before it has moved. Lines B D
            // for the rows A B C D: D goes from 1 to 3, place 2 is left for C, B goes from 0 to 1
            // and place 0 is left for A. `read` never passes `index`.
            std::ptrdiff_t read = static_cast<std::ptrdiff_t>(former) - 1;
            for (std::ptrdiff_t index = static_cast<std::ptrdiff_t>(rows.size()) - 1; index >= 0 && read >= 0; --index) {
                const auto at = static_cast<std::size_t>(index);
                if (shows(lines[static_cast<std::size_t>(read)], rows[at])) {
                    if (read != index) lines[at] = std::move(lines[static_cast<std::size_t>(read)]);
                    --read;
                } else if (read == index) {
                    --read;  // its line is remade below
                }
            }
        }
        // Windowed, the lines between these may have changed, no others.
        touchedFrom = begin;
        touchedTo = end;
        spanBegin = begin;
        spanEnd = end;
        // Remakes one line unless it already shows this version of the row with this name, and
        // widens the touched span to take it in. Both are compared by pointer, which works because
        // equal rows and equal names keep theirs.
        const auto refresh = [&](std::size_t index) {
            const CachedRow* row = rows[index];
            const std::shared_ptr<const std::string>& projectName = projectNameOf(row);
            SidebarNode& line = lines[index];
            // The line's key and symbol follow from its row here.
            if (line.kind == SidebarNode::Kind::session && line.session == row->row && line.projectName == projectName) return;
            line = makeSessionRow(row->row, showsPinIcon, location, projectName);
            changed = true;
            remadeBehindFront = remadeBehindFront || index != begin;
            touchedFrom = std::min(touchedFrom, index);
            touchedTo = std::max(touchedTo, index + 1);
        };
        for (std::size_t index = begin; index < end; ++index) {
            // A line made from its row stays unless the row changed since (below).
            if (!windowed || !madeFor(index)) refresh(index);
        }
        if (windowed) {
            // The rows changed since, wherever they are.
            for (auto entry = changedRows_.end() - static_cast<std::ptrdiff_t>(changesSince); entry != changedRows_.end(); ++entry) {
                // A changed row that this section does not show is skipped. One noted twice is
                // remade once: the second time its line already holds the current row.
                const auto found = std::find(rows.begin(), rows.end(), entry->first);
                if (found != rows.end()) refresh(static_cast<std::size_t>(found - rows.begin()));
            }
        }
    }
    // Recorded even when nothing changed, so that the next call counts row changes from here.
    section.rows = rows;
    section.rowChanges = rowChanges_;
    section.namesGeneration = namesGeneration_;
    // The old stamp tells the reader that the lines it has are current.
    if (!changed) return reference(section.node, section.stamp, true);
    section.stamp = ++lastStamp_;
    SidebarNode line = reference(section.node, section.stamp, true);
    if (windowed && touchedFrom <= touchedTo) {
        // A list that shows the former lines needs to read only the ones between.
        line.baseStamp = formerStamp;
        // In the example of A D B C E the span is 1 to 4, so one line is kept at each end.
        line.keptAtStart = touchedFrom;
        line.keptAtEnd = rows.size() - touchedTo;
        // Holds only if the rotation accounts for the whole difference behind the front line. The
        // front line itself may be new, as when a Session moves up because it was just updated.
        line.lastMovedToFront = rotatedSpan && !remadeBehindFront && touchedFrom == spanBegin && touchedTo == spanEnd;
    }
    return line;
}

// Groups kept from an earlier render are copied, so the tree stands on its own.
std::vector<SidebarNode> WorkspaceSidebarModel::sections() { return render(false); }

// Pinned, History, Archive and the Notebook groups come as references: compare stamps and read
// through `same` what is new. Only a Notebook whose identifier was already listed comes as a whole
// group.
std::vector<SidebarNode> WorkspaceSidebarModel::sectionsForUpdate() { return render(true); }

std::vector<SidebarNode> WorkspaceSidebarModel::render(bool sharesUnchangedGroups) {
    const Matches matches = matchingRows();
    const std::vector<const CachedRow*>& active = matches.active;
    const std::vector<const CachedRow*>& archived = matches.archived;
    if (sharesUnchangedGroups) {
        // The whole list's kept groups and sections wait while a search narrows it, and come
        // back when it is cleared: most of them still hold then.
        const bool searching = !unicode::trimmingWhitespace(windowState_.sessionSearchText()).empty();
        if (searching != wasSearching_) {
            // Stamps come from one counter for both sets, so a section swapped in cannot carry a
            // stamp that was given to a different version.
            std::swap(notebookGroups_, unsearchedKept_.notebookGroups);
            std::swap(pinnedSection_, unsearchedKept_.pinned);
            std::swap(historySection_, unsearchedKept_.history);
            std::swap(archiveSection_, unsearchedKept_.archive);
            // Cleared, they hold the last search's: a search typed again usually starts with the
            // letter the last one was deleted back through, and finds them still true.
            wasSearching_ = searching;
        }
    }
    // The Notebook names change only with the Notebooks.
    if (notebooksChanged_) {
        NotebookNames fresh;
        fresh.reserve(model_.projects().size());
        for (const KORVELProject& notebook : model_.projects()) {
            if (fresh.contains(notebook.id)) continue;
            const auto known = notebookNames_.find(notebook.id);
            // A name that reads the same keeps its pointer, so that comparing pointers is enough
            // here and in the lines.
            fresh.emplace(notebook.id, known != notebookNames_.end() && *known->second == notebook.name
                                           ? known->second
                                           : std::make_shared<const std::string>(notebook.name));
        }
        const bool namesChanged = fresh.size() != notebookNames_.size() || std::any_of(fresh.begin(), fresh.end(), [&](const auto& entry) {
                                      const auto known = notebookNames_.find(entry.first);
                                      return known == notebookNames_.end() || known->second != entry.second;
                                  });
        // Raised only when a name really differs. A change to the Notebooks that leaves the names
        // alone thus keeps the names remembered in the rows and lets sections stay windowed.
        if (namesChanged) ++namesGeneration_;
        notebookNames_ = std::move(fresh);
        notebooksChanged_ = false;
    }
    const NotebookNames& names = notebookNames_;
    const auto projectNameOf = [&](const CachedRow* row) -> const std::shared_ptr<const std::string>& {
        // Each row remembers its name until the names or the row itself change; the second test
        // covers a Session assigned to another Notebook.
        if (row->projectNameGeneration != namesGeneration_ || row->projectNameRow != row->row.get()) {
            row->projectName = rowProjectName(*row->row, names);
            row->projectNameGeneration = namesGeneration_;
            row->projectNameRow = row->row.get();
        }
        return row->projectName;
    };
    std::vector<SidebarNode> result;
    result.reserve(4);

    // One pass over the matches sorts them into Pinned and each Notebook's rows. The tables keep
    // their lists from one render to the next, emptied, so that a render makes none of them
    // again; a table grown well past the Notebooks there are starts over.
    auto& rowsByNotebook = rowsByNotebookScratch_;
    auto& foldersByNotebook = foldersByNotebookScratch_;
    // With 10 Notebooks the table starts over above 36 lists. Lists are also made for identifiers
    // of Notebooks that are not listed, so it can outgrow them.
    if (rowsByNotebook.size() > 2 * model_.projects().size() + 16) {
        rowsByNotebook.clear();
        // The rows' remembered pointers into the table are void once it is cleared; the new epoch
        // makes each row look its list up again.
        ++rowsByNotebookEpoch_;
    }
    for (auto& entry : rowsByNotebook) entry.second.clear();
    std::vector<const CachedRow*> pinnedRows;
    for (std::size_t index = 0; index < active.size(); ++index) {
        if (index + lookAhead < active.size()) prefetchRow(active[index + lookAhead]);
        const CachedRow* row = active[index];
        // A pinned row goes on to its Notebook's list as well, and it shows in History too.
        if (row->isPinned) pinnedRows.push_back(row);
        if (!row->projectID) continue;
        // Each row remembers its list (the table's lists stay where they are until it starts over).
        if (row->notebookRowsEpoch != rowsByNotebookEpoch_ || row->notebookRowsRow != row->row.get()) {
            row->notebookRows = &rowsByNotebook[*row->projectID];
            row->notebookRowsEpoch = rowsByNotebookEpoch_;
            row->notebookRowsRow = row->row.get();
        }
        // The address of the current row version is stored next to the cached row, so that the
        // comparison with a kept group does not have to read the cached row.
        row->notebookRows->push_back({row, row->row.get()});
    }
    if (sharesUnchangedGroups) {
        result.push_back(updatedSection(pinnedSection_, sectionHeader(WorkspaceSidebarSection::pinned, "Pinned"), pinnedRows, true,
                                        SidebarOccurrenceID::Location::pinned(), "No pinned Sessions", projectNameOf));
    } else {
        SidebarNode pinned = sectionHeader(WorkspaceSidebarSection::pinned, "Pinned");
        pinned.children.reserve(pinnedRows.size());
        for (const CachedRow* row : pinnedRows) {
            pinned.children.push_back(makeSessionRow(row->row, true, SidebarOccurrenceID::Location::pinned(), projectNameOf(row)));
        }
        if (pinned.children.empty()) pinned.children.push_back(emptyText(WorkspaceSidebarSection::pinned, "No pinned Sessions"));
        result.push_back(std::move(pinned));
    }

    // Each Notebook's projection keeps only its own rows and Folders, so it is handed only those.
    SidebarNode notebooks = sectionHeader(WorkspaceSidebarSection::notebooks, "Notebooks");
    // The Folders by Notebook change only with the Folders. An equal list stored without a word
    // takes new storage, so the table also starts over when the records moved (equal records in
    // storage at the same place are as good).
    const std::vector<KORVELNotebookFolder>& allFolders = model_.notebookFolders();
    if (foldersByNotebookChanges_ != folderChanges_ || foldersByNotebookStorage_ != allFolders.data()) {
        if (foldersByNotebook.size() > 2 * model_.projects().size() + 16) foldersByNotebook.clear();
        for (auto& entry : foldersByNotebook) entry.second.clear();
        // Points into the model's own storage, which is why the storage address is part of the
        // test above.
        for (const KORVELNotebookFolder& folder : allFolders) foldersByNotebook[folder.notebookID].push_back(&folder);
        foldersByNotebookChanges_ = folderChanges_;
        foldersByNotebookStorage_ = allFolders.data();
        // Tells folderTree to compare each Notebook's Folders with its kept ones once more.
        ++foldersByNotebookEpoch_;
        if (folderTrees_.size() > 2 * model_.projects().size() + 16) folderTrees_.clear();
    }
    static const std::vector<NotebookRow> noRows;
    static const std::vector<const KORVELNotebookFolder*> noFolders;
    notebooks.children.reserve(model_.projects().size());
    // The groups are kept in place: each Notebook's entry is used again or rebuilt where it is, and
    // the entries of Notebooks gone are dropped after the pass.
    const std::uint64_t render = ++groupRenders_;
    std::size_t groupsSeen = 0;
    for (const KORVELProject& notebook : model_.projects()) {
        const auto rows = rowsByNotebook.find(notebook.id);
        const auto folders = foldersByNotebook.find(notebook.id);
        const std::vector<NotebookRow>& notebookRows = rows == rowsByNotebook.end() ? noRows : rows->second;
        const std::vector<const KORVELNotebookFolder*>& notebookFolders = folders == foldersByNotebook.end() ? noFolders : folders->second;
        // The name of the first Notebook listed with this identifier, which differs from this
        // one's own when two share it.
        const std::string& rowsProjectName = *names.at(notebook.id);
        const auto [entry, added] = notebookGroups_.try_emplace(notebook.id);
        NotebookGroup& built = entry->second;
        // A second Notebook with an identifier already listed in this render gets a group of its own.
        const bool repeated = built.render == render;
        if (!repeated) {
            built.render = render;
            ++groupsSeen;
        }
        // A kept group holds if the Notebook, the name on its rows, the Folders and the rows are
        // the same. An unchanged Folder counter saves comparing the Folders. Rows are compared by
        // pointer, and a list of another length is unequal.
        const bool reusable =
            !added && !repeated && built.group && built.notebook == notebook && built.rowsProjectName == rowsProjectName &&
            (built.folderChanges == folderChanges_ ||
             std::equal(built.folders.begin(), built.folders.end(), notebookFolders.begin(), notebookFolders.end(),
                        [](const KORVELNotebookFolder& kept, const KORVELNotebookFolder* now) { return kept == *now; })) &&
            std::equal(built.rows.begin(), built.rows.end(), notebookRows.begin(), notebookRows.end(),
                       [](const auto& kept, const NotebookRow& now) { return kept.get() == now.row; });
        if (reusable) {
            notebooks.children.push_back(reference(built.group, built.stamp, sharesUnchangedGroups));
            // Noted on reuse as well, so that Folders found equal once are not compared again
            // until the next change.
            built.folderChanges = folderChanges_;
            continue;
        }
        // Copied by value, because the kept group has to compare them later, when the model's
        // storage may have moved.
        std::vector<KORVELNotebookFolder> folderRecords;
        folderRecords.reserve(notebookFolders.size());
        for (const KORVELNotebookFolder* folder : notebookFolders) folderRecords.push_back(*folder);
        std::vector<RowRef> refs;
        refs.reserve(notebookRows.size());
        for (const NotebookRow& entry : notebookRows) refs.emplace_back(entry.cached->row);
        SidebarNode group = makeNotebookGroup(notebook, folderTree(notebook.id, folderRecords), refs, names);
        if (repeated) {
            // The entry belongs to the first Notebook with this identifier, so this group is not
            // kept and is made again in each render.
            notebooks.children.push_back(std::move(group));
            continue;
        }
        // A view that keeps its lines reads the new group where it is kept, without a copy.
        auto kept = sharesUnchangedGroups ? std::make_shared<const SidebarNode>(std::move(group)) : std::make_shared<const SidebarNode>(group);
        built.notebook = notebook;
        built.rowsProjectName = rowsProjectName;
        built.folders = std::move(folderRecords);
        built.rows.clear();
        built.rows.reserve(notebookRows.size());
        // Holding the shared rows also keeps their addresses from being given to other rows, which
        // the comparison by pointer above relies on.
        for (const NotebookRow& row : notebookRows) built.rows.push_back(row.cached->row);
        built.group = kept;
        built.stamp = ++lastStamp_;
        built.folderChanges = folderChanges_;
        // `group` is still whole only without sharing; with it, its contents were moved into
        // `kept`.
        notebooks.children.push_back(sharesUnchangedGroups ? reference(kept, built.stamp, true) : std::move(group));
    }
    // Entries not stamped by this render belong to Notebooks no longer listed. The sizes tell
    // whether there are any without a scan.
    if (notebookGroups_.size() > groupsSeen) {
        std::erase_if(notebookGroups_, [&](const auto& kept) { return kept.second.render != render; });
    }
    result.push_back(std::move(notebooks));

    if (sharesUnchangedGroups) {
        // No empty text is passed, so an empty History has no lines below its header.
        result.push_back(updatedSection(historySection_, sectionHeader(WorkspaceSidebarSection::history, "History"), active, false,
                                        SidebarOccurrenceID::Location::history(), {}, projectNameOf));
        result.push_back(updatedSection(archiveSection_, sectionHeader(WorkspaceSidebarSection::archive, "Archive"), archived, false,
                                        SidebarOccurrenceID::Location::archive(), "No archived Sessions", projectNameOf));
        return result;
    }
    SidebarNode history = sectionHeader(WorkspaceSidebarSection::history, "History");
    history.children.reserve(active.size());
    for (const CachedRow* row : active) {
        history.children.push_back(makeSessionRow(row->row, false, SidebarOccurrenceID::Location::history(), projectNameOf(row)));
    }
    result.push_back(std::move(history));

    SidebarNode archive = sectionHeader(WorkspaceSidebarSection::archive, "Archive");
    archive.children.reserve(archived.size());
    for (const CachedRow* row : archived) {
        archive.children.push_back(makeSessionRow(row->row, false, SidebarOccurrenceID::Location::archive(), projectNameOf(row)));
    }
    if (archive.children.empty()) archive.children.push_back(emptyText(WorkspaceSidebarSection::archive, "No archived Sessions"));
    result.push_back(std::move(archive));
    return result;
}

std::string_view WorkspaceSidebarModel::symbol(const SidebarSession& session, bool showsPinIcon) {
    // Tested first, so an archived Session shows the archive box even if it is still pinned.
    if (session.isArchived) return "archivebox";
    if (showsPinIcon && session.isPinned) return "pin.fill";
    return "bubble.left.and.bubble.right";
}

std::optional<std::string> WorkspaceSidebarModel::projectName(const SidebarSession& session) const {
    if (!session.projectID) return std::nullopt;
    for (const KORVELProject& notebook : model_.projects()) {
        if (notebook.id == *session.projectID) return notebook.name;
    }
    return std::nullopt;
}

SidebarSessionLabel WorkspaceSidebarModel::sessionLabel(const SidebarSession& session, bool showsPinIcon, bool isSessionListFocused,
                                                        bool isWindowActive) const {
    SidebarSessionLabel label;
    label.title = session.title;
    label.symbol = std::string(symbol(session, showsPinIcon));
    label.projectName = projectName(session);
    // A selected Session is emphasised only with focus in the list and an active window; with one
    // of them missing it is not.
    label.hasEmphasizedSelection = windowState_.selectedSessionID() == session.id && isSessionListFocused && isWindowActive;
    return label;
}

// ---- Menus ----

SidebarMenu WorkspaceSidebarModel::sessionMenu(const SidebarSession& session) {
    // The actions run later, when `session` may be gone, so they hold a copy of the identifier.
    // The workspace model is held by reference and must outlive the menu.
    const UUID id = session.id;
    WorkspaceModel& model = model_;
    SidebarMenu menu;
    if (session.isArchived) {
        menu.push_back(entry("Restore Session", "arrow.uturn.backward", [&model, id] { model.unarchive(id); }));
    } else {
        if (session.isPinned) {
            menu.push_back(entry("Unpin Session", "pin.slash", [&model, id] { model.togglePin(id); }));
        } else {
            menu.push_back(entry("Pin Session", "pin", [&model, id] { model.togglePin(id); }));
        }
        menu.push_back(entry("Archive Session", "archivebox", [&model, id] { model.archive(id); }));
    }
    menu.push_back(SidebarMenuEntry::divider());
    if (!model_.projects().empty()) {
        SidebarMenuEntry assign;
        assign.kind = SidebarMenuEntry::Kind::submenu;
        assign.title = "Assign to Notebook";
        assign.symbol = "folder";
        // Neither this entry nor those of the Notebooks passes a Folder, so the menu assigns to a
        // Notebook's top level.
        assign.entries.push_back(entry("No Notebook", "", [&model, id] { model.assignSession(id, std::nullopt, std::nullopt); }));
        assign.entries.push_back(SidebarMenuEntry::divider());
        for (const KORVELProject& notebook : model_.projects()) {
            const UUID notebookID = notebook.id;
            // The checkmark shows the current Notebook; its entry stays active and assigns without
            // a Folder like the others.
            assign.entries.push_back(entry(notebook.name, session.projectID == notebookID ? "checkmark" : "folder",
                                           [&model, id, notebookID] { model.assignSession(id, notebookID, std::nullopt); }));
        }
        menu.push_back(std::move(assign));
    }
    menu.push_back(SidebarMenuEntry::divider());
    // Captures `this`, so the menu must not outlive the sidebar model. Without a pasteboard
    // callback the entry does nothing.
    SidebarMenuEntry copy = entry("Copy Session ID", "doc.on.doc", [this, id] {
        if (copyToPasteboard) copyToPasteboard(id.uuidString());
    });
    copy.identifier = "copy-session-id-" + id.uuidString();
    menu.push_back(std::move(copy));
    menu.push_back(SidebarMenuEntry::divider());
    const std::string title = session.title;
    menu.push_back(entry(
        "Delete Session", "trash",
        [this, id, title] {
            // Nothing is deleted here: this makes sessionDeleteAlert return a question, and
            // confirmSessionDelete acts on the answer. The title is the one from when the menu was
            // made.
            state.pendingDeleteID = id;
            state.pendingDeleteTitle = title;
        },
        true));
    return menu;
}

SidebarMenu WorkspaceSidebarModel::notebookMenu(const KORVELProject& notebook) {
    const UUID id = notebook.id;
    const std::string name = notebook.name;
    SidebarMenu menu;
    menu.push_back(entry("Rename Notebook", "pencil", [this, id, name] {
        // The sheet opens with the current name in it; setting the identifier is what presents it
        // and makes it a rename.
        state.projectDraft = name;
        state.editingProjectID = id;
    }));
    menu.push_back(entry("New Subfolder", "folder.badge.plus", [this, id] {
        state.projectDraft.clear();
        state.newFolderNotebookID = id;
        // Without a parent the new Folder goes to the Notebook's top level.
        state.newFolderParentID = std::nullopt;
        // Needed as well as the Notebook's identifier, which alone does not present the sheet.
        state.showingProjectCreator = true;
    }));
    menu.push_back(entry(
        "Delete Notebook", "trash",
        [this, id, name] {
            state.pendingDeleteProjectID = id;
            state.pendingDeleteProjectName = name;
        },
        true));
    return menu;
}

SidebarMenu WorkspaceSidebarModel::folderMenu(const KORVELNotebookFolder& folder, const UUID& notebookID) {
    const UUID id = folder.id;
    const std::string name = folder.name;
    SidebarMenu menu;
    menu.push_back(entry("New Subfolder", "folder.badge.plus", [this, id, notebookID] {
        state.projectDraft.clear();
        state.newFolderNotebookID = notebookID;
        // The line clicked becomes the parent, in contrast to the Notebook's own entry.
        state.newFolderParentID = id;
        state.showingProjectCreator = true;
    }));
    menu.push_back(entry("Rename Folder", "pencil", [this, id, name] {
        state.projectDraft = name;
        state.editingFolderID = id;
    }));
    return menu;
}

// ---- Drag and drop ----

std::string WorkspaceSidebarModel::sessionDragPayload(const UUID& sessionID) { return std::string(sessionPrefix) + sessionID.uuidString(); }

// The text is "folder:" followed by the identifier, the form moveDraggedItems takes apart.
std::string WorkspaceSidebarModel::folderDragPayload(const UUID& folderID) { return std::string(folderPrefix) + folderID.uuidString(); }

bool WorkspaceSidebarModel::moveDraggedItems(const std::vector<std::string>& items, const std::optional<UUID>& notebookID,
                                             const std::optional<UUID>& folderID) {
    bool accepted = false;
    // Items with an unknown prefix or an identifier that does not parse are skipped and do not
    // stop the rest. The answer is true once one move was accepted.
    for (const std::string& item : items) {
        const std::string_view text(item);
        if (text.starts_with(sessionPrefix)) {
            if (const auto sessionID = UUID::parse(removingAll(text, sessionPrefix))) {
                // The call stands before the `||`, so that later items are still moved after one
                // was accepted.
                accepted = model_.assignSession(*sessionID, notebookID, folderID) || accepted;
                continue;
            }
        }
        if (text.starts_with(folderPrefix)) {
            if (const auto movedID = UUID::parse(removingAll(text, folderPrefix))) {
                // A Folder needs a Notebook to go to; a drop without one leaves it where it is and
                // does not count as accepted.
                if (notebookID) accepted = model_.moveNotebookFolder(*movedID, *notebookID, folderID) || accepted;
            }
        }
    }
    return accepted;
}

// ---- Buttons ----

void WorkspaceSidebarModel::createNewSession() { windowState_.selectedSessionID.set(model_.createSession(true)); }

void WorkspaceSidebarModel::startNewNotebook() {
    state.projectDraft.clear();
    // Both are cleared because nameSheetPurpose reads them: a Notebook identifier left here would
    // turn the sheet into one for a subfolder.
    state.newFolderNotebookID = std::nullopt;
    state.newFolderParentID = std::nullopt;
    state.showingProjectCreator = true;
}

// Without an identifier this clears the selection.
void WorkspaceSidebarModel::selectSession(const std::optional<UUID>& sessionID) { windowState_.selectedSessionID.set(sessionID); }

// ---- Name sheet ----

bool WorkspaceSidebarModel::isNameSheetPresented() const {
    return state.showingProjectCreator || state.editingProjectID.has_value() || state.editingFolderID.has_value();
}

WorkspaceSidebarModel::NameSheetPurpose WorkspaceSidebarModel::nameSheetPurpose() const {
    // The order decides when several fields are set: a subfolder's Notebook comes before a
    // Notebook being renamed, so a leftover one would make the rename create a Folder.
    // resetNameSheet therefore clears all of them when a sheet closes.
    if (state.editingFolderID) return NameSheetPurpose::renameFolder;
    if (state.newFolderNotebookID) return NameSheetPurpose::newSubfolder;
    if (state.editingProjectID) return NameSheetPurpose::renameNotebook;
    return NameSheetPurpose::newNotebook;
}

std::string WorkspaceSidebarModel::nameSheetTitle(NameSheetPurpose purpose) {
    switch (purpose) {
        case NameSheetPurpose::renameFolder: return "Rename Folder";
        case NameSheetPurpose::newSubfolder: return "New Subfolder";
        case NameSheetPurpose::renameNotebook: return "Rename Notebook";
        case NameSheetPurpose::newNotebook: return "New Notebook";
    }
    // Reached only with a value outside the enumeration.
    return {};
}

// A draft of nothing but whitespace cannot be saved.
bool WorkspaceSidebarModel::canSaveNameSheet() const { return !unicode::trimmingWhitespace(state.projectDraft).empty(); }

void WorkspaceSidebarModel::saveNameSheet() {
    if (!canSaveNameSheet()) return;
    // Passed on as typed, whitespace at the ends included; only the test above trims.
    const std::string draft = state.projectDraft;
    switch (nameSheetPurpose()) {
        // nameSheetPurpose answers with a purpose only if its identifier is set, so reading it in
        // these cases is valid.
        case NameSheetPurpose::renameFolder: model_.renameNotebookFolder(*state.editingFolderID, draft); break;
        case NameSheetPurpose::newSubfolder:
            (void)model_.createNotebookFolder(*state.newFolderNotebookID, state.newFolderParentID, draft);
            break;
        case NameSheetPurpose::renameNotebook: model_.renameProject(*state.editingProjectID, draft); break;
        case NameSheetPurpose::newNotebook: model_.createProject(draft); break;
    }
    // Comes last because the calls above read the fields it clears. The sheet closes whatever the
    // model made of the name.
    resetNameSheet();
}

void WorkspaceSidebarModel::dismissNameSheet() { resetNameSheet(); }

void WorkspaceSidebarModel::resetNameSheet() {
    // The draft stays as it is; each action that opens the sheet sets or clears it first.
    state.showingProjectCreator = false;
    state.editingProjectID = std::nullopt;
    state.editingFolderID = std::nullopt;
    state.newFolderNotebookID = std::nullopt;
    state.newFolderParentID = std::nullopt;
}

// ---- Delete confirmations ----

std::optional<KORVELAlert> WorkspaceSidebarModel::sessionDeleteAlert() const {
    // The alert is derived from the pending identifier: setting it asks the question, clearing it
    // takes the question away.
    if (!state.pendingDeleteID) return std::nullopt;
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::warning;
    alert.messageText = "Delete Session?";
    alert.informativeText = "\u201C" + state.pendingDeleteTitle +
                            "\u201D and its transcript will be permanently deleted from KORVEL. Closing a window never performs this action.";
    // The button constants below pick from this list, so its order has to stay in step with them.
    alert.buttons = {"Cancel", "Delete"};
    // "Cancel" answers Return and Escape: a stray key never deletes a transcript.
    alert.defaultButton = deleteCancelButton;
    alert.destructiveButtons = {deleteConfirmButton};
    return alert;
}

void WorkspaceSidebarModel::confirmSessionDelete() {
    // Taken out before the delete, so that a second confirmation does nothing and code run by the
    // delete no longer finds a question pending.
    const auto id = std::exchange(state.pendingDeleteID, std::nullopt);
    if (id) model_.deleteSession(*id);
}

// The title is left behind; it is not read without the identifier.
void WorkspaceSidebarModel::cancelSessionDelete() { state.pendingDeleteID = std::nullopt; }

std::optional<KORVELAlert> WorkspaceSidebarModel::projectDeleteAlert() const {
    if (!state.pendingDeleteProjectID) return std::nullopt;
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::warning;
    alert.messageText = "Delete Project?";
    alert.informativeText =
        state.pendingDeleteProjectName + " will be deleted. Its Sessions, turns, attachments, and artifacts will remain available in Sessions.";
    alert.buttons = {"Cancel", "Delete Project"};
    alert.defaultButton = deleteCancelButton;
    alert.destructiveButtons = {deleteConfirmButton};
    return alert;
}

void WorkspaceSidebarModel::confirmProjectDelete() {
    // Cleared before the delete here too, so one question leads to at most one delete.
    const auto id = std::exchange(state.pendingDeleteProjectID, std::nullopt);
    if (id) model_.deleteProject(*id);
}

void WorkspaceSidebarModel::cancelProjectDelete() { state.pendingDeleteProjectID = std::nullopt; }

// ---- Brand header ----

bool WorkspaceSidebarModel::showsBrandHeader() const { return model_.buildProfile().has_value(); }

CompanionAnimation WorkspaceSidebarModel::sidebarCompanionAnimation() const {
    // Without the callback the companion counts as shown.
    if (showsSidebarCompanion && !showsSidebarCompanion()) return CompanionAnimation::idle;
    if (!model_.didLoadSessionStoreSuccessfully()) return CompanionAnimation::idle;
    const auto selected = windowState_.selectedSessionID();
    if (!selected) return CompanionAnimation::idle;
    // Follows the selected Session only; a request running in another one leaves the companion
    // idle.
    return animation(model_.requestPhase(*selected).kind);
}

CompanionAnimation WorkspaceSidebarModel::animation(SessionRequestPhase::Case phase) {
    switch (phase) {
        case SessionRequestPhase::Case::waiting: return CompanionAnimation::waiting;
        case SessionRequestPhase::Case::idle: return CompanionAnimation::idle;
        // Releasing a model counts as waiting, while preparing one already counts as work.
        case SessionRequestPhase::Case::releasingModel: return CompanionAnimation::waiting;
        case SessionRequestPhase::Case::preparingModel: return CompanionAnimation::working;
        case SessionRequestPhase::Case::preflighting: return CompanionAnimation::working;
        case SessionRequestPhase::Case::generating: return CompanionAnimation::working;
    }
    // Reached only with a phase outside the enumeration. The switch has no default, so a compiler
    // can warn when a new phase is not handled.
    return CompanionAnimation::idle;
}

}  // namespace korvel
