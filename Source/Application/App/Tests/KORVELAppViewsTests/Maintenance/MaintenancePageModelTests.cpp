/*
 * Checks the maintenance page model's state rules, its confirmation alerts and the texts of its
 * restore choices, without starting a real backup, reset or restore. The page tests set observable
 * fields directly and read the derived enable, warning and status values back. Confirmations go
 * through recorded alerts with a scripted answer, and the fixture's actions append their names to
 * a list, which shows what ran and in which state. The last test covers free functions that turn
 * models and archives into row texts and picker options.
 */
#include <gtest/gtest.h>

#include <QFileDialog>

#include "Application/Maintenance/MaintenanceRestoreChoices.h"
#include "Maintenance/MaintenancePageFixture.h"

using namespace korvel;
using namespace korvel::test;

// Starts from the defaults, then walks through tables of selections. The page object is shared by
// all the steps, so a step sets the fields it depends on before it checks a result.
TEST(MaintenancePageModel, TabsAndTheEnableRules) {
    EXPECT_EQ(rawValueOf(MaintenanceTab::backup), "backup");
    EXPECT_EQ(rawValueOf(MaintenanceTab::restore), "restore");
    EXPECT_EQ(rawValueOf(MaintenanceTab::reset), "reset");
    EXPECT_EQ(titleOf(MaintenanceTab::backup), "Backup");
    EXPECT_EQ(titleOf(MaintenanceTab::restore), "Restore");
    EXPECT_EQ(titleOf(MaintenanceTab::reset), "Reset");

    MaintenancePageFixture f;
    MaintenancePageModel& page = *f.page;
    EXPECT_EQ(page.selectedTab(), MaintenanceTab::backup);
    EXPECT_TRUE(page.exportBeforeClear());
    EXPECT_TRUE(page.backUpSystemSettingsBeforeReset());

    // Local data: any one scope enables the button, none disables it; each card has its own.
    struct Scope {
        KORVELBackupSelection selection;
        bool enabled;
    };
    // While one card gets the tested selection, the other is fully selected. With nothing selected
    // for the backup, for example, backing up is disabled but clearing stays enabled, which proves
    // that the cards do not share their selection.
    for (const Scope& c : {Scope{{true, true, true}, true}, Scope{{false, false, false}, false}, Scope{{true, false, false}, true},
                           Scope{{false, true, false}, true}, Scope{{false, false, true}, true}}) {
        page.dataBackupSelection.set(c.selection);
        page.clearDataSelection.set({true, true, true});
        EXPECT_EQ(page.canBackUpLocalData(), c.enabled);
        EXPECT_TRUE(page.canClearLocalData());
        page.clearDataSelection.set(c.selection);
        page.dataBackupSelection.set({true, true, true});
        EXPECT_EQ(page.canClearLocalData(), c.enabled);
        EXPECT_TRUE(page.canBackUpLocalData());
    }

    // The backup set: System Settings, or at least one installed model left in.
    struct Set {
        std::set<std::string> installed;
        std::set<std::string> excluded;
        bool settings;
        std::vector<std::string> selected;
        bool enabled;
    };
    // Columns are installed models, excluded models, the settings toggle, the expected selection
    // and whether the button is enabled. With both models installed and model-a excluded, model-b
    // remains, so the button is enabled even without settings.
    const std::vector<Set> sets{
        {{}, {}, true, {}, true},
        {{}, {}, false, {}, false},
        {{"model-a", "model-b"}, {"model-a", "model-b"}, false, {}, false},
        {{"model-a", "model-b"}, {"model-a", "model-b"}, true, {}, true},
        {{"model-a", "model-b"}, {"model-a"}, false, {"model-b"}, true},
        // An excluded identifier that is not installed selects nothing.
        {{"model-b"}, {"model-a"}, false, {"model-b"}, true},
        {{}, {"model-a"}, false, {}, false},
    };
    for (const Set& c : sets) {
        // Installing replaces the whole set, so no model carries over from the previous row.
        f.install(c.installed);
        page.excludedBackupModelIDs.set(c.excluded);
        page.backUpSettingsWithModels.set(c.settings);
        EXPECT_EQ(page.selectedBackupModelIDs(), c.selected);
        EXPECT_EQ(page.canBackUpSelected(), c.enabled);
    }

    // Client connections, read again whenever the store changes.
    EXPECT_FALSE(page.hasClientConnections());
    // Only growth is required of the revision, not a step of exactly one.
    const int revision = page.sourcesRevision();
    f.connections->add("Office server");
    EXPECT_GT(page.sourcesRevision(), revision);
    EXPECT_TRUE(page.hasClientConnections());

    // Switching tabs keeps every selection and toggle.
    page.dataBackupSelection.set({false, true, false});
    page.clearDataSelection.set({true, false, true});
    page.exportBeforeClear.set(false);
    page.excludedResetModelIDs.set({"model-b"});
    // The loop ends on the tab the page began with, so the values are checked after leaving and
    // coming back.
    for (const MaintenanceTab tab : {MaintenanceTab::restore, MaintenanceTab::reset, MaintenanceTab::backup}) page.selectedTab.set(tab);
    EXPECT_EQ(page.dataBackupSelection(), (KORVELBackupSelection{false, true, false}));
    EXPECT_EQ(page.clearDataSelection(), (KORVELBackupSelection{true, false, true}));
    EXPECT_FALSE(page.exportBeforeClear());
    EXPECT_EQ(page.excludedResetModelIDs(), (std::set<std::string>{"model-b"}));
}

// An active Local request disables the page and shows the warning; the other causes only disable
// it. They are raised one at a time and cleared again, so a check cannot pass because of an
// earlier cause.
TEST(MaintenancePageModel, TheWarningTheDisabledPageAndTheStatusArea) {
    MaintenancePageFixture f;
    MaintenancePageModel& page = *f.page;
    EXPECT_FALSE(page.showsWarning());
    EXPECT_FALSE(page.isPageDisabled());
    f.startLocalRequest();
    EXPECT_TRUE(page.showsWarning());
    EXPECT_TRUE(page.isPageDisabled());
    f.endLocalRequests();
    EXPECT_FALSE(page.isPageDisabled());

    // The inspections and a running operation disable the page without the warning.
    page.inspectingRestoreBackup.set(true);
    EXPECT_TRUE(page.isPageDisabled());
    EXPECT_FALSE(page.showsWarning());
    page.inspectingRestoreBackup.set(false);
    page.inspectingClientArchive.set(true);
    EXPECT_TRUE(page.isPageDisabled());
    page.inspectingClientArchive.set(false);
    EXPECT_FALSE(page.showsStatusArea());
    ASSERT_TRUE(f.coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", Date{1}));
    EXPECT_TRUE(page.isPageDisabled());
    EXPECT_FALSE(page.showsWarning());
    EXPECT_TRUE(page.showsStatusArea());
    // Finishing enables the page again, but the status area stays, so the outcome can still be
    // read.
    f.coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
    EXPECT_FALSE(page.isPageDisabled());
    EXPECT_TRUE(page.showsStatusArea());
    // Progress without a start time shows no status area.
    f.coordinator.startedAt.set(std::nullopt);
    EXPECT_FALSE(page.showsStatusArea());
}

// Runs the three kinds through the same sequence: texts first, then a cancelled alert, then an
// accepted one.
TEST(MaintenancePageModel, TheConfirmationByKindRunsOnlyOnItsFirstButton) {
    using Role = MaintenanceConfirmationButton::Role;
    using Kind = MaintenanceConfirmationKind;
    MaintenancePageFixture f;
    MaintenancePageModel& page = *f.page;
    struct Case {
        Kind kind;
        std::string title;
        MaintenanceConfirmationButton first;
        std::string execute;
    };
    const std::vector<Case> cases{
        {Kind::clearData, "Clear the selected local data?", {"Clear Selected Data", Role::destructive}, "executeClearLocalData"},
        {Kind::factoryReset, "Reset KORVEL to factory settings?", {"Reset Settings and Managed Models", Role::destructive}, "executeFactoryReset"},
        {Kind::restoreBackupSet, "Restore the selected backup items?", {"Restore with These Choices", Role::none}, "executeBackupSetRestore"},
    };
    // Without a kind the title falls back to the one for clearing data, but the only button is
    // Cancel, so nothing can be started from it.
    EXPECT_EQ(MaintenancePageModel::confirmationTitle(std::nullopt), "Clear the selected local data?");
    EXPECT_EQ(page.confirmationButtons(std::nullopt), (std::vector<MaintenanceConfirmationButton>{{"Cancel", Role::cancel}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(MaintenancePageModel::confirmationTitle(c.kind), c.title);
        EXPECT_EQ(page.confirmationButtons(c.kind), (std::vector<MaintenanceConfirmationButton>{c.first, {"Cancel", Role::cancel}}));
        // "Cancel" (the default answer) runs nothing and clears the kind.
        f.calls.clear();
        f.alerts.alerts.clear();
        // The answer is a button index. The buttons are the action followed by Cancel, so 1
        // cancels and 0 runs the action.
        f.alerts.answer = 1;
        page.confirmationKind.set(c.kind);
        // Read before presenting, because presenting clears the kind that the message depends on.
        const std::string message = page.confirmationMessage();
        page.presentConfirmation();
        ASSERT_EQ(f.alerts.alerts.size(), 1u);
        const KORVELAlert& alert = f.alerts.alerts[0];
        EXPECT_EQ(alert.messageText, c.title);
        EXPECT_EQ(alert.informativeText, message);
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{c.first.title, "Cancel"}));
        EXPECT_EQ(alert.defaultButton, std::optional<std::size_t>(1));
        // Index 0 is marked destructive for clearing and resetting. Restoring has no destructive
        // button, so its list must be empty.
        EXPECT_EQ(alert.destructiveButtons, c.first.role == Role::destructive ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
        EXPECT_FALSE(page.confirmationKind());
        EXPECT_TRUE(f.calls.empty());
        // The first button clears the kind before its operation runs, once (an execute action
        // that found the kind still set would say so in its call).
        f.alerts.answer = 0;
        page.confirmationKind.set(c.kind);
        page.presentConfirmation();
        EXPECT_FALSE(page.confirmationKind());
        // The list was cleared at the start of this case and was still empty after Cancel, so a
        // single entry means that the operation ran exactly once. The fixture's recorder would add
        // " while confirming" to the name if the kind were still set.
        EXPECT_EQ(f.calls, std::vector<std::string>{c.execute});
    }
    // Without a kind nothing is asked.
    f.alerts.alerts.clear();
    page.presentConfirmation();
    EXPECT_TRUE(f.alerts.alerts.empty());
}

TEST(MaintenancePageModel, ClientConnectionsBackUpIntoTheChosenFolderOnly) {
    MaintenancePageFixture f;
    std::optional<std::filesystem::path> answer;
    QString title;
    // The script captures the answer by reference, so changing the variable later changes what the
    // dialog returns without a new script. The first call returns no folder and must leave no
    // prompt; the second returns one and must produce a backup prompt for that same path.
    f.folderChooser.setScript([&](QFileDialog& dialog) {
        title = dialog.windowTitle();
        return answer;
    });
    f.page->backUpClientConnections();
    EXPECT_EQ(title, "Choose Folder for Client Connections Backup");
    EXPECT_EQ(f.page->clientArchivePrompt(), std::nullopt);
    answer = f.folder / "Backups";
    f.page->backUpClientConnections();
    EXPECT_EQ(f.page->clientArchivePrompt(), KORVELClientArchivePrompt::backup(f.folder / "Backups"));
}

TEST(MaintenanceRestoreChoices, NamesSizesRowsAndPickerOptions) {
    EXPECT_EQ(maintenanceModelSizeText(0), "Zero KB");
    // The largest unsigned value is about 18.4 EB, but the text stops at 9.22 EB, the largest
    // signed 64-bit count. Sizes use decimal units, so 1,500,000,000 bytes read as 1.5 GB.
    EXPECT_EQ(maintenanceModelSizeText(UINT64_MAX), "9.22 EB");
    EXPECT_EQ(maintenanceModelSizeText(1'500'000'000), "1.5 GB");

    FakeLocalModels library;
    // The identifier stands in for the name when the library has no catalogue yet, and also for a
    // model the catalogue does not list, such as model-c below.
    EXPECT_EQ(maintenanceModelName(library, "model-a"), "model-a");
    CuratedModelCatalogue catalogue;
    catalogue.models = {catalogueTestModel("model-a", "Model A"), catalogueTestModel("model-b", "Model B")};
    library.catalogueValue = catalogue;
    EXPECT_EQ(maintenanceModelName(library, "model-b"), "Model B");
    EXPECT_EQ(maintenanceModelName(library, "model-c"), "model-c");

    // Two archives of one model name their files; a model present once names none.
    const auto choice = [&](const char* archive, const char* id, bool installed) {
        KORVELModelRestoreChoice value;
        value.archive = std::filesystem::path("/backups/set") / archive;
        value.model = catalogueTestModel(id, id == std::string("model-a") ? "Model A" : "Model B");
        value.expandedBytes = 4'000'000'000;
        value.alreadyInstalled = installed;
        return value;
    };
    const std::vector<KORVELModelRestoreChoice> choices{choice("a-1.zip", "model-a", false), choice("a-2.zip", "model-a", true),
                                                        choice("b.zip", "model-b", true)};
    // The counts cover the whole list and are passed to each row. model-a occurs twice, so both of
    // its rows carry a file name; model-b occurs once, so its row has none. The installed note is
    // independent of this, as the two model-a rows show.
    const auto counts = modelChoiceCounts(choices);
    EXPECT_EQ(backupSetModelRowText(choices[0], counts), (BackupSetModelRowText{"Model A", "4 GB", "a-1.zip", std::nullopt}));
    EXPECT_EQ(backupSetModelRowText(choices[1], counts),
              (BackupSetModelRowText{"Model A", "4 GB", "a-2.zip", "Installed \u00b7 KORVEL will verify its files"}));
    EXPECT_EQ(backupSetModelRowText(choices[2], counts), (BackupSetModelRowText{"Model B", "4 GB", std::nullopt, BackupSetModelRowText::installedNote}));

    // The older archive is passed first and must come out second: 20250102 sorts ahead of
    // 20250101. The title is the bare file name, while the value keeps the full path.
    const auto options = settingsArchiveOptions({"/set/KORVEL-System-Settings-Backup-20250101-235959.zip",
                                                 "/set/KORVEL-System-Settings-Backup-20250102-030405.zip"});
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].title, "KORVEL-System-Settings-Backup-20250102-030405.zip");
    EXPECT_EQ(options[0].value, "/set/KORVEL-System-Settings-Backup-20250102-030405.zip");
    EXPECT_EQ(options[1].title, "KORVEL-System-Settings-Backup-20250101-235959.zip");
    // In both pickers the option with the value false comes first, and true stands for keeping the
    // current choice if it is eligible.
    EXPECT_EQ(unavailableDefaultOptions(),
              (std::vector<MaintenancePickerOption<bool>>{{"Leave Default unset", false}, {"Keep current if eligible", true}}));
    EXPECT_EQ(unavailableFallbackOptions(),
              (std::vector<MaintenancePickerOption<bool>>{{"Use Automatic fallback", false}, {"Keep current if eligible", true}}));
}
