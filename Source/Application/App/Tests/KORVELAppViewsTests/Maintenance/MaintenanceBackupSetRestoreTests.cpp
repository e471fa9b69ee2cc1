/*
 * Runs backup-set restores through the maintenance page, from a set that a real backup wrote to
 * its inspection, confirmation and outcome. The shared fixture installs two models, backs them up
 * and keeps the resulting folder, so a test can then remove a model, inspect the folder and
 * restore from it. The steps depend on order: inspection fills the choices, preparing turns them
 * into a pending restore, and confirming starts the work on the coordinator. Results are read from
 * the coordinator's outcome and notice, and from the model files on disk.
 */
#include <gtest/gtest.h>

#include "Maintenance/MaintenanceRestoreSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// A set of two real models and the System Settings written by "Back Up Selected…" with the
// production engine, then inspected from the page.
struct SetRestoreFixture : BackupFixture {
    // Both are filled once by the constructor: the folder the backup reported, and m1's files as
    // they were before any test deletes them.
    fs::path set;
    Files m1;

    // The models are installed before the page is made and the backup starts, so both end up in
    // the set. The folder is read from the coordinator before the status is dismissed. A
    // constructor cannot use ASSERT, so a failed backup is only recorded here and the test body
    // still runs.
    SetRestoreFixture() {
        installReal("m1", {{"weights.bin", std::string(30000, '1')}, {"tokenizer/vocab.txt", "a b c"}});
        installReal("m2", {{"weights.bin", std::string(10000, '2')}});
        m1 = contentsOf(storage / "Models" / "m1");
        make();
        page->backUpMaintenanceSelection();
        waitUntilFinished();
        EXPECT_EQ(coordinator.outcome(), MaintenanceOutcome::completed) << coordinator.notice().value_or("");
        set = coordinator.revealURL().value_or(fs::path());
        coordinator.dismissStatus();
    }
    // The flag is checked straight after the call, before waiting, so the page must raise it
    // synchronously. A failed ASSERT leaves only this helper; the calling test goes on.
    void inspect() {
        const WorkspaceTask task = page->inspectBackupFolder(set);
        EXPECT_TRUE(page->inspectingRestoreBackup());
        ASSERT_TRUE(waitFor([&] { return task.isFinished(); }));
        EXPECT_FALSE(page->inspectingRestoreBackup());
    }
    // Deletes the files and the library entry together, then notifies readers, so disk and library
    // agree that m1 is gone while m2 stays installed.
    void removeM1() {
        fs::remove_all(storage / "Models" / "m1");
        library->installed.erase("m1");
        library->changes().notifyChanged();
    }
    // Prepares, confirms and waits for the end.
    void restore() {
        page->prepareBackupSetRestore();
        ASSERT_EQ(page->confirmationKind(), MaintenanceConfirmationKind::restoreBackupSet);
        page->confirm();
        waitUntilFinished();
    }
};

// With m1 removed and m2 still present, the same two selected archives give different results: one
// model restored and one existing model verified.
TEST(MaintenanceBackupSetRestore, TheInspectionChoosesTheNewestOfEachAndTheRestorePutsARemovedModelBack) {
    SetRestoreFixture f;
    f.removeM1();
    f.inspect();
    ASSERT_TRUE(f.page->inspectedRestoreBackup().has_value());
    const InspectedRestoreBackup inspected = *f.page->inspectedRestoreBackup();
    EXPECT_EQ(inspected.directory, f.set);
    ASSERT_EQ(inspected.inventory.models.size(), 2u);
    EXPECT_EQ(inspected.settings.size(), 1u);
    EXPECT_TRUE(inspected.settingsIssues.empty());
    EXPECT_EQ(f.page->selectedRestoreArchives(), defaultRestoreSelection(inspected.inventory.models));
    EXPECT_EQ(f.page->selectedSettingsArchive(), f.set / "KORVEL-System-Settings-Backup.zip");
    EXPECT_TRUE(f.page->includesRestoredSettings());
    EXPECT_TRUE(f.page->canRestoreSelected());

    f.page->prepareBackupSetRestore();
    ASSERT_TRUE(f.page->pendingBackupSetRestore().has_value());
    const std::string message = backupSetConfirmationMessage(f.page->pendingBackupSetRestore());
    // Only the start of the message is compared, because the memory limit that follows is not
    // fixed by the test.
    EXPECT_TRUE(message.starts_with("Models to verify and restore: Model m1, Model m2\n\nSystem Settings \u00b7 Local memory limit ")) << message;
    f.page->confirm();
    // Checked before waiting: confirming must have begun the operation by the time it returns.
    ASSERT_TRUE(f.coordinator.progress().has_value());
    EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::modelRestore);
    EXPECT_EQ(f.coordinator.progress()->phase, "Preparing selected backup items");
    f.waitUntilFinished();
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
    const std::string notice = f.coordinator.notice().value_or("");
    EXPECT_TRUE(notice.starts_with("1 models restored \u00b7 1 existing models verified. System Settings restored \u00b7 Local memory limit ")) << notice;
    EXPECT_TRUE(notice.ends_with(" GiB.")) << notice;
    EXPECT_EQ(contentsOf(f.storage / "Models" / "m1"), f.m1);
    // A completed restore consumes both the inspection and the pending selection.
    EXPECT_FALSE(f.page->inspectedRestoreBackup().has_value());
    EXPECT_FALSE(f.page->pendingBackupSetRestore().has_value());
}

TEST(MaintenanceBackupSetRestore, OneModelWithoutSettingsNamesOnlyTheModels) {
    SetRestoreFixture f;
    f.removeM1();
    f.inspect();
    f.page->includesRestoredSettings.set(false);
    // Narrows the selection to m1's archive. m2 is installed but not selected, so the notice
    // counts 0 existing models verified.
    std::set<fs::path> only;
    for (const KORVELModelRestoreChoice& choice : f.page->inspectedRestoreBackup()->inventory.models) {
        if (choice.model.id == "m1") only.insert(choice.archive);
    }
    f.page->selectedRestoreArchives.set(only);
    f.restore();
    EXPECT_EQ(f.coordinator.notice(), "1 models restored \u00b7 0 existing models verified.");
    EXPECT_EQ(contentsOf(f.storage / "Models" / "m1"), f.m1);
}

// The swap happens between inspection and restore, so the page still holds what it learned about
// the first archive.
TEST(MaintenanceBackupSetRestore, ASettingsArchiveRewrittenAfterReviewFailsBeforeAnyModelIsTouched) {
    SetRestoreFixture f;
    f.removeM1();
    f.inspect();
    const fs::path settings = f.set / "KORVEL-System-Settings-Backup.zip";
    // A valid archive of other settings under the same name.
    KORVELSystemSettingsSnapshot other = f.page->systemSettingsSnapshot();
    other.appearance = "Dark";
    const fs::path replacement = f.out / "other.zip";
    auto writing = start(f.executor, f.model->createSystemSettingsBackup(other, replacement, {}));
    ASSERT_TRUE(waitFor([&] { return writing.isDecided(); }));
    writing.wait();
    // The target is removed first so that the rename puts the new archive under the name the
    // inspection recorded.
    fs::remove(settings);
    fs::rename(replacement, settings);
    f.restore();
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    EXPECT_EQ(f.coordinator.notice(), "Backup integrity verification failed for KORVEL-System-Settings-Backup.zip.");
    // m1 was deleted before the restore, so its continued absence shows that no model was put back
    // before the settings check failed.
    EXPECT_FALSE(fs::exists(f.storage / "Models" / "m1"));
    // The inspection stays, so the choices can be adjusted.
    EXPECT_TRUE(f.page->inspectedRestoreBackup().has_value());
}

TEST(MaintenanceBackupSetRestore, ABusyCoordinatorKeepsThePendingSelection) {
    SetRestoreFixture f;
    f.inspect();
    f.page->prepareBackupSetRestore();
    // Another operation takes the coordinator after the selection is prepared but before it is
    // confirmed. Confirming then closes the question, yet leaves the running backup and the
    // pending selection as they were.
    ASSERT_TRUE(f.coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", Date{1}));
    f.page->confirm();
    EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::dataBackup);
    EXPECT_TRUE(f.page->pendingBackupSetRestore().has_value());
    EXPECT_FALSE(f.page->confirmationKind().has_value());
    f.coordinator.finish(MaintenanceOutcome::completed);
}

TEST(MaintenanceBackupSetRestore, AFolderWithNothingUsableInspectsToNoChoices) {
    BackupFixture f;
    f.makeWithFakeEngine();
    writeFile(f.out / "notes.txt", "not a backup");
    const WorkspaceTask task = f.page->inspectBackupFolder(f.out);
    ASSERT_TRUE(waitFor([&] { return task.isFinished(); }));
    ASSERT_TRUE(f.page->inspectedRestoreBackup().has_value());
    EXPECT_TRUE(f.page->inspectedRestoreBackup()->inventory.models.empty());
    EXPECT_FALSE(f.page->includesRestoredSettings());
    EXPECT_FALSE(f.page->canRestoreSelected());
    // With nothing selectable, preparing has no effect and leaves no pending restore.
    f.page->prepareBackupSetRestore();
    EXPECT_FALSE(f.page->pendingBackupSetRestore().has_value());

    // An unreadable folder is the inspection's error.
    const WorkspaceTask missing = f.page->inspectBackupFolder(f.out / "gone");
    ASSERT_TRUE(waitFor([&] { return missing.isFinished(); }));
    EXPECT_FALSE(f.page->inspectedRestoreBackup().has_value());
    EXPECT_TRUE(f.page->restoreInspectionError().has_value());
}

}  // namespace
