#include "Views/Workspace/Sidebar/WorkspaceSidebarModel.h"

#include <unordered_map>
#include <utility>

#include "Application/Workspace/NotebookTreeProjection.h"
#include "Application/Workspace/SessionSearchFolding.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

constexpr std::string_view sessionPrefix = "session:";
constexpr std::string_view folderPrefix = "folder:";

// Every occurrence of `prefix` removed from `text`.
std::string removingAll(std::string_view text, std::string_view prefix) {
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

// The first Notebook of each identifier, by identifier, for one render.
using NotebookNames = std::unordered_map<UUID, const std::string*>;

NotebookNames notebookNames(const std::vector<KORVELProject>& notebooks) {
    NotebookNames names;
    names.reserve(notebooks.size());
    for (const KORVELProject& notebook : notebooks) names.emplace(notebook.id, &notebook.name);
    return names;
}

SidebarNode makeSessionRow(const SidebarSession& session, bool showsPinIcon, const SidebarOccurrenceID::Location& location,
                           const NotebookNames& names) {
    SidebarNode node;
    node.kind = SidebarNode::Kind::session;
    node.symbol = WorkspaceSidebarModel::symbol(session, showsPinIcon);
    if (session.projectID) {
        if (const auto found = names.find(*session.projectID); found != names.end()) node.projectName = *found->second;
    }
    node.occurrence = SidebarSessionOccurrence{session, SidebarOccurrenceID{location, session.id}};
    node.key = SidebarNodeKey::session(node.occurrence->id);
    return node;
}

// A sidebar row as the tree places it: its placing fields and the row itself, so a render copies
// each row once, into its line.
struct RowRef {
    UUID id;
    bool isArchived = false;
    std::optional<UUID> projectID;
    std::optional<UUID> folderID;
    Date updatedAt;
    const SidebarSession* row = nullptr;

    explicit RowRef(const SidebarSession& session)
        : id(session.id),
          isArchived(session.isArchived),
          projectID(session.projectID),
          folderID(session.folderID),
          updatedAt(session.updatedAt),
          row(&session) {}
};

// One Notebook's group; `folders` may be every Folder or only this Notebook's.
SidebarNode makeNotebookGroup(const KORVELProject& notebook, const std::vector<KORVELNotebookFolder>& folders,
                              const std::vector<RowRef>& sessions, const NotebookNames& names) {
    const NotebookTreeProjection<RowRef> projection(notebook.id, folders, sessions);
    SidebarNode group;
    group.kind = SidebarNode::Kind::notebookHeader;
    group.key = SidebarNodeKey::notebook(notebook.id);
    group.text = notebook.name;
    group.symbol = "folder";
    group.notebookID = notebook.id;
    group.count = static_cast<std::int64_t>(projection.visibleSessions.size());

    // A Folder line with its subfolders, then its own Sessions.
    std::function<SidebarNode(const KORVELNotebookFolder&)> folderRow = [&](const KORVELNotebookFolder& folder) {
        SidebarNode node;
        node.kind = SidebarNode::Kind::folderHeader;
        node.key = SidebarNodeKey::folder(folder.id);
        node.text = folder.name;
        node.symbol = "folder";
        node.notebookID = projection.notebookID;
        node.folderID = folder.id;
        for (const KORVELNotebookFolder& child : projection.folders(folder.id)) node.children.push_back(folderRow(child));
        const auto own = projection.sessions(folder.id);
        node.count = static_cast<std::int64_t>(own.size());
        node.children.reserve(node.children.size() + own.size());
        for (const RowRef& ref : own) {
            node.children.push_back(makeSessionRow(*ref.row, false, SidebarOccurrenceID::Location::folder(folder.id), names));
        }
        return node;
    };

    for (const KORVELNotebookFolder& folder : projection.folders(std::nullopt)) group.children.push_back(folderRow(folder));
    for (const RowRef& ref : projection.sessions(std::nullopt)) {
        group.children.push_back(makeSessionRow(*ref.row, false, SidebarOccurrenceID::Location::notebook(notebook.id), names));
    }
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
    sidebarSessionsSubscription_ = model_.registrar().observe("sidebarSessions", [this](std::string_view, ObservationPhase) {
        foldedTitlesValid_ = false;
        foldedTitles_.clear();
    });
}

// ---- Search and sections ----

void WorkspaceSidebarModel::refreshFoldedTitles() {
    if (foldedTitlesValid_) return;
    const auto& rows = model_.sidebarSessions();
    foldedTitles_.clear();
    foldedTitles_.reserve(rows.size());
    for (const SidebarSession& row : rows) foldedTitles_.push_back(foldedForSearch(row.title));
    foldedTitlesValid_ = true;
}

std::vector<const SidebarSession*> WorkspaceSidebarModel::matchingRows(bool archived) {
    const std::string_view trimmed = unicode::trimmingWhitespace(windowState_.sessionSearchText());
    const auto& rows = model_.sidebarSessions();
    std::vector<const SidebarSession*> result;
    result.reserve(rows.size());
    if (trimmed.empty()) {
        for (const SidebarSession& row : rows) {
            if (row.isArchived == archived) result.push_back(&row);
        }
        return result;
    }
    const std::string needle = foldedForSearch(trimmed);
    refreshFoldedTitles();
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (rows[index].isArchived != archived) continue;
        if (foldedTitles_[index].find(needle) == std::string::npos) continue;
        result.push_back(&rows[index]);
    }
    return result;
}

std::vector<SidebarSession> WorkspaceSidebarModel::matchingSessions(bool archived) {
    std::vector<SidebarSession> result;
    for (const SidebarSession* row : matchingRows(archived)) result.push_back(*row);
    return result;
}

SidebarNode WorkspaceSidebarModel::sessionRow(const SidebarSession& session, bool showsPinIcon,
                                              const SidebarOccurrenceID::Location& location) const {
    return makeSessionRow(session, showsPinIcon, location, notebookNames(model_.projects()));
}

SidebarNode WorkspaceSidebarModel::notebookSidebarGroup(const KORVELProject& notebook, const std::vector<SidebarSession>& sessions) const {
    const std::vector<RowRef> refs(sessions.begin(), sessions.end());
    return makeNotebookGroup(notebook, model_.notebookFolders(), refs, notebookNames(model_.projects()));
}

std::vector<SidebarNode> WorkspaceSidebarModel::sections() {
    const std::vector<const SidebarSession*> active = matchingRows(false);
    const std::vector<const SidebarSession*> archived = matchingRows(true);
    const NotebookNames names = notebookNames(model_.projects());
    std::vector<SidebarNode> result;
    result.reserve(4);

    SidebarNode pinned = sectionHeader(WorkspaceSidebarSection::pinned, "Pinned");
    for (const SidebarSession* row : active) {
        if (row->isPinned) pinned.children.push_back(makeSessionRow(*row, true, SidebarOccurrenceID::Location::pinned(), names));
    }
    if (pinned.children.empty()) pinned.children.push_back(emptyText(WorkspaceSidebarSection::pinned, "No pinned Sessions"));
    result.push_back(std::move(pinned));

    // Each Notebook's projection keeps only its own rows and Folders, so it is handed only those.
    SidebarNode notebooks = sectionHeader(WorkspaceSidebarSection::notebooks, "Notebooks");
    std::unordered_map<UUID, std::vector<RowRef>> rowsByNotebook;
    for (const SidebarSession* row : active) {
        if (row->projectID) rowsByNotebook[*row->projectID].emplace_back(*row);
    }
    std::unordered_map<UUID, std::vector<KORVELNotebookFolder>> foldersByNotebook;
    for (const KORVELNotebookFolder& folder : model_.notebookFolders()) foldersByNotebook[folder.notebookID].push_back(folder);
    static const std::vector<RowRef> noRows;
    static const std::vector<KORVELNotebookFolder> noFolders;
    notebooks.children.reserve(model_.projects().size());
    for (const KORVELProject& notebook : model_.projects()) {
        const auto rows = rowsByNotebook.find(notebook.id);
        const auto folders = foldersByNotebook.find(notebook.id);
        notebooks.children.push_back(makeNotebookGroup(notebook, folders == foldersByNotebook.end() ? noFolders : folders->second,
                                                       rows == rowsByNotebook.end() ? noRows : rows->second, names));
    }
    result.push_back(std::move(notebooks));

    SidebarNode history = sectionHeader(WorkspaceSidebarSection::history, "History");
    history.children.reserve(active.size());
    for (const SidebarSession* row : active) {
        history.children.push_back(makeSessionRow(*row, false, SidebarOccurrenceID::Location::history(), names));
    }
    result.push_back(std::move(history));

    SidebarNode archive = sectionHeader(WorkspaceSidebarSection::archive, "Archive");
    archive.children.reserve(archived.size());
    for (const SidebarSession* row : archived) {
        archive.children.push_back(makeSessionRow(*row, false, SidebarOccurrenceID::Location::archive(), names));
    }
    if (archive.children.empty()) archive.children.push_back(emptyText(WorkspaceSidebarSection::archive, "No archived Sessions"));
    result.push_back(std::move(archive));
    return result;
}

std::string_view WorkspaceSidebarModel::symbol(const SidebarSession& session, bool showsPinIcon) {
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
    label.hasEmphasizedSelection = windowState_.selectedSessionID() == session.id && isSessionListFocused && isWindowActive;
    return label;
}

// ---- Menus ----

SidebarMenu WorkspaceSidebarModel::sessionMenu(const SidebarSession& session) {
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
        assign.entries.push_back(entry("No Notebook", "", [&model, id] { model.assignSession(id, std::nullopt, std::nullopt); }));
        assign.entries.push_back(SidebarMenuEntry::divider());
        for (const KORVELProject& notebook : model_.projects()) {
            const UUID notebookID = notebook.id;
            assign.entries.push_back(entry(notebook.name, session.projectID == notebookID ? "checkmark" : "folder",
                                           [&model, id, notebookID] { model.assignSession(id, notebookID, std::nullopt); }));
        }
        menu.push_back(std::move(assign));
    }
    menu.push_back(SidebarMenuEntry::divider());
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
        state.projectDraft = name;
        state.editingProjectID = id;
    }));
    menu.push_back(entry("New Subfolder", "folder.badge.plus", [this, id] {
        state.projectDraft.clear();
        state.newFolderNotebookID = id;
        state.newFolderParentID = std::nullopt;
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

std::string WorkspaceSidebarModel::folderDragPayload(const UUID& folderID) { return std::string(folderPrefix) + folderID.uuidString(); }

bool WorkspaceSidebarModel::moveDraggedItems(const std::vector<std::string>& items, const std::optional<UUID>& notebookID,
                                             const std::optional<UUID>& folderID) {
    bool accepted = false;
    for (const std::string& item : items) {
        const std::string_view text(item);
        if (text.starts_with(sessionPrefix)) {
            if (const auto sessionID = UUID::parse(removingAll(text, sessionPrefix))) {
                accepted = model_.assignSession(*sessionID, notebookID, folderID) || accepted;
                continue;
            }
        }
        if (text.starts_with(folderPrefix)) {
            if (const auto movedID = UUID::parse(removingAll(text, folderPrefix))) {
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
    state.newFolderNotebookID = std::nullopt;
    state.newFolderParentID = std::nullopt;
    state.showingProjectCreator = true;
}

void WorkspaceSidebarModel::selectSession(const std::optional<UUID>& sessionID) { windowState_.selectedSessionID.set(sessionID); }

// ---- Name sheet ----

bool WorkspaceSidebarModel::isNameSheetPresented() const {
    return state.showingProjectCreator || state.editingProjectID.has_value() || state.editingFolderID.has_value();
}

WorkspaceSidebarModel::NameSheetPurpose WorkspaceSidebarModel::nameSheetPurpose() const {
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
    return {};
}

bool WorkspaceSidebarModel::canSaveNameSheet() const { return !unicode::trimmingWhitespace(state.projectDraft).empty(); }

void WorkspaceSidebarModel::saveNameSheet() {
    if (!canSaveNameSheet()) return;
    const std::string draft = state.projectDraft;
    switch (nameSheetPurpose()) {
        case NameSheetPurpose::renameFolder: model_.renameNotebookFolder(*state.editingFolderID, draft); break;
        case NameSheetPurpose::newSubfolder:
            (void)model_.createNotebookFolder(*state.newFolderNotebookID, state.newFolderParentID, draft);
            break;
        case NameSheetPurpose::renameNotebook: model_.renameProject(*state.editingProjectID, draft); break;
        case NameSheetPurpose::newNotebook: model_.createProject(draft); break;
    }
    resetNameSheet();
}

void WorkspaceSidebarModel::dismissNameSheet() { resetNameSheet(); }

void WorkspaceSidebarModel::resetNameSheet() {
    state.showingProjectCreator = false;
    state.editingProjectID = std::nullopt;
    state.editingFolderID = std::nullopt;
    state.newFolderNotebookID = std::nullopt;
    state.newFolderParentID = std::nullopt;
}

// ---- Delete confirmations ----

std::optional<KORVELAlert> WorkspaceSidebarModel::sessionDeleteAlert() const {
    if (!state.pendingDeleteID) return std::nullopt;
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::warning;
    alert.messageText = "Delete Session?";
    alert.informativeText = "\u201C" + state.pendingDeleteTitle +
                            "\u201D and its transcript will be permanently deleted from KORVEL. Closing a window never performs this action.";
    // The first button is the default one and the second answers Escape.
    alert.buttons = {"Delete", "Cancel"};
    return alert;
}

void WorkspaceSidebarModel::confirmSessionDelete() {
    const auto id = std::exchange(state.pendingDeleteID, std::nullopt);
    if (id) model_.deleteSession(*id);
}

void WorkspaceSidebarModel::cancelSessionDelete() { state.pendingDeleteID = std::nullopt; }

std::optional<KORVELAlert> WorkspaceSidebarModel::projectDeleteAlert() const {
    if (!state.pendingDeleteProjectID) return std::nullopt;
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::warning;
    alert.messageText = "Delete Project?";
    alert.informativeText =
        state.pendingDeleteProjectName + " will be deleted. Its Sessions, turns, attachments, and artifacts will remain available in Sessions.";
    alert.buttons = {"Delete Project", "Cancel"};
    return alert;
}

void WorkspaceSidebarModel::confirmProjectDelete() {
    const auto id = std::exchange(state.pendingDeleteProjectID, std::nullopt);
    if (id) model_.deleteProject(*id);
}

void WorkspaceSidebarModel::cancelProjectDelete() { state.pendingDeleteProjectID = std::nullopt; }

// ---- Brand header ----

bool WorkspaceSidebarModel::showsBrandHeader() const { return model_.buildProfile().has_value(); }

CompanionAnimation WorkspaceSidebarModel::sidebarCompanionAnimation() const {
    if (showsSidebarCompanion && !showsSidebarCompanion()) return CompanionAnimation::idle;
    if (!model_.didLoadSessionStoreSuccessfully()) return CompanionAnimation::idle;
    const auto selected = windowState_.selectedSessionID();
    if (!selected) return CompanionAnimation::idle;
    return animation(model_.requestPhase(*selected).kind);
}

CompanionAnimation WorkspaceSidebarModel::animation(SessionRequestPhase::Case phase) {
    switch (phase) {
        case SessionRequestPhase::Case::waiting: return CompanionAnimation::waiting;
        case SessionRequestPhase::Case::idle: return CompanionAnimation::idle;
        case SessionRequestPhase::Case::releasingModel: return CompanionAnimation::waiting;
        case SessionRequestPhase::Case::preparingModel: return CompanionAnimation::working;
        case SessionRequestPhase::Case::preflighting: return CompanionAnimation::working;
        case SessionRequestPhase::Case::generating: return CompanionAnimation::working;
    }
    return CompanionAnimation::idle;
}

}  // namespace korvel
