/*
 * Exercises the claim that data maintenance takes on the workspace, the runner that carries an
 * operation's progress and result back to the main executor, and the backup operations built on
 * them. A claim is taken once other work is out of the way and has to be released when the
 * operation ends, including by a refusal. The fixture's recorder() collects progress reports,
 * which tests read through reports or phases(). Timing matters in the runner tests, where the main
 * executor advances only when the test drives it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"

namespace korvel {
namespace {

using test::describe;
using test::sampleSession;
namespace fs = std::filesystem;

// Expected refusals, compared in full. Which text comes back also tells which check refused, so
// the tests can distinguish a busy workspace from failed writes.
const std::string activeRequestText = "Stop every active Local response before backup, restore, reset or deletion.";
const std::string modelOperationText =
    "Wait for the current Local model operation or factory reset to finish before starting another reset.";
const std::string persistenceUnavailableText =
    "Wait for Session storage, data maintenance or the current quit request to finish before editing saved data.";
const std::string unsavedChangesText =
    "Some Session, Notebook or Folder changes could not be saved. Retry the affected edit before backup, restore, clearing data or "
    "quitting.";

class WorkspaceDataMaintenanceTests : public ::testing::Test, public test::MaintenanceFixture {};

// Completes without doing anything. It supplies a real task for the recovery map, where it is the
// entry that matters and not the work.
Task<void> finished() { co_return; }

// A refused begin must leave the claim as it found it: it neither takes a free claim nor clears
// one held by someone else. The last row covers the second half, starting with the claim already
// set.
TEST_F(WorkspaceDataMaintenanceTests, BeginRefusesWhileAnythingElseHoldsTheWorkspace) {
    struct Case {
        const char* name;
        std::function<void(WorkspaceModel&)> arrange;
        std::string expected;
        bool canPerformAfterwards;
    };
    const std::vector<Case> cases = {
        {"a Quick Test", [](WorkspaceModel& m) { m.isSetupModelQuickTestInProgress.set(true); }, activeRequestText, false},
        {"a runtime recovery",
         [this](WorkspaceModel& m) {
             // In this row the begin is refused although canPerformBackupMaintenance() answers
             // true afterwards, so that query alone does not promise that a begin will succeed.
             m.runtimeRecoveryTasksBySession.modify([&](auto& tasks) { tasks.emplace(UUID::random(), WorkspaceTask::start(executor, finished())); });
         },
         modelOperationText, true},
        {"a model operation", [](WorkspaceModel& m) { m.activeModelManagementOperations.set(1); }, modelOperationText, false},
        {"a store that loaded with an error", [](WorkspaceModel& m) { m.didLoadSessionStoreSuccessfully.set(false); }, persistenceUnavailableText,
         false},
        {"another claim", [](WorkspaceModel& m) { m.isDataMaintenanceInProgress.set(true); }, persistenceUnavailableText, false},
    };
    for (const auto& c : cases) {
        // The rows set flags that are not undone, so each one asks for a freshly loaded model.
        auto& model = makeLoadedWith(maintenanceCollaborators());
        onMain([&] { c.arrange(model); });
        // Recorded after the row is arranged, because the "another claim" row sets the flag
        // itself. The comparison is then true to true there and false to false in the other rows.
        const bool claimedBefore = onMain([&] { return model.isDataMaintenanceInProgress(); });
        EXPECT_EQ(describe(failureOf(model.beginDataMaintenance())), c.expected) << c.name;
        EXPECT_EQ(onMain([&] { return model.canPerformBackupMaintenance(); }), c.canPerformAfterwards) << c.name;
        EXPECT_EQ(onMain([&] { return model.isDataMaintenanceInProgress(); }), claimedBefore) << c.name;
    }
}

TEST_F(WorkspaceDataMaintenanceTests, BeginWaitsForQueuedWritesAndReleasesTheClaimWhenOneFailed) {
    auto& model = makeLoadedWith(maintenanceCollaborators());
    const auto saved = sampleSession("Saved", Date{1});
    // The write is queued and its result ignored. That the repository has recorded the save once
    // begin returns shows that begin waited for it.
    onMain([&] { (void)model.persist(saved); });
    run(model.beginDataMaintenance());
    EXPECT_EQ(repository->calls(), std::vector<std::string>{"save session " + saved.id.uuidString()});
    EXPECT_TRUE(onMain([&] { return model.isDataMaintenanceInProgress(); }));
    EXPECT_FALSE(onMain([&] { return model.canPerformBackupMaintenance(); }));
    // Releases the claim by hand. Otherwise the second begin would be refused as a competing claim
    // and would not get as far as the failed write.
    onMain([&] { model.isDataMaintenanceInProgress.set(false); });

    // From here on the repository fails each write. The begin has then already taken its claim
    // while waiting, and must give it back as it reports the unsaved change.
    repository->failure = [](const std::string&) { return std::make_exception_ptr(std::runtime_error("disk full")); };
    onMain([&] { (void)model.persist(sampleSession("Lost", Date{2})); });
    EXPECT_EQ(describe(failureOf(model.beginDataMaintenance())), unsavedChangesText);
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));
    EXPECT_EQ(onMain([&] { return model.errorMessage(); }), std::optional<std::string>("KORVEL could not save this Session."));
}

// Puts the number into `completed`, so that a test can tell from the delivered reports which were
// kept and in what order.
KORVELMaintenanceProgress numbered(std::uint64_t n) {
    KORVELMaintenanceProgress progress;
    progress.phase = "Step";
    progress.completed = n;
    return progress;
}

TEST_F(WorkspaceDataMaintenanceTests, RunnerDeliversTheNewestSixteenReportsInOrderWhenTheMainThreadLags) {
    auto& model = makeLoadedWith(maintenanceCollaborators());
    std::atomic<bool> done = false;
    std::function<int(const KORVELMaintenanceContext&)> operation = [&](const KORVELMaintenanceContext& context) {
        // Sends 0 to 39 while nobody takes delivery. With room for sixteen, the oldest 24 are
        // dropped and 24 to 39 remain, as 40 - 16 = 24. The flag is set after the last send, so
        // the test cannot go on with reports still to come.
        for (std::uint64_t n = 0; n < 40; ++n) context.send(numbered(n));
        done = true;
        return 7;
    };
    auto outcome = start(executor, model.runMaintenanceTask<int>(recorder(), operation));
    // Lets the runner get as far as launching the operation. After this the executor is left alone
    // until the final drive, which is what makes the reports pile up.
    executor.runUntilIdle();
    // The main executor stays busy (undriven) while the operation reports.
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the operation time to return after setting the flag, so that the result is waiting
    // behind the reports when the executor is driven again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(test::driveUntilDecided(executor, outcome), 7);
    std::vector<std::uint64_t> delivered;
    for (const auto& report : reports) delivered.push_back(*report.completed);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t n = 24; n < 40; ++n) expected.push_back(n);
    EXPECT_EQ(delivered, expected);
}

TEST_F(WorkspaceDataMaintenanceTests, RunnerNeverStartsForACancelledCallerAndPassesErrorsThroughAfterTheReports) {
    auto& model = makeLoadedWith(maintenanceCollaborators());
    std::atomic<bool> started = false;
    std::function<void(const KORVELMaintenanceContext&)> marker = [&](const KORVELMaintenanceContext&) { started = true; };
    std::stop_source cancelled;
    // The stop is requested before the task starts, so the operation must not run at all, as
    // opposed to being interrupted.
    cancelled.request_stop();
    auto outcome = start(executor, model.runMaintenanceTask<void>(recorder(), marker), cancelled.get_token());
    // The lambda turns the thrown error into a pointer that can be checked by type. If nothing is
    // thrown it returns an empty pointer, which holds no CancellationError.
    EXPECT_TRUE(test::holds<CancellationError>([&] {
        try {
            test::driveUntilDecided(executor, outcome);
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    }()));
    // Allows time for a wrongly launched operation to set the flag; checking at once could miss
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(started);

    std::function<void(const KORVELMaintenanceContext&)> failing = [](const KORVELMaintenanceContext& context) {
        // Three reports are fewer than the sixteen that are kept, so none is dropped. Finding
        // three once the error has arrived shows that reports sent before a throw are still
        // delivered.
        for (std::uint64_t n = 0; n < 3; ++n) context.send(numbered(n));
        throw KORVELBackupError::integrityFailure("a.zip");
    };
    const auto error = failureOf(model.runMaintenanceTask<void>(recorder(), failing));
    EXPECT_EQ(reports.size(), 3u);
    try {
        // Rethrown so that the value can be compared and not just the type. An error of another
        // type is not caught here and fails the test.
        std::rethrow_exception(error);
    } catch (const KORVELBackupError& backupError) {
        EXPECT_EQ(backupError, KORVELBackupError::integrityFailure("a.zip"));
    }
}

// Expects 3 notebooks, 2 active Sessions and 1 archived one. The Session inside a notebook counts
// as active like the one outside, so belonging to a notebook does not change the Session counts.
TEST_F(WorkspaceDataMaintenanceTests, BackupScopeCountsNotebooksActiveAndArchivedSessions) {
    auto& model = makeLoadedWith(maintenanceCollaborators());
    onMain([&] {
        std::vector<KORVELProject> notebooks(3);
        for (auto& notebook : notebooks) notebook.id = UUID::random();
        model.projects.set(notebooks);
        auto archived = sampleSession("Old", Date{1});
        archived.isArchived = true;
        auto inNotebook = sampleSession("B", Date{2});
        inNotebook.projectID = notebooks[0].id;
        model.sessions.set({sampleSession("A", Date{3}), inNotebook, archived});
    });
    EXPECT_EQ(onMain([&] { return model.backupScopeCounts(); }), (WorkspaceModel::BackupScopeCounts{3, 2, 1}));
}

// The two refusals come at different points. An empty choice of categories is refused after
// "Preparing backup" was reported, while a destination inside the model library is refused before
// the first report. In both cases the claim has to be free again.
TEST_F(WorkspaceDataMaintenanceTests, DataBackupRefusalsLeaveNothingBehindAndReleaseTheClaim) {
    auto& model = makeLoadedWith(maintenanceCollaborators());
    EXPECT_EQ(describe(failureOf(model.createDataBackup(backups / "none.zip", {}, recorder()))), "Select at least one backup category.");
    EXPECT_EQ(phases(), std::vector<std::string>{"Preparing backup"});
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));

    // Drops the report of the first refusal, so that the emptiness checked below speaks for the
    // second attempt alone.
    reports.clear();
    EXPECT_EQ(describe(failureOf(model.createDataBackup(modelRoot / "inside.zip", {true, true, true}, recorder()))),
              "Choose a backup folder outside KORVEL\u2019s managed model library.");
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(fs::exists(modelRoot / "inside.zip"));
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));

    // A complete backup on the same model confirms that the refusals left it usable. As the second
    // refusal reported nothing, the phases listed here belong to this run.
    run(model.createDataBackup(backups / "data.zip", {true, true, true}, recorder()));
    EXPECT_TRUE(fs::exists(backups / "data.zip"));
    EXPECT_EQ(phases(), (std::vector<std::string>{"Preparing backup", "Verifying managed attachments", "Compressing archive"}));
}

TEST_F(WorkspaceDataMaintenanceTests, SettingsLoadLeavesNoExtractionFolderOnAMismatchOrACancellation) {
    auto& model = makeLoadedWith(maintenanceCollaborators());
    // The two snapshots differ in appearance, which gives two archives with different contents and
    // so a fingerprint that belongs to the other archive.
    KORVELSystemSettingsSnapshot snapshot;
    snapshot.appearance = "Dark";
    run(model.createSystemSettingsBackup(snapshot, backups / "settings.zip", recorder()));
    KORVELSystemSettingsSnapshot other;
    run(model.createSystemSettingsBackup(other, backups / "other.zip", recorder()));
    // Without an expected fingerprint the archive is loaded as it is, and the snapshot must come
    // back equal to the one written.
    EXPECT_EQ(run(model.loadSystemSettingsBackup(backups / "settings.zip", std::nullopt, recorder())), snapshot);

    // A genuine fingerprint, but of other.zip. Expecting it of settings.zip makes the load fail on
    // the mismatch, and the folder used for extraction must be gone afterwards.
    const auto foreign = test::FakeBackupService::fingerprintOf(backups / "other.zip", KORVELBackupSetManifest::Kind::settings);
    EXPECT_EQ(describe(failureOf(model.loadSystemSettingsBackup(backups / "settings.zip", foreign, recorder()))),
              "Backup integrity verification failed for settings.zip.");
    EXPECT_TRUE(engine->leftoverExtractions().empty());

    std::stop_source caller;
    // Requests the stop from within validation, when the load is already under way. Cancelling
    // before the start would not test the cleanup of an extraction in progress.
    engine->hook = [&](const std::string& point) {
        if (point == "validateSystemSettingsBackup") caller.request_stop();
    };
    auto outcome = start(executor, model.loadSystemSettingsBackup(backups / "settings.zip", std::nullopt, recorder()), caller.get_token());
    EXPECT_THROW(test::driveUntilDecided(executor, outcome), CancellationError);
    EXPECT_TRUE(engine->leftoverExtractions().empty());
}

}  // namespace
}  // namespace korvel
