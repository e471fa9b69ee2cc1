/*
 * Checks the workspace sidebar without drawing it: tests set Sessions, Notebooks and Folders on
 * the model and a query or selection on the window, then compare the sidebar's sections, menus,
 * alerts and state with expected values. User choices are played by running a menu entry's action
 * or calling the sidebar's own methods, after which the model or the sidebar state is read back.
 * The sidebar tests run their bodies inside onMain and get a new fixture each, so nothing carries
 * over between them. Two plain tests at the end check number tables for the header's layout and
 * the companion's look direction.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Companion/CompanionLookDirection.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarHeaderMetrics.h"
#include "Workspace/Sidebar/SidebarTestSupport.h"

namespace korvel {
namespace {

using test::describe;
using Lines = std::vector<std::string>;

class WorkspaceSidebarModelTests : public ::testing::Test, public test::SidebarFixture {
public:
    // GoogleTest creates a fixture object per test and calls this before the body, so the sidebar
    // exists by the time a test touches it.
    void SetUp() override { makeSidebar(); }

    // Keeps the order matchingSessions gives, so comparing the result checks sorting as well as
    // filtering.
    std::vector<std::string> titles(bool archived) {
        std::vector<std::string> result;
        for (const auto& row : sidebar->matchingSessions(archived)) result.push_back(row.title);
        return result;
    }

    // Uses the enum value as an index, so the enumerators must stand in the order in which the
    // sections are returned; at() throws if the index is past the end. Returning a copy lets
    // callers pass the temporary list straight from sections().
    static SidebarNode section(const std::vector<SidebarNode>& sections, WorkspaceSidebarSection which) {
        return sections.at(static_cast<std::size_t>(which));
    }
};

TEST_F(WorkspaceSidebarModelTests, SearchTrimsIgnoresCaseAndCountsDiacritics) {
    onMain([&] {
        // The records are dated 1001, 1002 and 1003 in the order written, and lists show the
        // newest first, which is why "Plan" comes before "Café notes" below.
        model->sessions.set({session("Café notes"), session("Plan"), session("Archived plan", false, true)});
        struct Case {
            std::string query;
            Lines active;
            Lines archived;
        };
        // Blank queries match everything, and the trimming covers the newline in " PLAN\n". "cafe"
        // finds nothing because é is a different letter from e, while "CAFÉ" does match, so case
        // folding has to reach beyond ASCII.
        const Case cases[] = {
            {"   ", {"Plan", "Café notes"}, {"Archived plan"}},
            {"", {"Plan", "Café notes"}, {"Archived plan"}},
            {"plan", {"Plan"}, {"Archived plan"}},
            {" PLAN\n", {"Plan"}, {"Archived plan"}},
            {"cafe", {}, {}},
            {"CAFÉ", {"Café notes"}, {}},
            {"an no", {}, {}},  // one substring, not words
        };
        for (const auto& c : cases) {
            // The query lives on the window, not on the sidebar; the sidebar picks up the new text
            // at the next call without being told.
            window->sessionSearchText.set(c.query);
            EXPECT_EQ(titles(false), c.active) << c.query;
            EXPECT_EQ(titles(true), c.archived) << c.query;
        }

        // The folded titles follow the model's rows.
        auto renamed = model->sessions();
        // "Plan" does not contain "plane", so the renamed Session is the one possible match. If
        // the sidebar still searched the title folded earlier, the list would be empty.
        renamed[0].title = "Plane";
        model->sessions.set(renamed);
        window->sessionSearchText.set("plane");
        EXPECT_EQ(titles(false), Lines{"Plane"});
    });
}

TEST_F(WorkspaceSidebarModelTests, AQueryMatchingNothingLeavesTheEmptyTexts) {
    onMain([&] {
        const UUID work = notebook("Work");
        // The first Session is both pinned and filed in Work, so the query has to remove it from
        // Pinned, from the Notebook and from History.
        model->sessions.set({session("Plan", true, false, work), session("Old", false, true)});
        window->sessionSearchText.set("nothing like it");
        // Sections and the Notebook header stay when their rows are filtered out. Work counts 0
        // although a Session is filed in it, as counts follow the matches; History has no
        // placeholder line of its own.
        EXPECT_EQ(describe(sidebar->sections()), (Lines{"Pinned", "  No pinned Sessions", "Notebooks", "  [folder] Work (0)",
                                                        "    Drop Sessions here", "History", "Archive", "  No archived Sessions"}));
    });
}

TEST_F(WorkspaceSidebarModelTests, SectionsListEachOccurrenceWithItsSymbol) {
    onMain([&] {
        // Without Notebooks the Notebooks section is its header alone.
        const KORVELSession loose = session("Loose");
        model->sessions.set({loose});
        EXPECT_EQ(describe(section(sidebar->sections(), WorkspaceSidebarSection::notebooks)), Lines{"Notebooks"});

        const UUID work = notebook("Work");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        // Being pinned, filed and not archived, this Session is listed in Pinned, in its Folder
        // and in History.
        const KORVELSession both = session("Pinned and filed", true, false, work, drafts);
        // Archiving outweighs the other two states: this Session shows under Archive alone, and
        // neither Pinned nor Work's count includes it.
        const KORVELSession gone = session("Pinned but archived", true, true, work);
        model->sessions.set({loose, both, gone});
        // Both counts are 1 for the same Session: Drafts holds it directly, and Work counts what
        // lies in its Folders. In History it stands above "Loose" because its date is 1002 against
        // 1001.
        EXPECT_EQ(describe(sidebar->sections()),
                  (Lines{"Pinned", "  [pin.fill] Pinned and filed", "Notebooks", "  [folder] Work (1)", "    [folder] Drafts (1)",
                         "      [bubble.left.and.bubble.right] Pinned and filed", "History",
                         "  [bubble.left.and.bubble.right] Pinned and filed", "  [bubble.left.and.bubble.right] Loose", "Archive",
                         "  [archivebox] Pinned but archived"}));

        // Every occurrence carries the Session's identity; with it selected in a focused list of
        // the active window each one is drawn emphasised.
        window->selectedSessionID.set(both.id);
        // The row is copied once and reused, as nothing below changes the Session.
        const auto rowOfBoth = *row(both.id);
        for (bool pins : {true, false}) {
            const auto label = sidebar->sessionLabel(rowOfBoth, pins, true, true);
            EXPECT_TRUE(label.hasEmphasizedSelection);
            EXPECT_EQ(label.projectName, "Work");
            EXPECT_EQ(label.accessibilityValue(), "Notebook Work");
        }
        // Emphasis needs the selection and both flags together. Each of the next three checks
        // removes one condition: the third argument, the fourth, and then the selection itself,
        // since the archived Session is not the selected one.
        EXPECT_FALSE(sidebar->sessionLabel(rowOfBoth, false, false, true).hasEmphasizedSelection);
        EXPECT_FALSE(sidebar->sessionLabel(rowOfBoth, false, true, false).hasEmphasizedSelection);
        EXPECT_FALSE(sidebar->sessionLabel(*row(gone.id), false, true, true).hasEmphasizedSelection);
        // "Loose" is the first record stored and has no Notebook, so there is nothing to read out.
        EXPECT_EQ(sidebar->sessionLabel(*row(model->sessions()[0].id), false, true, true).accessibilityValue(), "");
    });
}

TEST_F(WorkspaceSidebarModelTests, SessionMenusFollowTheRowsState) {
    onMain([&] {
        const KORVELSession pinned = session("Pinned", true);
        const KORVELSession archived = session("Old", false, true);
        model->sessions.set({pinned, archived});
        // With no Notebooks the "Assign to Notebook" submenu is left out but the dividers around
        // it stay, hence two in a row.
        const Lines withoutNotebooks{"Unpin Session [pin.slash]", "Archive Session [archivebox]", "\u2014", "\u2014",
                                     "Copy Session ID [doc.on.doc]", "\u2014", "Delete Session [trash] (destructive)"};
        EXPECT_EQ(describe(sidebar->sessionMenu(*row(pinned.id))), withoutNotebooks);

        const UUID home = notebook("Home");
        const UUID work = notebook("Work");
        // Notebooks are listed newest first, so Work, created second, comes before Home.
        EXPECT_EQ(describe(sidebar->sessionMenu(*row(pinned.id))),
                  (Lines{"Unpin Session [pin.slash]", "Archive Session [archivebox]", "\u2014", "Assign to Notebook [folder]", "  No Notebook",
                         "  \u2014", "  Work [folder]", "  Home [folder]", "\u2014", "Copy Session ID [doc.on.doc]", "\u2014",
                         "Delete Session [trash] (destructive)"}));
        // For an archived row a single Restore entry takes the place of both the pin and the
        // archive entry.
        EXPECT_EQ(describe(sidebar->sessionMenu(*row(archived.id))),
                  (Lines{"Restore Session [arrow.uturn.backward]", "\u2014", "Assign to Notebook [folder]", "  No Notebook", "  \u2014",
                         "  Work [folder]", "  Home [folder]", "\u2014", "Copy Session ID [doc.on.doc]", "\u2014",
                         "Delete Session [trash] (destructive)"}));

        // The row's own Notebook is ticked; choosing it takes the Session out of its Folder.
        const UUID shelf = folder(home, std::nullopt, "Shelf");
        // Filing the Session in a Folder of Home first gives the later choice of Home something to
        // undo: the Notebook stays the same and the Folder must be cleared.
        ASSERT_TRUE(model->assignSession(pinned.id, home, shelf));
        const auto menu = sidebar->sessionMenu(*row(pinned.id));
        // The submenu's entries are flattened into the same list: 0 to 3 are Unpin, Archive,
        // divider and Assign, 4 and 5 are "No Notebook" and its divider, so 6 is Work and 7 is
        // Home.
        EXPECT_EQ(describe(menu)[6], "  Work [folder]");
        EXPECT_EQ(describe(menu)[7], "  Home [checkmark]");
        test::findEntry(menu, "Home")->action();
        EXPECT_EQ(row(pinned.id)->projectID, home);
        EXPECT_EQ(row(pinned.id)->folderID, std::nullopt);
        // The menu is built again from a fresh row, because the earlier one describes the Session
        // before it was changed.
        test::findEntry(sidebar->sessionMenu(*row(pinned.id)), "No Notebook")->action();
        EXPECT_EQ(row(pinned.id)->projectID, std::nullopt);
        (void)work;

        // The actions: pin, archive, restore, copy and the delete request.
        test::findEntry(sidebar->sessionMenu(*row(pinned.id)), "Unpin Session")->action();
        EXPECT_FALSE(row(pinned.id)->isPinned);
        EXPECT_EQ(describe(sidebar->sessionMenu(*row(pinned.id)))[0], "Pin Session [pin]");
        // Restoring clears the archived flag; the row is looked up again to see it, as the
        // previous copy would still say archived.
        test::findEntry(sidebar->sessionMenu(*row(archived.id)), "Restore Session")->action();
        EXPECT_FALSE(row(archived.id)->isArchived);
        std::string copied;
        // Sends the copied text to a local string, so the test can read it without going through a
        // system pasteboard.
        sidebar->copyToPasteboard = [&](const std::string& text) { copied = text; };
        // The entry is copied out because the menu is a temporary that is gone after this
        // statement, while the entry is used twice below.
        const auto copy = *test::findEntry(sidebar->sessionMenu(*row(pinned.id)), "Copy Session ID");
        EXPECT_EQ(copy.identifier, "copy-session-id-" + pinned.id.uuidString());
        copy.action();
        EXPECT_EQ(copied, pinned.id.uuidString());
        // Choosing Delete only records which Session to ask about. The title is kept beside the
        // id, and the confirmation is a separate call.
        test::findEntry(sidebar->sessionMenu(*row(pinned.id)), "Delete Session")->action();
        EXPECT_EQ(sidebar->state.pendingDeleteID, pinned.id);
        EXPECT_EQ(sidebar->state.pendingDeleteTitle, "Pinned");
    });
}

TEST_F(WorkspaceSidebarModelTests, HeaderMenusSetTheSheetState) {
    onMain([&] {
        const UUID work = notebook("Work");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        // Both menus are kept and their entries run by position further down, so the order checked
        // here is what the indexes 0, 1 and 2 rely on.
        const auto notebookMenu = sidebar->notebookMenu(model->projects().front());
        EXPECT_EQ(describe(notebookMenu),
                  (Lines{"Rename Notebook [pencil]", "New Subfolder [folder.badge.plus]", "Delete Notebook [trash] (destructive)"}));
        const auto folderMenu = sidebar->folderMenu(folderRecord(drafts), work);
        // A Folder has no delete entry.
        EXPECT_EQ(describe(folderMenu), (Lines{"New Subfolder [folder.badge.plus]", "Rename Folder [pencil]"}));

        // A leftover draft shows that New Subfolder starts with an empty name and does not inherit
        // text from an earlier sheet.
        sidebar->state.projectDraft = "left over";
        folderMenu[0].action();
        EXPECT_TRUE(sidebar->state.showingProjectCreator);
        EXPECT_EQ(sidebar->state.projectDraft, "");
        EXPECT_EQ(sidebar->state.newFolderNotebookID, work);
        EXPECT_EQ(sidebar->state.newFolderParentID, drafts);
        // Clears the sheet between the two actions, so that the state checked next comes from the
        // second one.
        sidebar->dismissNameSheet();
        notebookMenu[1].action();
        EXPECT_EQ(sidebar->state.newFolderNotebookID, work);
        // From a Notebook's header the new Folder goes to the top level. The parent was Drafts a
        // moment ago, so this also shows that it does not linger.
        EXPECT_EQ(sidebar->state.newFolderParentID, std::nullopt);
        sidebar->dismissNameSheet();
        // Deleting a Notebook likewise fills pending state with its id and name and leaves the
        // model alone until it is confirmed.
        notebookMenu[2].action();
        EXPECT_EQ(sidebar->state.pendingDeleteProjectID, work);
        EXPECT_EQ(sidebar->state.pendingDeleteProjectName, "Work");
    });
}

TEST_F(WorkspaceSidebarModelTests, NotebookTreesCountWhatTheyShow) {
    onMain([&] {
        const UUID empty = notebook("Empty");
        const UUID broken = notebook("Broken");
        const UUID searched = notebook("Searched");
        const UUID nested = notebook("Nested");
        // Broken: one Folder whose parent is missing and two that share an identifier.
        const UUID twin = UUID::random();
        // set replaces the whole Folder list, so these records have to be stored before the
        // folder() calls below, which add to it. It also takes records as given, including the
        // missing parent and the shared identifier.
        model->notebookFolders.set({KORVELNotebookFolder{UUID::random(), broken, UUID::random(), "Orphan", 0, Date{1}, Date{1}},
                                    KORVELNotebookFolder{twin, broken, std::nullopt, "Twin", 0, Date{1}, Date{1}},
                                    KORVELNotebookFolder{twin, broken, std::nullopt, "Twin", 1, Date{1}, Date{1}}});
        // Outer holds Inner, and both Sessions go into Inner. Spare stays empty to show how a
        // Folder without Sessions is drawn.
        const UUID outer = folder(nested, std::nullopt, "Outer");
        const UUID inner = folder(nested, outer, "Inner");
        const UUID spare = folder(nested, std::nullopt, "Spare");
        // "In twin" is filed under the shared identifier. Neither Folder with it is shown, and the
        // Session appears nowhere in the tree, so Broken counts 0.
        model->sessions.set({session("Alpha", false, false, searched), session("In twin", false, false, broken, twin),
                             session("Deep one", false, false, nested, inner), session("Deep two", false, false, nested, inner)});
        (void)empty;
        (void)spare;

        auto notebooks = [&] { return describe(section(sidebar->sections(), WorkspaceSidebarSection::notebooks)); };
        // A Notebook counts its whole tree, a Folder just its own Sessions: Nested is 2, Outer 0
        // and Inner 2. The drop hint appears under a Notebook with nothing to show, while the
        // empty Folder Spare gets none.
        EXPECT_EQ(notebooks(), (Lines{"Notebooks", "  [folder] Nested (2)", "    [folder] Outer (0)", "      [folder] Inner (2)",
                                      "        [bubble.left.and.bubble.right] Deep two", "        [bubble.left.and.bubble.right] Deep one",
                                      "    [folder] Spare (0)", "  [folder] Searched (1)", "    [bubble.left.and.bubble.right] Alpha",
                                      "  [folder] Broken (0)", "    Drop Sessions here", "  [folder] Empty (0)", "    Drop Sessions here"}));
        // The search removes Alpha, so Searched falls to 0 and gains the drop hint. Outer and
        // Spare stay although they hold no match themselves: a query filters Sessions, not
        // Folders.
        window->sessionSearchText.set("deep");
        EXPECT_EQ(notebooks(), (Lines{"Notebooks", "  [folder] Nested (2)", "    [folder] Outer (0)", "      [folder] Inner (2)",
                                      "        [bubble.left.and.bubble.right] Deep two", "        [bubble.left.and.bubble.right] Deep one",
                                      "    [folder] Spare (0)", "  [folder] Searched (0)", "    Drop Sessions here", "  [folder] Broken (0)",
                                      "    Drop Sessions here", "  [folder] Empty (0)", "    Drop Sessions here"}));
    });
}

// Each Notebook's Folder tree is kept from one render to the next: after every kind of Folder
// change the kept sidebar reads as a new one over the same model, searched or not.
TEST_F(WorkspaceSidebarModelTests, NotebookTreesFollowEveryFolderChange) {
    onMain([&] {
        const UUID work = notebook("Work");
        const UUID home = notebook("Home");
        const UUID drafts = folder(work, std::nullopt, "Drafts");
        const UUID old = folder(work, drafts, "Old");
        const UUID trips = folder(home, std::nullopt, "Trips");
        model->sessions.set({session("Plan in drafts", false, false, work, drafts), session("Plan in old", false, false, work, old),
                             session("Notes in trips", false, false, home, trips), session("Plan at the top", false, false, work)});
        // Compares the long-lived sidebar with one built on the spot, which has no kept tree to be
        // stale. It shows that the two agree, not that the lines are right; other tests fix the
        // exact lines.
        const auto readsAsNew = [&](const std::string& step) {
            // Running both queries at every step makes the kept sidebar switch from all Sessions
            // to the matching ones and back, with the same Folder tree underneath.
            for (const std::string query : {"", "plan"}) {
                window->sessionSearchText.set(query);
                WorkspaceSidebarModel fresh(*model, *window);
                EXPECT_EQ(describe(section(sidebar->sections(), WorkspaceSidebarSection::notebooks)),
                          describe(section(fresh.sections(), WorkspaceSidebarSection::notebooks)))
                    << step << ", query \"" << query << "\"";
            }
        };
        readsAsNew("start");
        model->renameNotebookFolder(old, "Archive 2");
        readsAsNew("renamed");
        // Old leaves Drafts for the top level. The Session filed in it is not touched, so its line
        // has to move along with the Folder.
        ASSERT_TRUE(model->moveNotebookFolder(old, work, std::nullopt));
        readsAsNew("moved to the top");
        (void)folder(work, std::nullopt, "A new one");
        readsAsNew("added");
        // Folders stored as they are: a cycle, a shared identifier, an order that puts one first.
        std::vector<KORVELNotebookFolder> folders = model->notebookFolders();
        for (KORVELNotebookFolder& record : folders) {
            if (record.id == drafts) record.sortOrder = -1;
            // Trips lies in Home while Old lies in Work, so this parent belongs to another
            // Notebook.
            if (record.id == trips) record.parentFolderID = old;
        }
        model->notebookFolders.set(folders);
        readsAsNew("a cycle and a new order");
        // Appends an exact copy of the first record, so one identifier now stands for two Folders.
        folders.push_back(folders.front());
        model->notebookFolders.set(folders);
        readsAsNew("a repeated identifier");
        // The Sessions keep their Folder ids although no Folder is left to match them.
        model->notebookFolders.set({});
        readsAsNew("none left");
    });
}

// A list that keeps its lines moves them down one place, unread, only when the render says the
// lines it passes are just that; anything else among them must be read.
TEST_F(WorkspaceSidebarModelTests, OnlyASessionMovingUpShiftsTheLinesItPasses) {
    onMain([&] {
        std::vector<KORVELSession> list;
        // Index 9 ends up the newest and index 0 the oldest. The order of the stored list does not
        // change later, so an index names the same Session throughout.
        for (int i = 0; i < 10; ++i) list.push_back(session("Session " + std::to_string(i)));
        model->sessions.set(list);
        // Returns an edit that adds a user turn at the given time. The Sessions are dated 1001 to
        // 1010, so a turn at 9000 or later puts its Session at the top. Index and time are
        // captured by value because the edit runs after this call has returned.
        const auto userTurn = [&](std::size_t index, double at) {
            return [index, at](std::vector<KORVELSession>& all) { all[index].turns.push_back(test::sampleTurn(KORVELTurnRole::user, Date{at})); };
        };
        struct Case {
            const char* name;
            std::function<void(std::vector<KORVELSession>&)> edit;
            bool shifted;
        };
        // The edits build on one another, so the turn times must rise. Newest first, the list
        // starts as 9, 8, 7, 6 and so on. Index 6 passes three lines, then index 0 passes all the
        // others, giving 0, 6, 9, 8, 7, 5, 4, 3, 2, 1. When index 3 moves up it passes 8, which
        // was renamed in the same edit, so the passed lines are not unchanged and the flag must be
        // off.
        const std::vector<Case> cases{
            {"the fourth newest moves to the top", userTurn(6, 9000), true},
            {"the oldest moves to the top", userTurn(0, 9001), true},
            {"one moves up and one it passes is renamed",
             [&](std::vector<KORVELSession>& all) {
                 userTurn(3, 9002)(all);
                 all[8].title = "Renamed";
             },
             false},
            {"one is renamed in place", [](std::vector<KORVELSession>& all) { all[5].title = "Renamed too"; }, false},
        };
        (void)sidebar->sectionsForUpdate();
        for (const Case& step : cases) {
            // The edit is applied as one change; in the third case the move and the rename must
            // reach the sidebar together.
            model->sessions.modify(step.edit);
            const SidebarNode history = section(sidebar->sectionsForUpdate(), WorkspaceSidebarSection::history);
            EXPECT_EQ(history.lastMovedToFront, step.shifted) << step.name;
            // The flag describes the change since the previous sectionsForUpdate call. Asking
            // again without a change must turn it off, or a list would shift its lines twice.
            EXPECT_FALSE(section(sidebar->sectionsForUpdate(), WorkspaceSidebarSection::history).lastMovedToFront)
                << step.name << ": nothing changed since";
            // The updated section's lines are read through `same`. They must equal those of
            // sections(), whether or not the flag allowed a shift.
            EXPECT_EQ(describe(history.same->children), describe(section(sidebar->sections(), WorkspaceSidebarSection::history).children))
                << step.name;
        }
    });
}

TEST_F(WorkspaceSidebarModelTests, DropsMoveWhatTheModelAccepts) {
    onMain([&] {
        const UUID home = notebook("Home");
        const UUID work = notebook("Work");
        const UUID a = folder(work, std::nullopt, "A");
        const UUID child = folder(work, a, "Child");
        const UUID b = folder(work, std::nullopt, "B");
        const UUID elsewhere = folder(home, std::nullopt, "Elsewhere");
        const KORVELSession filed = session("Filed", false, false, work, a);
        model->sessions.set({filed});
        // A drag is carried as text, a kind prefix followed by the identifier, so the malformed
        // items below can be written as plain strings.
        const std::string sessionItem = WorkspaceSidebarModel::sessionDragPayload(filed.id);
        EXPECT_EQ(sessionItem, "session:" + filed.id.uuidString());
        const std::string folderA = WorkspaceSidebarModel::folderDragPayload(a);

        struct Case {
            const char* what;
            std::vector<std::string> items;
            std::optional<UUID> notebookID;
            std::optional<UUID> folderID;
            bool accepted;
        };
        // The two accepted cases put an item where it already is: the Session in A, and A at the
        // top level of Work. The others are refused, so no row of the table changes the model and
        // the same checks hold after each.
        const Case cases[] = {
            {"a Session on its own place", {sessionItem}, work, a, true},
            {"a Folder on another Notebook's header", {folderA}, home, std::nullopt, false},
            {"a Folder on another Notebook's Folder", {folderA}, home, elsewhere, false},
            {"a Folder on itself", {folderA}, work, a, false},
            {"a Folder on its descendant", {folderA}, work, child, false},
            {"a Folder on its parent", {folderA}, work, std::nullopt, true},
            {"a Folder on History", {folderA}, std::nullopt, std::nullopt, false},
            {"a malformed Session", {"session:x"}, work, std::nullopt, false},
            {"an empty Folder", {"folder:"}, work, std::nullopt, false},
            {"plain text", {filed.id.uuidString(), "hello"}, work, std::nullopt, false},
            {"a prefix not at the start", {" session:" + filed.id.uuidString()}, work, std::nullopt, false},
        };
        // Holds a copy of the Folders, to be compared after each drop with the model's current
        // list.
        const auto foldersBefore = model->notebookFolders();
        for (const auto& c : cases) {
            EXPECT_EQ(sidebar->moveDraggedItems(c.items, c.notebookID, c.folderID), c.accepted) << c.what;
            EXPECT_EQ(row(filed.id)->projectID, work) << c.what;
            EXPECT_EQ(row(filed.id)->folderID, a) << c.what;
            EXPECT_EQ(model->notebookFolders(), foldersBefore) << c.what;
        }

        // One success of three accepts the drop; each item is applied in order.
        EXPECT_TRUE(sidebar->moveDraggedItems({"folder:nothing", sessionItem, folderA}, work, b));
        EXPECT_EQ(row(filed.id)->folderID, b);
        EXPECT_EQ(folderRecord(a).parentFolderID, b);
        // A Session dropped on History leaves its Notebook and Folder.
        EXPECT_TRUE(sidebar->moveDraggedItems({sessionItem}, std::nullopt, std::nullopt));
        EXPECT_EQ(row(filed.id)->projectID, std::nullopt);
        EXPECT_EQ(row(filed.id)->folderID, std::nullopt);
    });
}

TEST_F(WorkspaceSidebarModelTests, TheNameSheetTakesItsPurposeByRuleOrder) {
    onMain([&] {
        using Purpose = WorkspaceSidebarModel::NameSheetPurpose;
        const UUID id = UUID::random();
        EXPECT_FALSE(sidebar->isNameSheetPresented());
        // The fields are set one after another without clearing the earlier ones, so each step
        // shows which wins: a Folder rename over a new subfolder, and that over a Notebook rename.
        sidebar->state.editingProjectID = id;
        EXPECT_TRUE(sidebar->isNameSheetPresented());
        EXPECT_EQ(sidebar->nameSheetPurpose(), Purpose::renameNotebook);
        sidebar->state.newFolderNotebookID = id;
        EXPECT_EQ(sidebar->nameSheetPurpose(), Purpose::newSubfolder);
        sidebar->state.editingFolderID = id;
        EXPECT_EQ(sidebar->nameSheetPurpose(), Purpose::renameFolder);
        sidebar->dismissNameSheet();
        EXPECT_FALSE(sidebar->isNameSheetPresented());
        // New Notebook is what remains when none of the ids is set, so this value alone does not
        // mean that the sheet is open; isNameSheetPresented tells that.
        EXPECT_EQ(sidebar->nameSheetPurpose(), Purpose::newNotebook);
        EXPECT_EQ(WorkspaceSidebarModel::nameSheetTitle(Purpose::renameFolder), "Rename Folder");
        EXPECT_EQ(WorkspaceSidebarModel::nameSheetTitle(Purpose::newSubfolder), "New Subfolder");
        EXPECT_EQ(WorkspaceSidebarModel::nameSheetTitle(Purpose::renameNotebook), "Rename Notebook");
        EXPECT_EQ(WorkspaceSidebarModel::nameSheetTitle(Purpose::newNotebook), "New Notebook");
    });
}

TEST_F(WorkspaceSidebarModelTests, TheNameSheetSavesTheNameAsTyped) {
    onMain([&] {
        sidebar->startNewNotebook();
        // A draft of spaces and a newline counts as empty. Calling save directly must do nothing
        // as well, so the rule does not depend on a disabled button.
        sidebar->state.projectDraft = " \n ";
        EXPECT_FALSE(sidebar->canSaveNameSheet());
        sidebar->saveNameSheet();
        EXPECT_TRUE(model->projects().empty());
        sidebar->state.projectDraft = "  Ideas  ";
        EXPECT_TRUE(sidebar->canSaveNameSheet());
        sidebar->saveNameSheet();
        ASSERT_EQ(model->projects().size(), 1u);
        // The spaces around the typed name are gone in the stored one, and a successful save also
        // closes the sheet.
        EXPECT_EQ(model->projects().front().name, "Ideas");
        EXPECT_FALSE(sidebar->isNameSheetPresented());
        const UUID ideas = model->projects().front().id;

        // Rename Folder, Cancel, then New Notebook: its own title, and Save creates one.
        const UUID drafts = folder(ideas, std::nullopt, "Drafts");
        // Entry 1 of a Folder's menu is Rename, which loads the current name into the draft.
        sidebar->folderMenu(folderRecord(drafts), ideas)[1].action();
        EXPECT_EQ(WorkspaceSidebarModel::nameSheetTitle(sidebar->nameSheetPurpose()), "Rename Folder");
        EXPECT_EQ(sidebar->state.projectDraft, "Drafts");
        sidebar->state.projectDraft = "Renamed";
        // Cancelling drops the typed name and must also clear the Folder being edited. Folder
        // renames come first in the choice of purpose, so a leftover id would make the next sheet
        // rename Drafts instead of creating a Notebook.
        sidebar->dismissNameSheet();
        EXPECT_EQ(folderRecord(drafts).name, "Drafts");
        sidebar->startNewNotebook();
        EXPECT_EQ(WorkspaceSidebarModel::nameSheetTitle(sidebar->nameSheetPurpose()), "New Notebook");
        EXPECT_EQ(sidebar->state.projectDraft, "");
        sidebar->state.projectDraft = "Second";
        sidebar->saveNameSheet();
        EXPECT_EQ(model->projects().size(), 2u);

        // Renames and a new subfolder.
        sidebar->notebookMenu(model->projects().back())[0].action();
        sidebar->state.projectDraft = "Ideas and plans";
        sidebar->saveNameSheet();
        EXPECT_EQ(model->projects().back().name, "Ideas and plans");
        // Entry 0 creates a subfolder with Drafts as its parent. The new record is then the last
        // in the Folder list, which is where the checks look for it.
        sidebar->folderMenu(folderRecord(drafts), ideas)[0].action();
        sidebar->state.projectDraft = "Inner";
        sidebar->saveNameSheet();
        EXPECT_EQ(model->notebookFolders().back().parentFolderID, drafts);
        EXPECT_EQ(model->notebookFolders().back().name, "Inner");
    });
}

TEST_F(WorkspaceSidebarModelTests, DeleteConfirmationsReadAndAct) {
    onMain([&] {
        const KORVELSession plan = session("Plan");
        model->sessions.set({plan});
        // Without a pending id there is no alert. The alert is worked out from the sidebar's
        // state, so it comes and goes with the menu action and the cancel or confirm calls.
        EXPECT_EQ(sidebar->sessionDeleteAlert(), std::nullopt);
        test::findEntry(sidebar->sessionMenu(*row(plan.id)), "Delete Session")->action();
        const auto alert = sidebar->sessionDeleteAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->messageText, "Delete Session?");
        EXPECT_EQ(alert->informativeText,
                  "\u201CPlan\u201D and its transcript will be permanently deleted from KORVEL. Closing a window never performs this "
                  "action.");
        EXPECT_EQ(alert->buttons, (std::vector<std::string>{"Cancel", "Delete"}));
        sidebar->cancelSessionDelete();
        EXPECT_EQ(sidebar->sessionDeleteAlert(), std::nullopt);

        // With an active request the model refuses; the alert closes and the Session stays.
        model->generationRequestIDsBySession.set({{plan.id, UUID::random()}});
        test::findEntry(sidebar->sessionMenu(*row(plan.id)), "Delete Session")->action();
        sidebar->confirmSessionDelete();
        // Confirming closes the alert whether or not the model agreed, so a refused deletion does
        // not leave the question on screen.
        EXPECT_EQ(sidebar->sessionDeleteAlert(), std::nullopt);
        EXPECT_TRUE(row(plan.id).has_value());

        const UUID work = notebook("Plan");
        sidebar->notebookMenu(model->projects().front())[2].action();
        const auto projectAlert = sidebar->projectDeleteAlert();
        ASSERT_TRUE(projectAlert);
        EXPECT_EQ(projectAlert->messageText, "Delete Project?");
        EXPECT_EQ(projectAlert->informativeText,
                  "Plan will be deleted. Its Sessions, turns, attachments, and artifacts will remain available in Sessions.");
        EXPECT_EQ(projectAlert->buttons, (std::vector<std::string>{"Cancel", "Delete Project"}));
        sidebar->cancelProjectDelete();
        // Cancelling left the Notebook in place, so the same menu entry can be used again for the
        // confirmed deletion.
        EXPECT_EQ(model->projects().size(), 1u);
        sidebar->notebookMenu(model->projects().front())[2].action();
        sidebar->confirmProjectDelete();
        EXPECT_EQ(sidebar->projectDeleteAlert(), std::nullopt);
        EXPECT_TRUE(model->projects().empty());
        (void)work;
    });
}

TEST_F(WorkspaceSidebarModelTests, NewSessionSelectsTheResultOrNothing) {
    onMain([&] {
        model->buildProfile.set(TessaryDevelopmentBuildProfile{});
        // Starts from a selection that matches no row. Finding a row for the selected id
        // afterwards shows that the selection was replaced by the new Session.
        window->selectedSessionID.set(UUID::random());
        sidebar->createNewSession();
        ASSERT_TRUE(window->selectedSessionID());
        EXPECT_TRUE(row(*window->selectedSessionID()).has_value());
        // Creation disabled: the model refuses and the window keeps no selection.
        model->featureCatalogue.set(FeatureCatalogue{});
        sidebar->createNewSession();
        // The Session created above still exists, yet its selection is dropped: a refused creation
        // clears the selection instead of keeping the previous one.
        EXPECT_EQ(window->selectedSessionID(), std::nullopt);
    });
}

TEST_F(WorkspaceSidebarModelTests, TheCompanionAnimationFollowsTheSelectedRequest) {
    onMain([&] {
        using Phase = SessionRequestPhase::Case;
        const std::pair<Phase, CompanionAnimation> table[] = {
            {Phase::waiting, CompanionAnimation::waiting},       {Phase::idle, CompanionAnimation::idle},
            {Phase::releasingModel, CompanionAnimation::waiting}, {Phase::preparingModel, CompanionAnimation::working},
            {Phase::preflighting, CompanionAnimation::working},   {Phase::generating, CompanionAnimation::working},
        };
        // The mapping is a static function of the phase, so it can be checked without bringing the
        // model into each phase.
        for (const auto& [phase, animation] : table) EXPECT_EQ(WorkspaceSidebarModel::animation(phase), animation);

        const KORVELSession plan = session("Plan");
        model->sessions.set({plan});
        model->generationRequestIDsBySession.set({{plan.id, UUID::random()}});
        // A request is running for the Session, but the companion follows the selected Session,
        // and none is selected yet.
        EXPECT_EQ(sidebar->sidebarCompanionAnimation(), CompanionAnimation::idle) << "no selection";
        window->selectedSessionID.set(plan.id);
        EXPECT_EQ(sidebar->sidebarCompanionAnimation(), CompanionAnimation::working);
        bool shows = false;
        // The function reads `shows` by reference each time it is called, so changing the variable
        // is enough to switch the companion off and on.
        sidebar->showsSidebarCompanion = [&] { return shows; };
        EXPECT_EQ(sidebar->sidebarCompanionAnimation(), CompanionAnimation::idle) << "companion off";
        shows = true;
        // The preparation entry is added before the generation entry is removed, so what remains
        // is a Session that is only being prepared; that still counts as working.
        model->requestPreparationIDsBySession.set({{plan.id, UUID::random()}});
        model->generationRequestIDsBySession.set({});
        EXPECT_EQ(sidebar->sidebarCompanionAnimation(), CompanionAnimation::working) << "preflighting";
        // The selection and the preparation entry are still there, so this shows that an unloaded
        // store overrides both.
        model->didLoadSessionStoreSuccessfully.set(false);
        EXPECT_EQ(sidebar->sidebarCompanionAnimation(), CompanionAnimation::idle) << "store not loaded";
    });
}

TEST_F(WorkspaceSidebarModelTests, TheBrandHeaderNeedsABuildProfile) {
    onMain([&] {
        // The fixture's model starts without a build profile here, and the same sidebar shows the
        // header as soon as one is set.
        EXPECT_FALSE(sidebar->showsBrandHeader());
        model->buildProfile.set(TessaryDevelopmentBuildProfile{});
        EXPECT_TRUE(sidebar->showsBrandHeader());
    });
}

TEST(WorkspaceSidebarHeaderMetrics, SplitsTheWidth) {
    struct Case {
        double width, artwork, gap, wordmark;
    };
    // The rows fit an artwork of 0.4 of the width up to 128, a gap of 0.045 up to 16, and a
    // wordmark with the rest less 8, at least 1. For 200 that is 80, 9 and 200 - 80 - 9 - 8 = 103.
    // At 1000 both caps apply, leaving 848. A negative width is treated as 0.
    const Case cases[] = {{320, 128, 14.4, 169.6}, {0, 0, 0, 1}, {-40, 0, 0, 1}, {200, 80, 9, 103}, {1000, 128, 16, 848}};
    for (const auto& c : cases) {
        const auto metrics = WorkspaceSidebarHeaderMetrics::forWidth(c.width);
        EXPECT_DOUBLE_EQ(metrics.artworkSize, c.artwork) << c.width;
        EXPECT_NEAR(metrics.gap, c.gap, 1e-9) << c.width;
        EXPECT_NEAR(metrics.wordmarkWidth, c.wordmark, 1e-9) << c.width;
    }
    // The results fit a margin of 2 taken from the last argument: 102 leaves 100, so size 40
    // stays, and 52 leaves 50 of 100, so it halves to 20. The size does not fall below 1, nor does
    // a very narrow text raise it above 40.
    EXPECT_DOUBLE_EQ(WorkspaceSidebarHeaderMetrics::fittedWordmarkPointSize(40, 100, 102), 40);
    EXPECT_DOUBLE_EQ(WorkspaceSidebarHeaderMetrics::fittedWordmarkPointSize(40, 100, 52), 20);
    EXPECT_DOUBLE_EQ(WorkspaceSidebarHeaderMetrics::fittedWordmarkPointSize(40, 100, 1), 1);
    EXPECT_DOUBLE_EQ(WorkspaceSidebarHeaderMetrics::fittedWordmarkPointSize(40, 0.5, 1), 40);
}

TEST(CompanionLookDirection, BearingCountsClockwiseFromUp) {
    struct Case {
        double x, y;
        int count;
        std::optional<int> sector;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Positive y is up, and sectors are centred on their direction. With 64 sectors of 5.625
    // degrees, (-5, 50) lies 5.7 degrees left of up and rounds to -1, which wraps to 63, while
    // (-1, 50) at 1.1 degrees rounds to 0. With 16 sectors, 45 degrees is 45 / 22.5 = 2. Values
    // that are not finite give no sector, and neither does a count of 32.
    const Case cases[] = {{0, 50, 64, 0}, {50, 0, 64, 16}, {0, -50, 64, 32}, {-50, 0, 64, 48}, {-5, 50, 64, 63}, {-1, 50, 64, 0}, {50, 50, 16, 2},
                          {nan, 1, 64, std::nullopt}, {1, INFINITY, 64, std::nullopt}, {1, 1, 32, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(CompanionLookDirection::bearing(c.x, c.y, c.count), c.sector) << c.x << "," << c.y;
}

}  // namespace
}  // namespace korvel
