/*
 * Drives the page model's two prepare actions, one for the factory reset and one for clearing
 * local data, and stops at the confirmation they raise, so nothing is reset or cleared here. Each
 * test sets the page's options, calls a prepare action and then reads the pending selection, the
 * confirmation kind and the wording. The fixture records the title of each folder chooser shown,
 * which lets a test prove that no folder was asked for.
 */
#include <gtest/gtest.h>

#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Maintenance/MaintenanceBackupFixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

TEST(MaintenanceResetPrepare, AResetWithNothingToBackUpAsksForNoFolder) {
    BackupFixture f;
    f.install("m1");
    f.install("m2");
    f.makeWithFakeEngine();
    // With the settings backup off and both installed models excluded from backup, no part of the
    // reset needs a destination.
    f.page->backUpSystemSettingsBeforeReset.set(false);
    f.page->excludedResetModelIDs.set({"m1", "m2"});
    f.page->prepareFactoryReset();
    EXPECT_TRUE(f.folderTitles.isEmpty());
    EXPECT_EQ(f.page->confirmationKind(), MaintenanceConfirmationKind::factoryReset);
    ASSERT_TRUE(f.page->pendingFactoryReset().has_value());
    EXPECT_FALSE(f.page->pendingFactoryReset()->directory.has_value());
    EXPECT_TRUE(f.page->pendingFactoryReset()->backedUpModels.empty());
    // Excluding a model from backup does not spare it: m1 and m2 still count as installed, hence
    // the 2 in the title and both IDs in the message.
    EXPECT_EQ(f.page->pendingFactoryReset()->installedModelIDs(), (std::set<std::string>{"m1", "m2"}));
    EXPECT_EQ(f.page->factoryResetActionTitle(), "Reset and Remove 2 Unbacked Models");
    EXPECT_EQ(f.page->confirmationButtons(MaintenanceConfirmationKind::factoryReset)[0].title, "Reset and Remove 2 Unbacked Models");
    EXPECT_TRUE(f.page->confirmationMessage().ends_with("\n\nModels to remove without backup: m1, m2")) << f.page->confirmationMessage();

    // With the settings backed up, the chosen folder goes into the pending reset.
    f.page->confirmationKind.set(std::nullopt);
    f.page->backUpSystemSettingsBeforeReset.set(true);
    f.page->prepareFactoryReset();
    EXPECT_EQ(f.folderTitles, QStringList{"Choose Folder for Pre-Reset Backups"});
    EXPECT_EQ(f.page->pendingFactoryReset()->directory, f.out);
    EXPECT_EQ(f.page->confirmationKind(), MaintenanceConfirmationKind::factoryReset);
}

TEST(MaintenanceResetPrepare, ACancelledChooserChangesNothing) {
    BackupFixture f;
    f.install("m1");
    f.makeWithFakeEngine();
    f.answerFolder(std::nullopt);
    // Earlier pending values make a cancel that resets them distinguishable from one that leaves
    // them alone.
    FactoryResetSelection earlier;
    earlier.directory = f.folder / "earlier";
    f.page->pendingFactoryReset.set(earlier);
    f.page->pendingClearBackupURL.set(f.folder / "earlier.zip");
    f.page->prepareFactoryReset();
    f.page->prepareClearLocalData();
    EXPECT_EQ(f.folderTitles, (QStringList{"Choose Folder for Pre-Reset Backups", "Choose Folder for Pre-Clear Data Backup"}));
    EXPECT_EQ(f.page->pendingFactoryReset(), std::optional<FactoryResetSelection>(earlier));
    EXPECT_EQ(f.page->pendingClearBackupURL(), std::optional<fs::path>(f.folder / "earlier.zip"));
    EXPECT_FALSE(f.page->confirmationKind().has_value());
}

TEST(MaintenanceResetPrepare, TheClearNamesAFreeArchiveOrNoneWithoutExport) {
    BackupFixture f;
    f.makeWithFakeEngine();
    const std::string stem = "KORVEL-Pre-Clear-Backup-" + backupTimestamp(sampleNow());
    // Occupies the name the fixed sample time leads to, so the archive has to take the next one,
    // ending in -2.zip, instead of overwriting.
    writeFile(f.out / (stem + ".zip"), "taken");
    f.page->prepareClearLocalData();
    EXPECT_EQ(f.page->pendingClearBackupURL(), std::optional<fs::path>(f.out / (stem + "-2.zip")));
    EXPECT_EQ(f.page->confirmationKind(), MaintenanceConfirmationKind::clearData);
    EXPECT_TRUE(f.page->confirmationMessage().starts_with("A verified ZIP must be created first. 0 Notebooks")) << f.page->confirmationMessage();

    f.page->confirmationKind.set(std::nullopt);
    f.page->exportBeforeClear.set(false);
    f.page->clearDataSelection.set({false, true, false});
    f.page->prepareClearLocalData();
    // Still 1, from the first call: without an export the second call shows no chooser, and it
    // also drops the archive path left pending by the first.
    EXPECT_EQ(f.folderTitles.size(), 1);
    EXPECT_FALSE(f.page->pendingClearBackupURL().has_value());
    EXPECT_EQ(f.page->confirmationMessage(), "No backup will be created. 0 History Sessions will be cleared.");
    EXPECT_EQ(f.page->clearDataScopeSummary(), "0 History Sessions");
}

}  // namespace
