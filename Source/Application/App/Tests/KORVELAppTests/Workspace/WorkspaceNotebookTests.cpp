/*
 * Checks how Notebooks and their Folders are created, moved, filled and deleted, and what the
 * store is asked to write for it. The edits run on the main executor and change the model's lists
 * at once, while the writes are queued, so the executor is drained before the repository's calls
 * are read. Some tests set the lists directly to get states that the editing methods refuse to
 * produce, such as two Folders with one id. The last tests cover failing writes and edits refused
 * during maintenance.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Workspace/NotebookTreeProjection.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

class WorkspaceNotebookTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    void SetUp() override { makeLoaded(); }

    // Finds the new Notebook at the front of the list, where createProject puts it. The name must
    // not be blank, or nothing is created and the front is an older Notebook or does not exist.
    UUID notebook(const std::string& name = "Work") {
        onMain([&] { model->createProject(name); });
        return onMain([&] { return model->projects().front().id; });
    }
    // A new Folder is appended, so its id is read from the back. The result of the creation is
    // tested first, because after a refusal the back would be some older Folder.
    std::optional<UUID> folder(const UUID& notebookID, std::optional<UUID> parent, const std::string& name) {
        const bool created = onMain([&] { return model->createNotebookFolder(notebookID, parent, name); });
        if (!created) return std::nullopt;
        return onMain([&] { return model->notebookFolders().back().id; });
    }
    // Writes are queued, so the list of calls is complete only once the executor is idle.
    std::vector<std::string> storeCalls() {
        executor.runUntilIdle();
        return repository->calls();
    }
};

// A name of nothing but whitespace creates no Notebook and queues no write. Otherwise the ends are
// trimmed, so "  Second\\n" is kept as "Second", and the newest Notebook is first.
TEST_F(WorkspaceNotebookTests, BlankNamesDoNothingAndNewNotebooksComeFirst) {
    onMain([&] { model->createProject(" \n\t "); });
    EXPECT_TRUE(storeCalls().empty());
    const UUID first = notebook("First");
    const UUID second = notebook("  Second\n");
    onMain([&] {
        EXPECT_EQ(model->projects()[0].id, second);
        EXPECT_EQ(model->projects()[0].name, "Second");
        EXPECT_EQ(model->projects()[1].id, first);
    });
}

// A new Folder's sort order is the number of Folders already beside it under the same parent.
TEST_F(WorkspaceNotebookTests, NewFoldersGoLastAndCountTheirSiblings) {
    const UUID work = notebook();
    // A malformed sibling (its parent is missing) still counts.
    onMain([&] {
        // Stray has no parent and so lies beside A. With that one sibling present, A gets sort
        // order 1.
        model->notebookFolders.set({KORVELNotebookFolder{UUID::random(), work, std::nullopt, "Stray", 0, Date{1}, Date{1}}});
    });
    const auto a = folder(work, std::nullopt, "A");
    ASSERT_TRUE(a);
    onMain([&] {
        EXPECT_EQ(model->notebookFolders().back().sortOrder, 1);
        EXPECT_EQ(model->notebookFolders().back().name, "A");
    });
    const auto child = folder(work, *a, "Child");
    ASSERT_TRUE(child);
    // Child is the first Folder under A, so its count starts again at 0, whatever lies at the top
    // level.
    onMain([&] { EXPECT_EQ(model->notebookFolders().back().sortOrder, 0); });
}

// A Folder can move only within its own Notebook, and not to a place below itself, which would cut
// the branch off in a loop.
TEST_F(WorkspaceNotebookTests, MovesKeepSortOrderAndRefuseCyclesAndOtherNotebooks) {
    const UUID work = notebook("Work"), home = notebook("Home");
    // The creations give A the sort order 0 and B 1 at the top of Work, while Child and Elsewhere
    // each get 0 as the first in their place.
    const UUID a = *folder(work, std::nullopt, "A");
    const UUID b = *folder(work, std::nullopt, "B");
    const UUID child = *folder(work, a, "Child");
    const UUID elsewhere = *folder(home, std::nullopt, "Elsewhere");
    // A copy of the whole list, so that the comparison after the four refusals would show a change
    // in any field.
    const auto before = onMain([&] { return model->notebookFolders(); });
    onMain([&] {
        EXPECT_FALSE(model->moveNotebookFolder(a, work, a)) << "under itself";
        EXPECT_FALSE(model->moveNotebookFolder(a, work, child)) << "under a descendant";
        EXPECT_FALSE(model->moveNotebookFolder(a, home, std::nullopt)) << "into another Notebook";
        EXPECT_FALSE(model->moveNotebookFolder(a, work, elsewhere)) << "under a Folder of another Notebook";
        EXPECT_EQ(model->notebookFolders(), before);
        EXPECT_TRUE(model->moveNotebookFolder(b, work, a));
        // Looked up by id, so the test does not depend on where a moved Folder ends up in the
        // list.
        const auto& moved = *std::find_if(model->notebookFolders().begin(), model->notebookFolders().end(),
                                          [&](const auto& f) { return f.id == b; });
        EXPECT_EQ(moved.parentFolderID, a);
        // B keeps the 1 it was given at the top level.
        EXPECT_EQ(moved.sortOrder, 1);
    });
}

// A Folder whose parent does not exist, and Folders that share an id, are left out of the tree and
// refused as targets for edits.
TEST_F(WorkspaceNotebookTests, MalformedFoldersLeaveTheTree) {
    const UUID work = notebook();
    const UUID orphan = UUID::random(), twice = UUID::random();
    KORVELSession inOrphan = sampleSession("orphan", Date{1});
    inOrphan.projectID = work;
    inOrphan.folderID = orphan;
    KORVELSession inTwice = sampleSession("twice", Date{1});
    inTwice.projectID = work;
    inTwice.folderID = twice;
    KORVELSession top = sampleSession("top", Date{1});
    top.projectID = work;
    onMain([&] {
        // Orphan names a random parent that no Folder has. One and Two carry the same id, and
        // neither of them is taken as the valid one.
        model->notebookFolders.set({KORVELNotebookFolder{orphan, work, UUID::random(), "Orphan", 0, Date{1}, Date{1}},
                                    KORVELNotebookFolder{twice, work, std::nullopt, "One", 0, Date{1}, Date{1}},
                                    KORVELNotebookFolder{twice, work, std::nullopt, "Two", 1, Date{1}, Date{1}}});
        model->sessions.set({inOrphan, inTwice, top});
        const NotebookTreeProjection<KORVELSession> tree(work, model->notebookFolders(), model->sessions());
        // With no valid Folder left, the Sessions filed under the two bad ids are not shown, and
        // only the Session directly in the Notebook remains.
        EXPECT_TRUE(tree.validFolderIDs.empty());
        ASSERT_EQ(tree.visibleSessions.size(), 1u);
        EXPECT_EQ(tree.visibleSessions[0].title, "top");
        // The editing methods hold to the same rule as the tree: no new Folder under a bad one,
        // and no Session filed into it.
        EXPECT_FALSE(model->createNotebookFolder(work, orphan, "Under orphan"));
        EXPECT_FALSE(model->createNotebookFolder(work, twice, "Under duplicate"));
        EXPECT_FALSE(model->assignSession(top.id, work, twice));
    });
}

// A Folder is accepted only together with its Notebook. Passing neither takes the Session out and
// clears both ids.
TEST_F(WorkspaceNotebookTests, AssigningFilesAndTakesOut) {
    const UUID work = notebook();
    const UUID a = *folder(work, std::nullopt, "A");
    KORVELSession session = sampleSession("S", Date{1});
    onMain([&] { model->sessions.set({session}); });
    onMain([&] {
        EXPECT_FALSE(model->assignSession(session.id, std::nullopt, a)) << "a Folder without its Notebook";
        EXPECT_TRUE(model->assignSession(session.id, work, a));
        EXPECT_EQ(model->session(session.id)->folderID, a);
        EXPECT_TRUE(model->assignSession(session.id, std::nullopt, std::nullopt));
        EXPECT_EQ(model->session(session.id)->projectID, std::nullopt);
        EXPECT_EQ(model->session(session.id)->folderID, std::nullopt);
    });
}

// The order of the writes matters: Sessions are saved without their Notebook first, so a stop
// halfway does not leave a stored Session pointing at a deleted Folder or Notebook.
TEST_F(WorkspaceNotebookTests, DeletingANotebookSavesSessionsThenDeletesFoldersThenIt) {
    const UUID work = notebook();
    const UUID a = *folder(work, std::nullopt, "A");
    KORVELSession filed = sampleSession("filed", Date{1});
    filed.projectID = work;
    filed.folderID = a;
    // Archived Sessions have to be released too. This one lies directly in the Notebook, so the
    // test covers Sessions with and without a Folder.
    KORVELSession archived = sampleSession("archived", Date{1});
    archived.projectID = work;
    archived.isArchived = true;
    onMain([&] { model->sessions.set({filed, archived}); });
    // Finishes the writes that creating the Notebook and the Folder queued, so that only calls
    // made by the deletion come after the mark.
    executor.runUntilIdle();
    const std::size_t before = repository->calls().size();
    onMain([&] { model->deleteProject(work); });
    const auto calls = storeCalls();
    // Compares the calls from the mark to the end, which checks both the order and that nothing
    // else was written.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              (std::vector<std::string>{"save session " + filed.id.uuidString(), "save session " + archived.id.uuidString(),
                                        "delete folder " + a.uuidString(), "delete notebook " + work.uuidString()}));
    onMain([&] {
        EXPECT_TRUE(model->projects().empty());
        EXPECT_TRUE(model->notebookFolders().empty());
        EXPECT_EQ(model->session(filed.id)->projectID, std::nullopt);
    });

    // An unknown Notebook still drops Folders that carry its id and queues its deletion.
    const UUID unknown = UUID::random();
    onMain([&] {
        model->notebookFolders.set({KORVELNotebookFolder{UUID::random(), unknown, std::nullopt, "Left", 0, Date{1}, Date{1}}});
        model->deleteProject(unknown);
        EXPECT_TRUE(model->notebookFolders().empty());
    });
    // The id was never in the list of Notebooks, yet its deletion still reaches the store as the
    // last call.
    EXPECT_EQ(storeCalls().back(), "delete notebook " + unknown.uuidString());
}

TEST_F(WorkspaceNotebookTests, FailedWritesNameWhatFailed) {
    // Ignores which call is asked about, so each write in this test fails.
    repository->failure = [](const std::string&) { return std::make_exception_ptr(std::runtime_error("disk full")); };
    // The edit gets the model as an argument, and the message is what the banner must show once
    // that edit's writes have failed.
    struct Row {
        std::function<void(WorkspaceModel&)> edit;
        std::string message;
    };
    const UUID work = UUID::random();
    const std::vector<Row> rows = {
        {[](auto& m) { m.createProject("N"); }, "KORVEL could not save this Notebook."},
        {[&](auto& m) {
             // Set directly and not through createProject, which would queue a failing write of
             // its own and mix its message with the Folder's.
             m.projects.set({KORVELProject{work, "W", Date{1}, Date{1}}});
             m.createNotebookFolder(work, std::nullopt, "F");
         },
         "KORVEL could not save this Folder."},
        {[&](auto& m) {
             m.projects.set({KORVELProject{work, "W", Date{1}, Date{1}}});
             m.notebookFolders.set({KORVELNotebookFolder{UUID::random(), work, std::nullopt, "F", 0, Date{1}, Date{1}}});
             // Queues the deletion of the Folder and then of the Notebook. Both fail, and the
             // banner shows the later one, so the Folder's message has to be looked for separately
             // below.
             m.deleteProject(work);
         },
         "KORVEL could not delete this Notebook."},
    };
    for (const auto& row : rows) {
        onMain([&] { row.edit(*model); });
        executor.runUntilIdle();
        onMain([&] { EXPECT_EQ(model->errorMessage(), row.message); });
    }
    // The Folder's failure is kept under its own target even though the banner does not show it,
    // so the search goes through the recorded failures by message.
    onMain([&] {
        const auto& failures = model->persistenceFailures();
        bool folderDeletion = false;
        for (const auto& [target, failure] : failures) {
            folderDeletion = folderDeletion || failure.message == "KORVEL could not delete a Folder from this Notebook.";
        }
        EXPECT_TRUE(folderDeletion);
    });
}

// A refused edit must leave the lists as they were and say why, not wait for the maintenance to
// end.
TEST_F(WorkspaceNotebookTests, EditsDuringMaintenanceReturnAtOnce) {
    const UUID work = notebook();
    onMain([&] {
        // Set only after the Notebook exists, since the helper's own createProject would be
        // refused as well.
        model->isDataMaintenanceInProgress.set(true);
        model->createProject("Other");
        EXPECT_FALSE(model->createNotebookFolder(work, std::nullopt, "F"));
        model->renameProject(work, "Renamed");
        EXPECT_EQ(model->projects().size(), 1u);
        EXPECT_EQ(model->projects()[0].name, "Work");
        EXPECT_EQ(model->errorMessage(),
                  "Wait for Session storage, data maintenance or the current quit request to finish before editing saved data.");
    });
}

}  // namespace
}  // namespace korvel
