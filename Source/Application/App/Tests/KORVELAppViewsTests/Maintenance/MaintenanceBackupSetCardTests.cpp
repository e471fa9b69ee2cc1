/*
 * Drives the card that restores a folder of backups, from choosing the folder to the final notice.
 * CardFixture writes model and settings archives into a loose folder and works the page model;
 * ShownPage puts the page in a window and looks its widgets up by object name. A test writes
 * archives first, then inspects the folder, changes choices, prepares the restore and confirms it.
 * The page model holds the inspected folder, the choices and the pending restore, so widgets are
 * read after a refresh and the outcome is read from the coordinator.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>

#include <atomic>
#include <chrono>
#include <thread>

#include "Application/Maintenance/MaintenanceRestoreChoices.h"
#include "Maintenance/MaintenanceRestoreSupport.h"
#include "Views/Maintenance/BackupSetRestoreCard.h"
#include "Views/Maintenance/MaintenanceCardParts.h"
#include "Views/Settings/SettingsPageParts.h"

using namespace korvel;
using namespace korvel::test;

namespace {

constexpr const char* dot = "\u00b7";

// Each path starts with "Model/", as inside an archive. The fixture cuts off those six characters
// to lay the same files out as an installed model, so the prefix and that cut must change
// together.
Files modelFiles(const std::string& id, std::size_t size) {
    return {{"Model/KORVELInstallation.json", "{\"modelID\":\"" + id + "\"}"}, {"Model/weights.bin", std::string(size, 'w')}};
}

// Catalogue models "a", "b" and "c" (named "Model a" and so on, all acknowledged), of which only
// "b" is installed, and a loose folder of backups written in the file engine's format.
struct CardFixture : BackupFixture {
    fs::path backups = folder / "Backups";
    // Copies of the catalogue entries by id, from which modelArchive builds manifests. A change to
    // an entry in the library has to be repeated here, or archives describe a different model than
    // the catalogue does.
    std::map<std::string, CuratedModel> models;

    // `alerts` presents the page's alerts when given; it must outlive the fixture.
    explicit CardFixture(KORVELAlertPresenting* alerts = nullptr) {
        // Set before makeWithFakeEngine, because make picks the presenter when it builds the page.
        // Null leaves the recording alerts of the base fixture in place.
        presenter = alerts;
        fs::create_directories(backups);
        // addInstalled puts a model both in the catalogue and among the installed ones. Erasing
        // the id from the installed set leaves a model that is known and acknowledged but has to
        // come from a backup.
        for (const std::string id : {"a", "b", "c"}) {
            CuratedModel model = library->addInstalled(id, "rev-" + id);
            model.displayName = "Model " + id;
            // The local model is a copy, so the name is written to the catalogue entry as well;
            // the card shows the catalogue's name.
            library->catalogueValue->models.back().displayName = model.displayName;
            library->installed.erase(id);
            library->acknowledged.insert(id);
            models[id] = model;
        }
        // "b" can serve as Fallback.
        library->catalogueValue->models[1].runtimeProfile = CuratedModelRuntimeProfile{};
        // The same profile goes into the copy, so that a backup of "b" is written from an entry
        // equal to the catalogue's.
        models["b"].runtimeProfile = CuratedModelRuntimeProfile{};
        // The loop took all three ids out of the installed set; "b" alone goes back in.
        library->installed.insert("b");
        // "Model/weights.bin" loses its first six characters and lands at Models/b/weights.bin.
        // The 300 bytes match the archives of "b" that the tests write, so the installed files and
        // the backup agree.
        for (const auto& [path, bytes] : modelFiles("b", 300)) writeFile(storage / "Models" / "b" / path.substr(6), bytes);
        // Comes last, since it loads the workspace model, which should find the catalogue, the
        // installed set and the files of "b" ready.
        makeWithFakeEngine();
    }

    // Writes a model backup whose age is set by createdAt in its manifest, not by the time of
    // writing: 800000000 is newer than 700000000 even when both files are made in the same
    // instant. The size is the count of weight bytes and makes archives of one model tell apart.
    fs::path modelArchive(const std::string& id, const std::string& name, std::int64_t createdAt, std::size_t size) {
        const Files files = modelFiles(id, size);
        KORVELModelBackupManifest manifest = fakeModelManifest(models[id], files);
        manifest.createdAt = Date{static_cast<double>(createdAt)};
        writeFakeModelBackup(backups / name, manifest, files);
        return backups / name;
    }
    // Goes through the workspace model's own backup call, so the archive has the form that the
    // inspection reads. The wait runs the Qt event loop while the task works.
    fs::path settingsArchive(const KORVELSystemSettingsSnapshot& snapshot, const std::string& name) {
        const fs::path at = backups / name;
        // Lets a test write the same name twice, as when a settings archive changes between review
        // and confirmation.
        fs::remove(at);
        auto writing = start(executor, model->createSystemSettingsBackup(snapshot, at, {}));
        EXPECT_TRUE(waitFor([&] { return writing.isDecided(); }));
        writing.wait();
        return at;
    }
    // The current settings saved with a 32 GiB limit, two voice profiles, "a" as Default and "b"
    // as Fallback.
    KORVELSystemSettingsSnapshot saved() {
        // Starts from the page's current settings, so values not set below restore as they are
        // now.
        KORVELSystemSettingsSnapshot snapshot = page->systemSettingsSnapshot();
        snapshot.localMemoryGiB = 32;
        std::vector<ReaderVoiceProfile> profiles;
        for (const char* name : {"Morning", "Evening"}) {
            ReaderVoiceProfile profile;
            profile.id = UUID::random();
            profile.name = name;
            profile.voiceIdentifier = "voice.en";
            profiles.push_back(profile);
        }
        snapshot.readerVoiceProfiles = profiles;
        // "a" is not installed, so this Default can be met only while an archive of "a" is
        // selected. "b" is installed and needs no archive.
        snapshot.preferredModelID = "a";
        snapshot.fallbackModelID = "b";
        return snapshot;
    }
    // Settings that restore without adjustment, at this limit.
    KORVELSystemSettingsSnapshot plain(std::int64_t memoryGiB) {
        // The limit can still be lowered on restore. The fixture reports 64 GiB of memory, and the
        // tests expect a saved 200 GiB to come back as 60 GiB, while 16 GiB stays 16.
        KORVELSystemSettingsSnapshot snapshot = page->systemSettingsSnapshot();
        snapshot.localMemoryGiB = memoryGiB;
        return snapshot;
    }
    // Returns void because ASSERT macros need it. A failed assertion leaves this helper but not
    // the test that called it. A folder that is expected to fail has to be inspected directly,
    // since this asserts a result.
    void inspect() {
        const WorkspaceTask task = page->inspectBackupFolder(backups);
        ASSERT_TRUE(waitFor([&] { return task.isFinished(); }));
        ASSERT_TRUE(page->inspectedRestoreBackup().has_value()) << page->restoreInspectionError().value_or("");
    }
    const KORVELModelRestoreChoice& choice(const fs::path& archive) const {
        for (const KORVELModelRestoreChoice& each : page->inspectedRestoreBackup()->inventory.models) {
            if (each.archive == archive) return each;
        }
        throw std::runtime_error("no such choice");
    }
    // Takes the two steps of a restore without the alert: preparing fixes the plan under review,
    // and confirming runs it. The kind is asserted in between, so that confirm cannot run some
    // other pending operation.
    void restore() {
        page->prepareBackupSetRestore();
        ASSERT_EQ(page->confirmationKind(), MaintenanceConfirmationKind::restoreBackupSet);
        page->confirm();
        waitUntilFinished();
    }
};

// The page in a themed window, on the Restore tab.
struct ShownPage {
    // Declared before the root, whose initialiser takes the view; members are initialised in the
    // order of declaration.
    MaintenancePage* view;
    KORVELThemedRoot root;
    explicit ShownPage(CardFixture& f) : view(new MaintenancePage(*f.page, {})), root(f.appearance, true, view) {
        f.page->selectedTab.set(MaintenanceTab::restore);
        root.resize(980, 1100);
        root.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&root));
        refresh();
    }
    // Call it after changing the page or its collaborators and before reading widgets. Pending
    // work settles first, so that the widgets are filled from the state it leaves.
    void refresh() {
        MaintenancePageFixture::settle();
        view->refresh();
    }
    BackupSetRestoreCard& card() { return *view->backupSetCard(); }
    template <class Widget = QWidget>
    Widget* find(const char* name) {
        return card().findChild<Widget*>(name);
    }
    // Counts a widget that was not built the same as a hidden one. Visibility is asked relative to
    // the card, so the result does not depend on whether the card's own parents are showing.
    bool shows(const char* name) {
        QWidget* widget = find(name);
        return widget != nullptr && widget->isVisibleTo(&card());
    }
    // The label must exist, as the found pointer is used unchecked; a test that is unsure asks
    // shows first.
    QString text(const char* name) { return find<QLabel>(name)->text(); }
    // The visible caption lines of the settings section.
    QStringList savedLines() {
        // These lines share one object name, so they are gathered together and the hidden ones
        // skipped.
        QStringList lines;
        for (QLabel* label : card().findChildren<QLabel*>("maintenance-restore-saved")) {
            if (label->isVisibleTo(&card())) lines << label->text();
        }
        return lines;
    }
    // Matches on the tooltip, which holds the archive's file name. The object name would not do:
    // it carries the model id, and two archives of "a" share it. Null when no row has that file.
    QCheckBox* row(const fs::path& archive) {
        for (QCheckBox* box : card().rowBoxes()) {
            if (box->toolTip().toStdString() == archive.filename().string()) return box;
        }
        return nullptr;
    }
};

TEST(MaintenanceBackupSetCard, TheInspectedFolderShowsItsModelsSizesAndSettings) {
    CardFixture f;
    // Less than the 4000 weight bytes of the newer "a" archive, so the capacity line has to warn.
    // The restore button is still expected to be enabled.
    f.engine->availableBytes = 1000;
    const fs::path olderA = f.modelArchive("a", "KORVEL-Model-a-1.zip", 700000000, 1500);
    const fs::path newerA = f.modelArchive("a", "KORVEL-Model-a-2.zip", 800000000, 4000);
    const fs::path b = f.modelArchive("b", "KORVEL-Model-b.zip", 700000000, 300);
    KORVELSystemSettingsSnapshot older = f.saved();
    older.localMemoryGiB = 16;
    // No catalogue model has this id, so choosing this older archive later leaves the saved
    // Fallback unavailable.
    older.fallbackModelID = "gone";
    f.settingsArchive(older, "KORVEL-System-Settings-Backup-20250101-000000.zip");
    const fs::path newest = f.settingsArchive(f.saved(), "KORVEL-System-Settings-Backup-20250102-000000.zip");

    ShownPage shown(f);
    EXPECT_EQ(shown.card().chooseButton()->text(), "Choose Backup Folder…");
    EXPECT_EQ(shown.card().chooseButton()->objectName(), "maintenance-restore-choose-folder");
    EXPECT_FALSE(shown.shows("maintenance-restore-models"));
    EXPECT_FALSE(shown.card().restoreButton()->isVisibleTo(&shown.card()));

    const WorkspaceTask task = f.page->inspectBackupFolder(f.backups);
    // Refreshes the view directly, without the settling step of ShownPage::refresh, so the card is
    // read while the inspection is still under way.
    shown.view->refresh();
    EXPECT_TRUE(shown.shows("maintenance-restore-inspecting"));
    EXPECT_FALSE(shown.view->disabledPart()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return task.isFinished(); }));
    shown.refresh();
    EXPECT_FALSE(shown.shows("maintenance-restore-inspecting"));
    EXPECT_TRUE(shown.view->disabledPart()->isEnabled());
    EXPECT_EQ(shown.card().chooseButton()->text(), "Choose Another Folder…");
    EXPECT_EQ(shown.text("maintenance-restore-folder").toStdString(), f.backups.string());

    // The newer archive of "a" and the installed "b" are chosen; "a"'s rows name their files.
    ASSERT_EQ(shown.card().rowBoxes().size(), 3u);
    EXPECT_EQ(shown.card().findChildren<QCheckBox*>("maintenance-restore-model-a").size(), 2);
    EXPECT_TRUE(shown.row(newerA)->isChecked());
    EXPECT_FALSE(shown.row(olderA)->isChecked());
    EXPECT_TRUE(shown.row(b)->isChecked());
    QStringList archiveNames;
    for (QLabel* label : shown.card().findChildren<QLabel*>("maintenance-backup-set-archive-name")) archiveNames << label->text();
    // "b" has a single archive and so no file name in its row; "a" has two rows that only their
    // file names tell apart.
    EXPECT_EQ(archiveNames, (QStringList{"KORVEL-Model-a-1.zip", "KORVEL-Model-a-2.zip"}));
    const QList<QLabel*> installed = shown.card().findChildren<QLabel*>("maintenance-backup-set-installed");
    ASSERT_EQ(installed.size(), 1);
    EXPECT_EQ(installed[0]->text(), QString("Installed %1 KORVEL will verify its files").arg(dot));

    // Only the new "a" counts towards the installation data; the short volume only warns.
    const std::uint64_t required = f.choice(newerA).expandedBytes;
    // Makes the footer check below meaningful: if both archives expanded to the same size, the
    // text could not show which one was counted.
    EXPECT_NE(required, f.choice(olderA).expandedBytes);
    EXPECT_EQ(shown.text("maintenance-restore-model-footer").toStdString(),
              std::string("2 models selected ") + dot + " Estimated installation data " + maintenanceModelSizeText(required));
    EXPECT_EQ(shown.text("maintenance-restore-capacity").toStdString(),
              maintenanceModelSizeText(1000) + " available on the model installation volume at inspection");
    auto* capacity = shown.find<QLabel>("maintenance-restore-capacity");
    EXPECT_EQ(capacity->palette().color(QPalette::WindowText), maintenanceWarningOrange(*capacity));
    // The palette tells the colour asked for, not the one painted, so the label is rendered and
    // searched for a pixel whose red exceeds its blue by more than 30. A grey of 128, 128, 128
    // fails that test and an orange of 200, 120, 0 passes it.
    const QImage drawn = capacity->grab().toImage();
    bool orangeDrawn = false;
    for (int y = 0; y < drawn.height() && !orangeDrawn; ++y) {
        for (int x = 0; x < drawn.width() && !orangeDrawn; ++x) {
            const QColor pixel = drawn.pixelColor(x, y);
            orangeDrawn = pixel.red() > pixel.blue() + 30;
        }
    }
    EXPECT_TRUE(orangeDrawn);
    EXPECT_TRUE(shown.card().restoreButton()->isEnabled());
    EXPECT_EQ(shown.card().restoreButton()->objectName(), "maintenance-restore-selected");

    // Both settings archives, newest first and chosen; its saved values with the catalogue's names.
    QComboBox* archives = shown.card().archivePicker();
    EXPECT_TRUE(archives->isVisibleTo(&shown.card()));
    ASSERT_EQ(archives->count(), 2);
    EXPECT_EQ(archives->itemText(0), "KORVEL-System-Settings-Backup-20250102-000000.zip");
    EXPECT_EQ(archives->itemText(1), "KORVEL-System-Settings-Backup-20250101-000000.zip");
    EXPECT_EQ(archives->currentIndex(), 0);
    EXPECT_EQ(f.page->selectedSettingsArchive(), newest);
    EXPECT_TRUE(shown.card().includeSettingsBox()->isChecked());
    EXPECT_EQ(shown.savedLines(), (QStringList{"Saved Local memory limit 32 GiB", QString("Saved Voice Profiles: 2 %1 Default Companion: NYLA").arg(dot),
                                               QString("Saved Default %1 Model a").arg(dot), QString("Saved Fallback %1 Model b").arg(dot)}));
    EXPECT_FALSE(shown.shows("maintenance-restore-unavailable-default"));
    EXPECT_FALSE(shown.shows("maintenance-restore-unavailable-fallback"));
    saveGrab(shown.root, "maintenance-backup-set-inspected");

    // Deselecting the saved Default's archive makes the Default unavailable; ticking the older
    // archive of "a" unticks the newer and makes it available again.
    shown.row(newerA)->click();
    shown.refresh();
    // "a" is neither installed nor selected now, so nothing would provide the saved Default.
    EXPECT_TRUE(shown.shows("maintenance-restore-unavailable-default"));
    // The one model left is "b", which is installed already and adds nothing to the installation
    // data, hence a size of zero.
    EXPECT_EQ(shown.text("maintenance-restore-model-footer").toStdString(),
              std::string("1 models selected ") + dot + " Estimated installation data " + maintenanceModelSizeText(0));
    shown.row(olderA)->click();
    shown.refresh();
    EXPECT_TRUE(shown.row(olderA)->isChecked());
    EXPECT_FALSE(shown.row(newerA)->isChecked());
    EXPECT_FALSE(shown.shows("maintenance-restore-unavailable-default"));
    shown.card().selectAllButton()->click();
    shown.refresh();
    // Selecting all takes one archive per model, the newest: two out of three rows.
    EXPECT_EQ(f.page->selectedRestoreArchives(), (std::set<fs::path>{newerA, b}));
    shown.card().deselectAllButton()->click();
    shown.refresh();
    EXPECT_TRUE(f.page->selectedRestoreArchives().empty());
    EXPECT_FALSE(shown.card().deselectAllButton()->isEnabled());
    EXPECT_TRUE(shown.shows("maintenance-restore-unavailable-default"));
    // Brings the archive of "a" back, so that the Default is available again and the next checks
    // concern the Fallback alone.
    shown.card().selectAllButton()->click();

    // The older archive saves a Fallback that is missing; an ineligible one is unavailable too.
    archives->setCurrentIndex(1);
    // Qt sends activated for a user's choice and not for setCurrentIndex, so the signal is sent by
    // hand to reach the card's handler.
    emit archives->activated(1);
    shown.refresh();
    EXPECT_NE(f.page->selectedSettingsArchive(), newest);
    EXPECT_TRUE(shown.shows("maintenance-restore-unavailable-fallback"));
    EXPECT_EQ(shown.savedLines().first(), "Saved Local memory limit 16 GiB");
    emit archives->activated(0);
    // "b" stays installed and in the catalogue; losing the acknowledgement is enough to make it
    // ineligible as Fallback.
    f.library->acknowledged.erase("b");
    shown.refresh();
    EXPECT_TRUE(shown.shows("maintenance-restore-unavailable-fallback"));
    QComboBox* fallback = shown.card().fallbackPicker();
    EXPECT_EQ(fallback->itemText(fallback->currentIndex()), "Use Automatic fallback");
    // The entry with the data value true is the one that keeps the current Fallback, so it is
    // found by its data and not by its position or text.
    emit fallback->activated(fallback->findData(true));
    EXPECT_TRUE(f.page->keepCurrentRestoreFallback());

    // A plan that cannot be made (a Voice Chat is open) blocks the restore while settings are in.
    f.companion->callOpen = true;
    shown.refresh();
    EXPECT_TRUE(shown.shows("maintenance-restore-settings-error"));
    EXPECT_EQ(shown.text("maintenance-restore-settings-error-text").toStdString(),
              KORVELBackupError::invalidManifest(endVoiceChatBeforeRestoreText).description());
    EXPECT_FALSE(shown.card().restoreButton()->isEnabled());
    // Without the settings no settings plan is needed, so the selected models can be restored
    // although the call is still open.
    shown.card().includeSettingsBox()->click();
    shown.refresh();
    EXPECT_FALSE(shown.shows("maintenance-restore-settings-error"));
    EXPECT_TRUE(shown.card().restoreButton()->isEnabled());
}

TEST(MaintenanceBackupSetCard, ABrokenSettingsArchiveIsAnIssueAndAnEmptyFolderSaysSo) {
    CardFixture f;
    f.modelArchive("a", "KORVEL-Model-a.zip", 700000000, 100);
    // The archive is of the settings kind, but its snapshot has no values. The inspection has to
    // report that under the file's name and still succeed for the model beside it.
    writeFile(f.backups / "KORVEL-System-Settings-Backup-1.zip", R"({"kind":"settings","snapshot":{}})");
    ShownPage shown(f);
    f.inspect();
    shown.refresh();
    const InspectedRestoreBackup& inspected = *f.page->inspectedRestoreBackup();
    ASSERT_EQ(inspected.settingsIssues.size(), 1u);
    EXPECT_TRUE(inspected.settingsIssues[0].starts_with("KORVEL-System-Settings-Backup-1.zip: ")) << inspected.settingsIssues[0];
    EXPECT_FALSE(f.page->selectedSettingsArchive().has_value());
    EXPECT_FALSE(f.page->includesRestoredSettings());
    EXPECT_FALSE(shown.shows("maintenance-restore-settings"));
    QStringList issues;
    for (QLabel* label : shown.card().findChildren<QLabel*>("maintenance-restore-issue-text")) issues << label->text();
    EXPECT_EQ(issues, QStringList{QString::fromStdString(inspected.settingsIssues[0])});
    // The model archive is still selected, which is enough to restore.
    EXPECT_TRUE(shown.card().restoreButton()->isEnabled());

    // Nothing usable: the issues and the text, no button.
    fs::remove(f.backups / "KORVEL-Model-a.zip");
    CuratedModel unknown = f.models["a"];
    // A copy of "a" under an id that the catalogue does not have, so the archive is well formed
    // but cannot be offered.
    unknown.id = "unknown";
    writeFakeModelBackup(f.backups / "KORVEL-Model-unknown.zip", fakeModelManifest(unknown, modelFiles("unknown", 10)), modelFiles("unknown", 10));
    f.inspect();
    shown.refresh();
    EXPECT_FALSE(f.page->inspectedRestoreBackup()->inventory.issues.empty());
    // One more than the inventory's issues, because the broken settings archive is still in the
    // folder: one model issue gives two labels.
    EXPECT_EQ(shown.card().findChildren<QLabel*>("maintenance-restore-issue-text").size(),
              static_cast<int>(f.page->inspectedRestoreBackup()->inventory.issues.size() + 1));
    EXPECT_TRUE(shown.shows("maintenance-restore-nothing-found"));
    EXPECT_EQ(shown.text("maintenance-restore-nothing-found"), "No supported model or System Settings backup was found in this folder.");
    EXPECT_FALSE(shown.card().restoreButton()->isVisibleTo(&shown.card()));

    // A folder that cannot be read: its error in orange under the button.
    const WorkspaceTask missing = f.page->inspectBackupFolder(f.backups / "gone");
    // Waits on the task itself, as the fixture's inspect would assert that there is a result.
    ASSERT_TRUE(waitFor([&] { return missing.isFinished(); }));
    shown.refresh();
    EXPECT_TRUE(shown.shows("maintenance-restore-inspection-error"));
    EXPECT_EQ(shown.text("maintenance-restore-inspection-error-text").toStdString(), f.page->restoreInspectionError().value_or("?"));
    // The first wording is back, so the failed inspection also dropped the earlier folder's
    // result.
    EXPECT_EQ(shown.card().chooseButton()->text(), "Choose Backup Folder…");
}

TEST(MaintenanceBackupSetCard, TheKeyboardChoosesArchivesAndAsksForConfirmation) {
    // Declared before the fixture, so it is destroyed after the page that holds a reference to it.
    AlertPresenter presenter;
    CardFixture f(&presenter);
    const fs::path olderA = f.modelArchive("a", "KORVEL-Model-a-1.zip", 700000000, 100);
    const fs::path newerA = f.modelArchive("a", "KORVEL-Model-a-2.zip", 800000000, 200);
    // Above what the 64 GiB machine can restore, so the plan carries a warning that the
    // confirmation has to quote.
    KORVELSystemSettingsSnapshot settings = f.plain(200);
    // "c" is in the catalogue but neither installed nor backed up here, which makes the card offer
    // the choice of Default.
    settings.preferredModelID = "c";
    f.settingsArchive(settings, "KORVEL-System-Settings-Backup-1.zip");
    ShownPage shown(f);
    // Replaces the answer that the base fixture gave the folder chooser, which was its output
    // folder.
    f.answerFolder(f.backups);
    shown.card().chooseButton()->setFocus();
    QTest::keyClick(shown.card().chooseButton(), Qt::Key_Space);
    // Both conditions are needed: not inspecting is also true before the inspection has begun.
    ASSERT_TRUE(waitFor([&] { return !f.page->inspectingRestoreBackup() && f.page->inspectedRestoreBackup().has_value(); }));
    EXPECT_EQ(f.folderTitles, QStringList{"Choose KORVEL Backup Folder"});
    shown.refresh();

    // Tab reaches the rows; Space ticks the older archive in place of the newer.
    QCheckBox* older = shown.row(olderA);
    older->setFocus();
    QTest::keyClick(older, Qt::Key_Space);
    shown.refresh();
    EXPECT_EQ(f.page->selectedRestoreArchives(), std::set<fs::path>{olderA});
    EXPECT_TRUE(shown.card().defaultPicker()->isVisibleTo(&shown.card()));
    emit shown.card().defaultPicker()->activated(shown.card().defaultPicker()->findData(true));
    EXPECT_TRUE(f.page->keepCurrentRestoreDefault());

    std::optional<KORVELAlert> asked;
    presenter.setScript([&](const KORVELAlert& alert, QMessageBox& box) {
        asked = alert;
        box.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
        saveGrab(box, "maintenance-backup-set-confirm");
        // The response is an index into the alert's buttons, so 1 is "Cancel". The script shows
        // the box itself in order to grab it.
        return KORVELAlertResponse{1, false};
    });
    QPushButton* restore = shown.card().restoreButton();
    ASSERT_TRUE(restore->isEnabled());
    restore->setFocus();
    QTest::keyClick(restore, Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return asked.has_value(); }, 5000));
    EXPECT_EQ(asked->messageText, "Restore the selected backup items?");
    EXPECT_EQ(asked->buttons, (std::vector<std::string>{"Restore with These Choices", "Cancel"}));
    // The saved 200 GiB appears as the 60 GiB that would be applied, so the user confirms the
    // adjusted value and reads the reason after it.
    const std::string expected = std::string("Models to verify and restore: Model a\n\nSystem Settings ") + dot +
                                 " Local memory limit 60 GiB\n\n" + f.page->pendingBackupSetRestore()->settingsPlan->warnings.front();
    EXPECT_TRUE(asked->informativeText.starts_with(expected)) << asked->informativeText;
    EXPECT_TRUE(asked->informativeText.ends_with("\n\nKeep the current Default if eligible.")) << asked->informativeText;
    // Cancelled: nothing ran, the choices stay.
    EXPECT_FALSE(f.coordinator.outcome().has_value());
    EXPECT_TRUE(f.page->pendingBackupSetRestore().has_value());
    EXPECT_TRUE(f.page->inspectedRestoreBackup().has_value());
}

TEST(MaintenanceBackupSetCard, TheRestoreNamesWhatCameBackAndClearsTheCard) {
    struct Case {
        const char* name;
        bool models;
        bool settings;
        std::int64_t memoryGiB;
        std::string notice;
    };
    // In the first case "a" and "c" are new and "b" is installed, which gives 2 restored and 1
    // verified. In the second the 200 GiB limit is lowered to 60, and the notice names both
    // numbers.
    const std::vector<Case> cases{
        {"two new, one installed, settings", true, true, 16,
         std::string("2 models restored ") + dot + " 1 existing models verified. System Settings restored " + dot + " Local memory limit 16 GiB."},
        {"settings only", false, true, 200,
         std::string("System Settings restored ") + dot +
             " Local memory limit 60 GiB. This computer supports restoring 60 GiB of the saved 200 GiB Local memory limit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since a restore changes the installed set and the settings.
        CardFixture f;
        if (c.models) {
            f.modelArchive("a", "KORVEL-Model-a.zip", 700000000, 100);
            f.modelArchive("b", "KORVEL-Model-b.zip", 700000000, 300);
            f.modelArchive("c", "KORVEL-Model-c.zip", 700000000, 200);
        }
        if (c.settings) f.settingsArchive(f.plain(c.memoryGiB), "KORVEL-System-Settings-Backup-1.zip");
        ShownPage shown(f);
        f.inspect();
        f.restore();
        EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
        EXPECT_EQ(f.coordinator.notice(), c.notice);
        if (c.models) {
            EXPECT_TRUE(f.library->installed.contains("a") && f.library->installed.contains("c"));
        }
        shown.refresh();
        // Success clears the inspected folder, so the card is back at its first wording; after a
        // failure the inspection is kept.
        EXPECT_EQ(shown.card().chooseButton()->text(), "Choose Backup Folder…");
        EXPECT_FALSE(shown.shows("maintenance-restore-models"));
    }
}

TEST(MaintenanceBackupSetCard, ChangesAfterReviewRefuseBeforeAnyModelIsRestored) {
    const std::string changed = KORVELBackupError::invalidManifest("The backup or model roles changed after review. Inspect the folder again.").description();
    {
        SCOPED_TRACE("a loose settings archive rewritten");
        CardFixture f;
        f.modelArchive("a", "KORVEL-Model-a.zip", 700000000, 100);
        f.settingsArchive(f.plain(16), "KORVEL-System-Settings-Backup-1.zip");
        f.inspect();
        f.page->prepareBackupSetRestore();
        // Same path and name but a 24 GiB limit in place of the reviewed 16, so the change can be
        // noticed only from what the archive holds.
        f.settingsArchive(f.plain(24), "KORVEL-System-Settings-Backup-1.zip");
        f.page->confirm();
        f.waitUntilFinished();
        EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
        EXPECT_EQ(f.coordinator.notice(), changed);
        // The order matters here: the check for changes has to come before the first model, or a
        // refused restore would leave "a" behind.
        EXPECT_FALSE(f.library->installed.contains("a"));
        EXPECT_TRUE(f.page->inspectedRestoreBackup().has_value());
    }
    {
        SCOPED_TRACE("the saved Default installed meanwhile");
        CardFixture f;
        f.modelArchive("a", "KORVEL-Model-a.zip", 700000000, 100);
        KORVELSystemSettingsSnapshot settings = f.plain(16);
        settings.preferredModelID = "c";
        f.settingsArchive(settings, "KORVEL-System-Settings-Backup-1.zip");
        f.inspect();
        f.page->prepareBackupSetRestore();
        // The reviewed plan counts "c" as missing. Installing it afterwards makes that plan out of
        // date, although no file in the backup folder changed.
        ASSERT_TRUE(f.page->pendingBackupSetRestore()->settingsPlan->missingDefault);
        f.library->installed.insert("c");
        f.library->changes().notifyChanged();
        f.page->confirm();
        f.waitUntilFinished();
        EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
        EXPECT_EQ(f.coordinator.notice(), changed);
        EXPECT_FALSE(f.library->installed.contains("a"));
    }
}

TEST(MaintenanceBackupSetCard, ASettingsFailureAfterTwoModelsKeepsThemAndSaysBoth) {
    CardFixture f;
    f.modelArchive("a", "KORVEL-Model-a.zip", 700000000, 100);
    f.modelArchive("c", "KORVEL-Model-c.zip", 700000000, 200);
    f.settingsArchive(f.plain(16), "KORVEL-System-Settings-Backup-1.zip");
    const KORVELBackupError applyError = KORVELBackupError::commandFailed("The preferences could not be written.");
    // Makes the library fail when the preferences are applied, a step that comes after the models,
    // so both have already been restored by then.
    f.library->restorePreferencesError = std::make_exception_ptr(applyError);
    f.inspect();
    f.restore();
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    // Both models are new, hence 2 restored and 0 verified. The counts come before the cause, so
    // the user learns that the models were kept.
    EXPECT_EQ(f.coordinator.notice(), std::string("KORVEL could not create or read the ZIP archive: 2 models restored ") + dot +
                                          " 0 existing models verified. System Settings restore failed. " + applyError.description());
    EXPECT_TRUE(f.library->installed.contains("a") && f.library->installed.contains("c"));
    // Looks at the disk too, since the installed set alone would not show that the files stayed.
    EXPECT_TRUE(fs::exists(f.storage / "Models" / "a"));
    EXPECT_TRUE(f.page->inspectedRestoreBackup().has_value());
}

}  // namespace
