/*
 * Clears chosen parts of a loaded workspace and checks what was written, what stays in memory and
 * what was reported. Each test builds the model with makeWorkspace, runs clearLocalData with three
 * flags, an optional backup path and a recorder, then compares the repository's call log, the
 * model's lists and the collected reports. The first flag takes folders and Notebooks, the second
 * takes active Sessions. Model state is read and changed through onMain, and the in-progress mark
 * has to be down again after a success as well as after a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/KORVELMaintenanceError.h"
#include "Support/MaintenanceFixture.h"
#include "Support/MaintenanceRecords.h"

namespace korvel {
namespace {

using test::describe;
using test::sampleFolder;
using test::sampleNotebook;
using test::sampleSession;
namespace fs = std::filesystem;

class WorkspaceClearDataTests : public ::testing::Test, public test::MaintenanceFixture {
protected:
    // Two active Sessions (the first in a Notebook's Folder) and one archived one in that
    // Notebook, in memory and in the store.
    WorkspaceModel& makeWorkspace() {
        // The samples get their links and archive flag before they are copied, so the store and
        // the model start out equal and a later difference comes from the clear.
        first.projectID = notebook.id;
        first.folderID = folder.id;
        archived.isArchived = true;
        archived.projectID = notebook.id;
        repository->storedSessions = {first, second, archived};
        repository->storedProjects = {notebook};
        repository->storedFolders = {folder};
        auto& model = makeLoadedWith(maintenanceCollaborators());
        onMain([&] {
            model.sessions.set({first, second, archived});
            model.projects.set({notebook});
            model.notebookFolders.set({folder});
        });
        return model;
    }
    // Keeps just the deletes and saves from the call log, in the order they were made, so a test
    // can compare both content and sequence.
    std::vector<std::string> writes() const {
        std::vector<std::string> result;
        for (const auto& call : repository->calls()) {
            if (call.starts_with("delete") || call.starts_with("save")) result.push_back(call);
        }
        return result;
    }

    // The folder is built from the notebook, so the notebook has to be declared before it: members
    // are initialised in declaration order.
    KORVELProject notebook = sampleNotebook("Work");
    KORVELNotebookFolder folder = sampleFolder(notebook, "Drafts");
    KORVELSession first = sampleSession("First", Date{30});
    KORVELSession second = sampleSession("Second", Date{20});
    KORVELSession archived = sampleSession("Archived", Date{10});
};

TEST_F(WorkspaceClearDataTests, HistoryAloneDeletesOnlyActiveSessionsAndKeepsTheRestAsItWas) {
    auto& model = makeWorkspace();
    run(model.clearLocalData({false, true, false}, std::nullopt, recorder()));
    // The archived Session is neither deleted nor saved, so its link to the Notebook stays as it
    // was.
    EXPECT_EQ(writes(), (std::vector<std::string>{"delete session " + first.id.uuidString(), "delete session " + second.id.uuidString()}));
    EXPECT_EQ(attachments->removed(), (std::vector<UUID>{first.id, second.id}));
    EXPECT_EQ(onMain([&] { return model.sessions(); }), std::vector<KORVELSession>{archived});
    EXPECT_EQ(onMain([&] { return model.projects().size() + model.notebookFolders().size(); }), 2u);
    // With both active Sessions gone, the selection falls to the archived one.
    EXPECT_EQ(onMain([&] { return model.selectedSessionID(); }), std::optional<UUID>(archived.id));
    EXPECT_EQ(reports.back().completed, 2u);
    EXPECT_EQ(reports.back().total, 2u);
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));
}

TEST_F(WorkspaceClearDataTests, NotebooksAloneDeletesFoldersThenNotebooksAndRewritesEverySession) {
    auto& model = makeWorkspace();
    onMain([&] { model.selectedSessionID.set(second.id); });
    run(model.clearLocalData({true, false, false}, std::nullopt, recorder()));
    // The second Session never had a Notebook, yet it is saved like the others.
    EXPECT_EQ(writes(), (std::vector<std::string>{"delete folder " + folder.id.uuidString(), "delete notebook " + notebook.id.uuidString(),
                                                  "save session " + first.id.uuidString(), "save session " + second.id.uuidString(),
                                                  "save session " + archived.id.uuidString()}));
    for (const auto& session : repository->storedSessions) {
        EXPECT_FALSE(session.projectID.has_value()) << session.title;
        EXPECT_FALSE(session.folderID.has_value()) << session.title;
    }
    // The selection is chosen afresh even though the selected Session survived.
    EXPECT_EQ(onMain([&] { return model.selectedSessionID(); }), std::optional<UUID>(first.id));
    // Repeated reports of one phase are folded into one entry. A phase that came back after
    // another would show up twice and fail the comparison.
    std::vector<std::string> phaseOrder;
    for (const auto& phase : phases()) {
        if (phaseOrder.empty() || phaseOrder.back() != phase) phaseOrder.push_back(phase);
    }
    EXPECT_EQ(phaseOrder, (std::vector<std::string>{"Clearing notebook folders", "Clearing Notebooks", "Updating remaining Sessions"}));
    // One folder, one Notebook and three rewritten Sessions make five steps.
    EXPECT_EQ(reports.back().completed, 5u);
    EXPECT_EQ(reports.back().total, 5u);
}

TEST_F(WorkspaceClearDataTests, APreClearBackupReportsUnderTheClearAndItsFailureDeletesNothing) {
    auto& model = makeWorkspace();
    // A file already at the destination makes the backup fail, and the clear must then stop before
    // its first write.
    test::writeFile(backups / "taken.zip", "x");
    EXPECT_EQ(describe(failureOf(model.clearLocalData({true, true, true}, backups / "taken.zip", recorder()))),
              "The destination already exists: " + (backups / "taken.zip").string());
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));

    // Dropping the failed run's reports makes front() the first report of the second run.
    reports.clear();
    run(model.clearLocalData({false, false, true}, backups / "before.zip", recorder()));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().phase, "Pre-clear backup \u2014 Preparing backup");
    // The backup runs as a stage of the clear, so its reports carry the clear's operation and a
    // prefixed phase.
    EXPECT_EQ(reports.front().operation, KORVELMaintenanceOperation::clearData);
    EXPECT_TRUE(fs::exists(backups / "before.zip"));
}

TEST_F(WorkspaceClearDataTests, AFailedDeleteReportsHowFarItGotAndKeepsTheSelection) {
    KORVELSession third = sampleSession("Third", Date{5});
    auto& model = makeWorkspace();
    onMain([&] {
        // The third Session goes at the end of the list, so the first two are deleted before its
        // own delete fails.
        model.sessions.modify([&](auto& list) { list.push_back(third); });
        model.selectedSessionID.set(archived.id);
    });
    repository->failure = [&](const std::string& call) -> std::exception_ptr {
        if (call == "delete session " + third.id.uuidString()) return std::make_exception_ptr(MessageError("The store is read-only."));
        return nullptr;
    };
    EXPECT_EQ(describe(failureOf(model.clearLocalData({false, true, false}, std::nullopt, recorder()))),
              "Clearing stopped after deleting 2 Session(s), 0 folder(s), and 0 notebook(s), and unassigning 0 remaining Session(s). "
              "Completed changes were not rolled back. Reason: The store is read-only.");
    EXPECT_EQ(onMain([&] { return model.selectedSessionID(); }), std::optional<UUID>(archived.id));
    // Of four Sessions in memory two were deleted, which leaves the archived one and the one whose
    // delete failed.
    EXPECT_EQ(onMain([&] { return model.sessions().size(); }), 2u);
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));
}

}  // namespace
}  // namespace korvel
