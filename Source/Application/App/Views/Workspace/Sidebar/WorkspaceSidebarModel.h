#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Application/KORVELAlert.h"
#include "Application/Workspace/SidebarSession.h"
#include "Application/Workspace/WorkspaceRequestRecords.h"
#include "Companion/CompanionAnimation.h"
#include "Foundation/ObservationRegistrar.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "Views/Workspace/Sidebar/SidebarFolderTree.h"
#include "Views/Workspace/Sidebar/SidebarMenu.h"
#include "Views/Workspace/Sidebar/SidebarNode.h"
#include "Views/Workspace/Sidebar/SidebarSessionLabel.h"

namespace korvel {

class WorkspaceModel;
class WorkspaceWindowState;

// What one window's Sessions sidebar shows and does, without widgets: the search over the model's
// sidebar rows, the four sections with their Notebook and Folder trees, the context menus as data,
// drops, the name sheet and the two delete confirmations, the brand header's presence and the
// sidebar companion's animation. Reads the workspace model and the window's state on every call.
// Until the model's sidebar rows change it keeps one shared copy of each row with its folded
// title, and the last search's hits; a changed row gets a new copy, the others keep theirs, so
// the lines of a new render share rows with the last one wherever nothing changed.
//
// Main thread only (the workspace model's executor); the model and the window state must outlive
// it.
class WorkspaceSidebarModel final {
public:
    // The sidebar's own state, kept per window for the life of the view and never stored. Menus
    // set it; the name sheet and the alerts read it.
    struct DialogState {
        std::optional<UUID> pendingDeleteID;
        std::string pendingDeleteTitle;
        bool showingProjectCreator = false;
        std::string projectDraft;
        std::optional<UUID> editingProjectID;
        std::optional<UUID> editingFolderID;
        std::optional<UUID> newFolderNotebookID;
        std::optional<UUID> newFolderParentID;
        std::optional<UUID> pendingDeleteProjectID;
        std::string pendingDeleteProjectName;
    };

    enum class NameSheetPurpose { renameFolder, newSubfolder, renameNotebook, newNotebook };

    WorkspaceSidebarModel(WorkspaceModel& model, WorkspaceWindowState& windowState);
    WorkspaceSidebarModel(const WorkspaceSidebarModel&) = delete;
    WorkspaceSidebarModel& operator=(const WorkspaceSidebarModel&) = delete;

    WorkspaceModel& workspace() const { return model_; }
    WorkspaceWindowState& windowState() const { return windowState_; }

    // Whether the companion preferences show the sidebar companion; true until set.
    std::function<bool()> showsSidebarCompanion;
    // Puts text on the clipboard in place of what was there; nothing happens until set.
    std::function<void(const std::string&)> copyToPasteboard;

    DialogState state;

    // ---- Search and sections ----
    // The model's sidebar rows with this archive state whose title contains the window's search
    // text, trimmed, as one substring (letter case ignored, diacritics counted); the model's order.
    std::vector<SidebarSession> matchingSessions(bool archived);
    // The whole list: the four section headers in order, each holding its content.
    std::vector<SidebarNode> sections();
    // The same list for a view that keeps its lines between renders: a Notebook group built from
    // the same Notebook, Folders and rows as at the last render comes as a reference to that
    // render's subtree (`SidebarNode::same`, `stamp`), and Pinned, History and Archive always come
    // as references to sections kept and changed line by line from one render to the next.
    std::vector<SidebarNode> sectionsForUpdate();
    // One Notebook's group over the listed rows (the non-archived matches).
    SidebarNode notebookSidebarGroup(const KORVELProject& notebook, const std::vector<SidebarSession>& sessions) const;

    // "archivebox" for an archived row, else "pin.fill" for a pinned one where pins show, else
    // "bubble.left.and.bubble.right".
    static std::string_view symbol(const SidebarSession& session, bool showsPinIcon);
    // The name of the first Notebook with the row's `projectID`; none without one.
    std::optional<std::string> projectName(const SidebarSession& session) const;
    SidebarSessionLabel sessionLabel(const SidebarSession& session, bool showsPinIcon, bool isSessionListFocused,
                                     bool isWindowActive) const;

    // ---- Menus ----
    SidebarMenu sessionMenu(const SidebarSession& session);
    SidebarMenu notebookMenu(const KORVELProject& notebook);
    SidebarMenu folderMenu(const KORVELNotebookFolder& folder, const UUID& notebookID);

    // ---- Drag and drop ----
    // "session:" or "folder:" and the identifier's upper-case text.
    static std::string sessionDragPayload(const UUID& sessionID);
    static std::string folderDragPayload(const UUID& folderID);
    // Applies each dropped string in order: a Session payload is assigned to the Notebook and
    // Folder, a Folder payload is moved under them when a Notebook is given; anything else is
    // skipped. True when the model accepted at least one.
    bool moveDraggedItems(const std::vector<std::string>& items, const std::optional<UUID>& notebookID,
                          const std::optional<UUID>& folderID);

    // ---- Buttons ----
    // Creates a Session and selects it in this window, or clears the selection when refused.
    void createNewSession();
    // Opens the name sheet for a new Notebook.
    void startNewNotebook();
    // Sets the window's selection (a line was chosen).
    void selectSession(const std::optional<UUID>& sessionID);

    // ---- Name sheet ----
    bool isNameSheetPresented() const;
    // The first rule that holds: a Folder being renamed, a Notebook receiving a Folder, a
    // Notebook being renamed, else a new Notebook.
    NameSheetPurpose nameSheetPurpose() const;
    static std::string nameSheetTitle(NameSheetPurpose purpose);
    // False while the draft is blank after trimming.
    bool canSaveNameSheet() const;
    // Calls the model with the draft as typed, then closes the sheet.
    void saveNameSheet();
    // Closes the sheet and calls nothing ("Cancel", Escape).
    void dismissNameSheet();

    // ---- Delete confirmations ----
    // Both confirmations list "Cancel" first, as the default and Escape button, then the
    // destructive one.
    static constexpr std::size_t deleteCancelButton = 0;
    static constexpr std::size_t deleteConfirmButton = 1;
    std::optional<KORVELAlert> sessionDeleteAlert() const;
    // "Delete": clears the request, then asks the model to delete the Session.
    void confirmSessionDelete();
    // "Cancel" and every other dismissal.
    void cancelSessionDelete();
    std::optional<KORVELAlert> projectDeleteAlert() const;
    void confirmProjectDelete();
    void cancelProjectDelete();

    // ---- Brand header ----
    // Only while the model holds a build profile.
    bool showsBrandHeader() const;
    // Idle while the companion is off, the saved Sessions did not open or nothing is selected;
    // else the selected Session's request phase decides.
    CompanionAnimation sidebarCompanionAnimation() const;
    static CompanionAnimation animation(SessionRequestPhase::Case phase);

private:
    // One of the model's sidebar rows as the search and the lines use it.
    struct CachedRow;
    // A row in its Notebook's list, with its shared row beside it: lists are compared on every
    // render without reading the rows.
    struct NotebookRow {
        const CachedRow* cached = nullptr;
        const SidebarSession* row = nullptr;
    };
    struct CachedRow {
        // What every refresh and render reads of every row comes first, together.
        std::shared_ptr<const SidebarSession> row;
        // The row's fields every render reads, beside it.
        UUID id;
        bool isArchived = false;
        bool isPinned = false;
        // A copy for a row whose identifier an earlier row has; not in the map.
        bool isDuplicate = false;
        std::optional<UUID> projectID;
        // The refresh that last saw the row in the model.
        std::uint64_t generation = 0;
        // The `SidebarSession::revision` of the model row this copy was last brought to.
        std::uint64_t rowRevision = 0;
        // Its Notebook's list in the render's table of rows by Notebook, as of this copy of the
        // row and that table's epoch.
        mutable std::vector<NotebookRow>* notebookRows = nullptr;
        mutable const SidebarSession* notebookRowsRow = nullptr;
        mutable std::uint64_t notebookRowsEpoch = 0;
        // The count of row changes (`rowChanges_`) when this copy of the row was made.
        std::uint64_t revision = 0;
        std::string foldedTitle;
        // The shared name of its Notebook, as of these Notebook names and this copy of the row.
        mutable std::shared_ptr<const std::string> projectName;
        mutable std::uint64_t projectNameGeneration = 0;
        mutable const SidebarSession* projectNameRow = nullptr;
    };

    // The matches, not archived and archived, in the model's order; valid until the rows change
    // or the next call.
    struct Matches {
        const std::vector<const CachedRow*>& active;
        const std::vector<const CachedRow*>& archived;
    };
    Matches matchingRows();
    void refreshRows();
    std::vector<SidebarNode> render(bool sharesUnchangedGroups);
    static SidebarNode reference(const std::shared_ptr<const SidebarNode>& built, std::uint64_t stamp, bool sharing);
    // A section of Session lines (Pinned, History, Archive) kept from one render to the next for
    // a view that keeps its lines: each render changes only the lines whose row, symbol or
    // Notebook name changed, in place while no view holds the last one, and gives it a new stamp
    // when anything changed.
    struct LineSection {
        std::shared_ptr<SidebarNode> node;
        std::uint64_t stamp = 0;
        // What its lines were made from at the last render: the rows in order, the count of row
        // changes and the Notebook names' generation then. A render whose rows share most of their
        // order with these looks only at the span between and at the rows changed since.
        std::vector<const CachedRow*> rows;
        std::uint64_t rowChanges = 0;
        std::uint64_t namesGeneration = 0;
    };
    template <class ProjectName>
    SidebarNode updatedSection(LineSection& section, SidebarNode header, const std::vector<const CachedRow*>& rows, bool showsPinIcon,
                               const SidebarOccurrenceID::Location& location, std::string_view emptyText, ProjectName&& projectNameOf);
    void resetNameSheet();

    WorkspaceModel& model_;
    WorkspaceWindowState& windowState_;
    // The rows by identifier and in the model's order; valid while `rowsValid_`.
    std::unordered_map<UUID, CachedRow> rowsByID_;
    std::vector<CachedRow*> rows_;
    // The same rows, not archived and archived.
    std::vector<const CachedRow*> activeRows_;
    std::vector<const CachedRow*> archivedRows_;
    // The last search's matches, not archived and archived (their room kept for the next one).
    std::vector<const CachedRow*> searchActive_;
    std::vector<const CachedRow*> searchArchived_;
    // Copies for rows whose identifier an earlier row already has.
    std::vector<std::unique_ptr<CachedRow>> duplicates_;
    std::uint64_t generation_ = 0;
    bool rowsValid_ = false;
    // Counts the rows given a new copy; the latest of them, with the count each made.
    std::uint64_t rowChanges_ = 0;
    std::vector<std::pair<const CachedRow*, std::uint64_t>> changedRows_;
    void noteChanged(CachedRow& row);
    // The last render's Notebook groups with what each was built from: the Notebook, the name its
    // rows show, its Folders and its rows. A group built from the same is used again.
    struct NotebookGroup {
        KORVELProject notebook;
        std::string rowsProjectName;
        std::vector<KORVELNotebookFolder> folders;
        std::vector<std::shared_ptr<const SidebarSession>> rows;
        std::shared_ptr<const SidebarNode> group;
        std::uint64_t stamp = 0;
        // The count of Folder changes (`folderChanges_`) it was built at.
        std::uint64_t folderChanges = 0;
        // The last render that listed its Notebook (`groupRenders_`).
        std::uint64_t render = 0;
    };
    std::unordered_map<UUID, NotebookGroup> notebookGroups_;
    // Counts the renders that went through the Notebook groups.
    std::uint64_t groupRenders_ = 0;
    // Counts the model's Folder changes; whether its Notebooks changed since the last render.
    std::uint64_t folderChanges_ = 1;
    bool notebooksChanged_ = true;
    // Counts the times the table of rows by Notebook started over.
    std::uint64_t rowsByNotebookEpoch_ = 1;
    // Identifiers as keys of the tables read on every render.
    struct SameUUID {
        bool operator()(const UUID& a, const UUID& b) const { return SidebarNodeKey::sameIdentifier(a, b); }
    };
    // Each render's rows and Folders by Notebook, kept with their lists' room.
    std::unordered_map<UUID, std::vector<NotebookRow>, std::hash<UUID>, SameUUID> rowsByNotebookScratch_;
    std::unordered_map<UUID, std::vector<const KORVELNotebookFolder*>, std::hash<UUID>, SameUUID> foldersByNotebookScratch_;
    // The count of Folder changes the table of Folders by Notebook was made at (0 for none), and
    // where the model's Folders were stored then.
    std::uint64_t foldersByNotebookChanges_ = 0;
    const KORVELNotebookFolder* foldersByNotebookStorage_ = nullptr;
    // Each Notebook's Folder tree, with the Folders it was made from, checked against the
    // Notebook's Folders once per table of Folders by Notebook (`foldersByNotebookEpoch_`).
    struct KeptFolderTree {
        SidebarFolderTree tree;
        std::vector<KORVELNotebookFolder> folders;
        std::uint64_t epoch = 0;
    };
    std::unordered_map<UUID, KeptFolderTree, std::hash<UUID>, SameUUID> folderTrees_;
    std::uint64_t foldersByNotebookEpoch_ = 1;
    // The tree of this Notebook's Folders (`folders`, in the model's order).
    const SidebarFolderTree& folderTree(const UUID& notebookID, const std::vector<KORVELNotebookFolder>& folders);
    LineSection pinnedSection_;
    LineSection historySection_;
    LineSection archiveSection_;
    // While a search is typed: the groups and sections kept for the whole list, exchanged with the
    // ones above when a search starts and back when it is cleared; while none is typed, the last
    // search's.
    struct KeptLists {
        std::unordered_map<UUID, NotebookGroup> notebookGroups;
        LineSection pinned;
        LineSection history;
        LineSection archive;
    };
    KeptLists unsearchedKept_;
    bool wasSearching_ = false;
    std::uint64_t lastStamp_ = 0;
    // The Notebook names the rows show, one shared copy per Notebook while its name stays.
    std::unordered_map<UUID, std::shared_ptr<const std::string>> notebookNames_;
    // Counts the renders whose Notebook names differed from the render before.
    std::uint64_t namesGeneration_ = 0;
    // The last search: its folded query and the indexes in `rows_` of every row (archived or
    // not) whose title contains it. A longer query that contains it searches only these.
    std::string lastNeedle_;
    std::vector<std::size_t> lastHits_;
    bool lastHitsValid_ = false;
    ObservationRegistrar::Subscription sidebarSessionsSubscription_;
    ObservationRegistrar::Subscription projectsSubscription_;
    ObservationRegistrar::Subscription foldersSubscription_;
};

}  // namespace korvel
