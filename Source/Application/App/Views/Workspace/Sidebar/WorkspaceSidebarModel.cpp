#include "Views/Workspace/Sidebar/WorkspaceSidebarModel.h"

#include <map>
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

std::string locationKey(const SidebarOccurrenceID::Location& location) {
    switch (location.kind()) {
        case SidebarOccurrenceID::Location::Case::pinned: return "pinned";
        case SidebarOccurrenceID::Location::Case::history: return "history";
        case SidebarOccurrenceID::Location::Case::archive: return "archive";
        case SidebarOccurrenceID::Location::Case::notebook: return "notebook/" + location.identifier()->uuidString();
        case SidebarOccurrenceID::Location::Case::folder: return "folder/" + location.identifier()->uuidString();
    }
    return {};
}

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

SidebarNode sectionHeader(WorkspaceSidebarSection section, std::string key, std::string text) {
    SidebarNode node;
    node.kind = SidebarNode::Kind::sectionHeader;
    node.section = section;
    node.key = std::move(key);
    node.text = std::move(text);
    return node;
}

SidebarNode emptyText(std::string key, std::string text) {
    SidebarNode node;
    node.kind = SidebarNode::Kind::emptyText;
    node.key = std::move(key);
    node.text = std::move(text);
    return node;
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

std::vector<SidebarSession> WorkspaceSidebarModel::matchingSessions(bool archived) {
    const std::string_view trimmed = unicode::trimmingWhitespace(windowState_.sessionSearchText());
    const auto& rows = model_.sidebarSessions();
    std::vector<SidebarSession> result;
    if (trimmed.empty()) {
        for (const SidebarSession& row : rows) {
            if (row.isArchived == archived) result.push_back(row);
        }
        return result;
    }
    const std::string needle = foldedForSearch(trimmed);
    refreshFoldedTitles();
    for (std::size_t index = 0; index < rows.size(); ++index) {
        if (rows[index].isArchived != archived) continue;
        if (foldedTitles_[index].find(needle) == std::string::npos) continue;
        result.push_back(rows[index]);
    }
    return result;
}

SidebarNode WorkspaceSidebarModel::sessionRow(const SidebarSession& session, bool showsPinIcon,
                                              const SidebarOccurrenceID::Location& location) const {
    SidebarNode node;
    node.kind = SidebarNode::Kind::session;
    node.key = "session/" + locationKey(location) + "/" + session.id.uuidString();
    node.text = session.title;
    node.symbol = symbol(session, showsPinIcon);
    node.projectName = projectName(session);
    node.occurrence = SidebarSessionOccurrence{session, SidebarOccurrenceID{location, session.id}};
    return node;
}

std::vector<SidebarNode> WorkspaceSidebarModel::sections() {
    const std::vector<SidebarSession> active = matchingSessions(false);
    const std::vector<SidebarSession> archived = matchingSessions(true);
    std::vector<SidebarNode> result;

    SidebarNode pinned = sectionHeader(WorkspaceSidebarSection::pinned, "section/pinned", "Pinned");
    for (const SidebarSession& row : active) {
        if (row.isPinned) pinned.children.push_back(sessionRow(row, true, SidebarOccurrenceID::Location::pinned()));
    }
    if (pinned.children.empty()) pinned.children.push_back(emptyText("empty/pinned", "No pinned Sessions"));
    result.push_back(std::move(pinned));

    SidebarNode notebooks = sectionHeader(WorkspaceSidebarSection::notebooks, "section/notebooks", "Notebooks");
    // Each Notebook's projection keeps only its own rows, so it is handed only those.
    std::map<UUID, std::vector<SidebarSession>> byNotebook;
    for (const SidebarSession& row : active) {
        if (row.projectID) byNotebook[*row.projectID].push_back(row);
    }
    static const std::vector<SidebarSession> none;
    for (const KORVELProject& notebook : model_.projects()) {
        const auto found = byNotebook.find(notebook.id);
        notebooks.children.push_back(notebookSidebarGroup(notebook, found == byNotebook.end() ? none : found->second));
    }
    result.push_back(std::move(notebooks));

    SidebarNode history = sectionHeader(WorkspaceSidebarSection::history, "section/history", "History");
    history.children.reserve(active.size());
    for (const SidebarSession& row : active) history.children.push_back(sessionRow(row, false, SidebarOccurrenceID::Location::history()));
    result.push_back(std::move(history));

    SidebarNode archive = sectionHeader(WorkspaceSidebarSection::archive, "section/archive", "Archive");
    for (const SidebarSession& row : archived) archive.children.push_back(sessionRow(row, false, SidebarOccurrenceID::Location::archive()));
    if (archive.children.empty()) archive.children.push_back(emptyText("empty/archive", "No archived Sessions"));
    result.push_back(std::move(archive));
    return result;
}

SidebarNode WorkspaceSidebarModel::notebookSidebarGroup(const KORVELProject& notebook, const std::vector<SidebarSession>& sessions) const {
    const NotebookTreeProjection<SidebarSession> projection(notebook.id, model_.notebookFolders(), sessions);
    SidebarNode group;
    group.kind = SidebarNode::Kind::notebookHeader;
    group.key = "notebook/" + notebook.id.uuidString();
    group.text = notebook.name;
    group.symbol = "folder";
    group.notebookID = notebook.id;
    group.count = static_cast<std::int64_t>(projection.visibleSessions.size());

    // A Folder line with its subfolders, then its own Sessions.
    std::function<SidebarNode(const KORVELNotebookFolder&)> folderRow = [&](const KORVELNotebookFolder& folder) {
        SidebarNode node;
        node.kind = SidebarNode::Kind::folderHeader;
        node.key = "folder/" + folder.id.uuidString();
        node.text = folder.name;
        node.symbol = "folder";
        node.notebookID = projection.notebookID;
        node.folderID = folder.id;
        for (const KORVELNotebookFolder& child : projection.folders(folder.id)) node.children.push_back(folderRow(child));
        const auto own = projection.sessions(folder.id);
        node.count = static_cast<std::int64_t>(own.size());
        for (const SidebarSession& row : own) node.children.push_back(sessionRow(row, false, SidebarOccurrenceID::Location::folder(folder.id)));
        return node;
    };

    const auto topFolders = projection.folders(std::nullopt);
    const auto topSessions = projection.sessions(std::nullopt);
    for (const KORVELNotebookFolder& folder : topFolders) group.children.push_back(folderRow(folder));
    for (const SidebarSession& row : topSessions) {
        group.children.push_back(sessionRow(row, false, SidebarOccurrenceID::Location::notebook(notebook.id)));
    }
    if (group.children.empty()) {
        SidebarNode hint;
        hint.kind = SidebarNode::Kind::dropHint;
        hint.key = "drop/" + notebook.id.uuidString();
        hint.text = "Drop Sessions here";
        hint.notebookID = notebook.id;
        group.children.push_back(std::move(hint));
    }
    return group;
}

std::string WorkspaceSidebarModel::symbol(const SidebarSession& session, bool showsPinIcon) {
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
    label.symbol = symbol(session, showsPinIcon);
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
