/*
 * Exercises the maintenance settings page with simulated clicks and key presses, and compares what
 * its widgets show with what the page model holds. Most tests build a host that shows the page
 * over the fixture's model, change something on one side, call settle, and then read the other
 * side. Dialogs do not wait for a person: scripts set on the choosers and the presenter answer
 * them, and started actions show up as names in a call log. The remaining tests cover the settings
 * frame, the model labels, the way into the page from the settings window, and the size estimate
 * under the installed model lists.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "Application/Maintenance/MaintenanceRestoreChoices.h"
#include "Maintenance/MaintenancePageFixture.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Maintenance/MaintenanceModelLabel.h"
#include "Views/Maintenance/MaintenanceModelSelection.h"
#include "Views/Maintenance/MaintenancePage.h"
#include "Views/Maintenance/MaintenanceStatusArea.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/FileChooser.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Shell/FileChooser.h"
#include "Views/Shell/SettingsAndSetupWindows.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The page over the fixture's model, alone in a 980 × 700 themed root.
struct PageHost : MaintenancePageFixture {
    // The preferences live in the fixture's own folder, so the look of the page does not depend on
    // the settings of whoever runs the test. Declared before the root, which refers to it and so
    // has to go first.
    KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "appearance.json")};
    // Borrowed: this struct creates the page, hands it to the root and never deletes it itself.
    MaintenancePage* view = nullptr;
    std::unique_ptr<KORVELThemedRoot> root;
    std::vector<std::filesystem::path> revealed;

    PageHost() {
        view = new MaintenancePage(*page, [this](const std::filesystem::path& path) { revealed.push_back(path); });
        root = std::make_unique<KORVELThemedRoot>(appearance, true, view);
        root->resize(980, 700);
        root->show();
        // ASSERT_TRUE cannot be used in a constructor because it returns from the function. A
        // window that never appears is therefore recorded as a failure and the test body still
        // runs.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        settle();
    }
    ~PageHost() {
        // The window goes here, before the base fixture is torn down, because the page refers to
        // the fixture's model. The settle after it runs while that model is still alive.
        root.reset();
        settle();
    }
    template <class T = QWidget>
    T* find(const char* name) const {
        return view->findChild<T*>(name);
    }
    // Finds a button by its exact text, among those the page would show. A button on a tab that is
    // not selected gives nullptr, so callers select the tab first.
    QAbstractButton* button(const QString& text) const {
        for (QAbstractButton* each : view->findChildren<QAbstractButton*>()) {
            if (each->text() == text && each->isVisibleTo(view)) return each;
        }
        return nullptr;
    }
    // Every text the visible cards of the tab show, in the order they were laid out.
    std::vector<std::string> texts(int tab) const {
        std::vector<std::string> found;
        // findChildren lists a widget before its own children and siblings in child order, which
        // is what lets the result be compared as a reading order.
        for (QWidget* widget : view->tabContent(tab)->findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(view)) continue;
            // Empty labels are skipped, but a button is listed even without text, so an unnamed
            // button would show up as an empty string and break the comparison.
            if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && !label->text().isEmpty()) {
                found.push_back(label->text().toStdString());
            } else if (auto* control = qobject_cast<QAbstractButton*>(widget)) {
                found.push_back(control->text().toStdString());
            }
        }
        return found;
    }
    // Every control of the cards, visible or not.
    std::vector<QAbstractButton*> cardControls() const {
        // Hidden tabs are included on purpose: a disabled page has to disable the controls of all
        // three tabs, not just those of the one in front.
        std::vector<QAbstractButton*> controls;
        for (int tab = 0; tab < 3; ++tab) {
            for (QAbstractButton* each : view->tabContent(tab)->findChildren<QAbstractButton*>()) controls.push_back(each);
        }
        return controls;
    }
    void select(MaintenanceTab tab) {
        // Goes through the picker instead of setting the model, so the picker's wiring is tested
        // too. The enum's numeric value serves as the button index, so both must keep the same
        // order.
        QTest::mouseClick(view->tabPicker()->button(static_cast<int>(tab)), Qt::LeftButton);
        settle();
    }
};

}  // namespace

TEST(MaintenancePage, EachTabShowsItsCardsInOrderAndSwitchingKeepsEveryToggle) {
    PageHost f;
    // Indexed by the tab's numeric value: backup, restore, reset. The texts are those of a fresh
    // fixture, with no installed model, no saved connection and no content, which is why the empty
    // notes and a scope of three zeros appear.
    const std::vector<std::vector<std::string>> expected{
        {"Local Data", "Create a portable, verified archive of the selected local content.", "Notebooks", "History", "Archive",
         "Back Up Local Data…", "System Settings and Models", "Include System Settings",
         "System Settings includes Local memory, Reader, Voice Profiles and Companion configurations. Back up Client connections separately.",
         "No managed models are installed.", "Back Up Selected…", "Client Connections", "No saved Client connections.",
         "Back Up Client Connections…"},
        {"Backup Set", "Choose Backup Folder…", "Client Connections", "Restore Client Connections…", "Local Data",
         "Restore notebooks, Sessions, Archive content, and managed attachments from a KORVEL data backup.",
         "KORVEL validates the complete archive before importing any content.", "Restore Local Data…", "System Settings",
         "Restore KORVEL preferences, including Local memory, Reader, Voice Profiles and Companion configurations saved in the archive.",
         "The archive schema, inventory, hashes, and every supported setting are validated before any setting is applied.",
         "Restore System Settings…", "Installed Model", "Restore one KORVEL-managed model from a verified model backup.",
         "The backup must match the exact model ID, repository, and immutable revision in the controlled catalogue.", "Restore Installed Model…"},
        {"Factory Reset", "Restore KORVEL preferences to their defaults and remove all KORVEL-managed model installations.",
         "Factory Reset keeps Client connections and API keys, along with Notebooks, Sessions, History, Archive and attachments.",
         "Back up System Settings before reset", "No managed models are installed.", "Reset to Factory Settings…", "Clear Local Session Data",
         "Permanently clear only the selected local content. Installed models and System Settings remain unchanged.", "Notebooks", "History",
         "Archive", "Export selected data to a verified ZIP before clearing", "Selected scope: 0 Notebooks \u00b7 0 History Sessions \u00b7 0 Archived Sessions", "Clear Selected Local Data…"},
    };
    EXPECT_EQ(f.find<QLabel>("settings-page-title")->text(), "Maintenance");
    EXPECT_EQ(f.find<QLabel>("settings-page-subtitle")->text(), "Protect, restore, or reset KORVEL data and managed resources.");
    EXPECT_EQ(f.view->tabPicker()->accessibleName(), "Section");
    EXPECT_EQ(f.view->tabPicker()->objectName(), "maintenance-settings-tabs");
    ASSERT_NE(f.find<QCheckBox>("maintenance-backup-include-settings"), nullptr);
    ASSERT_NE(f.find<QPushButton>("maintenance-backup-client-connections"), nullptr);
    ASSERT_NE(f.find<QPushButton>("maintenance-restore-client-connections"), nullptr);
    const char* pictures[] = {"maintenance-page-backup", "maintenance-page-restore", "maintenance-page-reset"};
    for (const MaintenanceTab tab : allMaintenanceTabs) {
        const int index = static_cast<int>(tab);
        SCOPED_TRACE(index);
        f.select(tab);
        EXPECT_EQ(f.page->selectedTab(), tab);
        EXPECT_EQ(f.view->tabPicker()->selectedIndex(), index);
        // Checks all three contents each time, so a tab that stays visible behind the selected one
        // is caught as well.
        for (int other = 0; other < 3; ++other) EXPECT_EQ(f.view->tabContent(other)->isVisible(), other == index);
        EXPECT_EQ(f.texts(index), expected[static_cast<std::size_t>(index)]);
        saveGrab(*f.root, pictures[index]);
    }

    // Toggles set on one tab are there after a round trip, in the model and the boxes.
    f.select(MaintenanceTab::backup);
    // These boxes start checked, so one click turns each off and the checks below expect false.
    f.find<QCheckBox>("maintenance-backup-include-settings")->click();
    // Box 1 is History, between Notebooks and Archive. Starting from all three on, the click
    // leaves {true, false, true}.
    f.find<DataScopeControls>("maintenance-backup-scope")->box(1)->click();
    f.select(MaintenanceTab::reset);
    f.find<QCheckBox>("maintenance-clear-export-first")->click();
    f.find<QCheckBox>("maintenance-reset-backup-settings")->click();
    // Passing through the third tab hides both edited tabs before the backup tab is shown again
    // and read.
    f.select(MaintenanceTab::restore);
    f.select(MaintenanceTab::backup);
    EXPECT_FALSE(f.page->backUpSettingsWithModels());
    EXPECT_EQ(f.page->dataBackupSelection(), (KORVELBackupSelection{true, false, true}));
    EXPECT_FALSE(f.find<QCheckBox>("maintenance-backup-include-settings")->isChecked());
    EXPECT_FALSE(f.find<DataScopeControls>("maintenance-backup-scope")->box(1)->isChecked());
    EXPECT_FALSE(f.page->exportBeforeClear());
    EXPECT_FALSE(f.page->backUpSystemSettingsBeforeReset());
    EXPECT_FALSE(f.find<QCheckBox>("maintenance-clear-export-first")->isChecked());
}

TEST(MaintenancePage, ButtonsFollowTheirEnableRulesAndCallTheirActions) {
    PageHost f;
    // These pointers are kept across the changes below, so the test also relies on the page
    // updating its buttons in place and not building new ones.
    QAbstractButton* local = f.button("Back Up Local Data…");
    QAbstractButton* selected = f.button("Back Up Selected…");
    QAbstractButton* connections = f.button("Back Up Client Connections…");
    ASSERT_TRUE(local && selected && connections);
    auto* scope = f.find<DataScopeControls>("maintenance-backup-scope");
    // All three boxes start on, so clicking each of them once empties the scope. Putting back
    // Archive alone is then enough to enable the button.
    for (int box = 0; box < 3; ++box) scope->box(box)->click();
    f.settle();
    EXPECT_FALSE(local->isEnabled());
    scope->box(2)->click();
    f.settle();
    EXPECT_TRUE(local->isEnabled());
    // The button asks for a folder; a cancel starts nothing.
    QStringList titles;
    f.folderChooser.setScript([&](QFileDialog& dialog) -> std::optional<std::filesystem::path> {
        titles << dialog.windowTitle();
        return std::nullopt;
    });
    local->click();
    // Comparing the whole list shows that one click opened exactly one dialog. Nothing settles in
    // between, so the chooser has to run inside the click.
    EXPECT_EQ(titles, QStringList{"Choose Folder for Data Backup"});
    EXPECT_FALSE(f.coordinator.isRunning());

    // Nothing installed: only System Settings allows the set.
    EXPECT_TRUE(selected->isEnabled());
    // The set needs System Settings or at least one model that is not excluded. Traced below:
    // settings on with no model enables it, settings off disables it, installing model-a enables
    // it, and excluding model-a disables it again.
    f.find<QCheckBox>("maintenance-backup-include-settings")->click();
    f.settle();
    EXPECT_FALSE(selected->isEnabled());
    f.install({"model-a"});
    f.settle();
    EXPECT_TRUE(selected->isEnabled());
    // Set on the model and not through a row, to show that the button follows the exclusions
    // whoever changes them.
    f.page->excludedBackupModelIDs.set({"model-a"});
    f.settle();
    EXPECT_FALSE(selected->isEnabled());

    // Client connections: the note and a disabled backup until one is saved; restore always.
    EXPECT_TRUE(f.find<QLabel>("maintenance-no-client-connections")->isVisible());
    EXPECT_FALSE(connections->isEnabled());
    f.connections->add("Office server");
    f.settle();
    EXPECT_FALSE(f.find<QLabel>("maintenance-no-client-connections")->isVisible());
    EXPECT_TRUE(connections->isEnabled());

    f.select(MaintenanceTab::restore);
    // Empties the log so that the check after the loop speaks for the restore buttons alone.
    f.calls.clear();
    QStringList fileTitles;
    f.page->fileChooser().setScript([&](QFileDialog& dialog) {
        fileTitles << dialog.windowTitle();
        // A default outcome names no file. The checks after the loop show that it ends the
        // request: no action is logged and no operation runs.
        return FileChooser::Outcome{};
    });
    for (const char* name : {"Restore Client Connections…", "Restore Local Data…", "Restore System Settings…", "Restore Installed Model…"}) {
        // Stops the test here if the button is not found, because the next two lines dereference
        // the pointer.
        ASSERT_NE(f.button(name), nullptr) << name;
        EXPECT_TRUE(f.button(name)->isEnabled()) << name;
        f.button(name)->click();
    }
    EXPECT_TRUE(f.calls.empty());
    // One title for each click, in click order, so a button wired to the wrong chooser shows up as
    // a wrong or misplaced title.
    EXPECT_EQ(fileTitles, (QStringList{"Choose Client Connections Backup", "Choose KORVEL Data Backup", "Choose KORVEL System Settings Backup",
                                       "Choose KORVEL Model Backup"}));
    EXPECT_FALSE(f.coordinator.isRunning());
    // The inspection line and the issue, the issue as plain text.
    f.page->clientArchiveInspectionIssue.set("This file is not a supported <b>Client Connections</b> backup, or it is damaged.");
    f.settle();
    auto* issue = f.find<QLabel>("maintenance-client-archive-issue-text");
    ASSERT_TRUE(issue->isVisible());
    // QLabel::text() returns the string as it was set in either format, so comparing the text
    // would not notice rendered markup. The format has to be checked by itself.
    EXPECT_EQ(issue->textFormat(), Qt::PlainText);
    EXPECT_EQ(issue->text(), "This file is not a supported <b>Client Connections</b> backup, or it is damaged.");

    f.select(MaintenanceTab::reset);
    f.calls.clear();
    QAbstractButton* clear = f.button("Clear Selected Local Data…");
    auto* clearScope = f.find<DataScopeControls>("maintenance-clear-scope-controls");
    // Same rule as for the backup scope: three clicks leave nothing selected and disable the
    // button, and Notebooks alone enables it again.
    for (int box = 0; box < 3; ++box) clearScope->box(box)->click();
    f.settle();
    EXPECT_FALSE(clear->isEnabled());
    clearScope->box(0)->click();
    f.settle();
    EXPECT_TRUE(clear->isEnabled());
    clear->click();
    f.button("Reset to Factory Settings…")->click();
    // The two clicks leave nothing but their names, in click order. The opened preparation steps
    // are covered by tests of their own.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"prepareClearLocalData", "prepareFactoryReset"}));
}

TEST(MaintenancePage, AnActiveLocalResponseDisablesTheCardsButNotTheStatusArea) {
    PageHost f;
    // An operation that has already finished leaves its result in the status area. That gives the
    // test something to dismiss while the cards are disabled.
    ASSERT_TRUE(f.coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", Date{50}));
    f.coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
    f.startLocalRequest();
    f.settle();
    auto* warning = f.find("maintenance-warning");
    ASSERT_TRUE(warning->isVisible());
    EXPECT_EQ(f.find<QLabel>("maintenance-warning-text")->text(), "Stop all active Local responses before starting a maintenance operation.");
    EXPECT_FALSE(f.view->disabledPart()->isEnabled());
    // isEnabled is false as soon as an ancestor is disabled, so this covers the controls of every
    // tab, including the hidden ones.
    for (QAbstractButton* control : f.cardControls()) EXPECT_FALSE(control->isEnabled()) << control->text().toStdString();
    EXPECT_FALSE(f.view->tabPicker()->isEnabled());
    ASSERT_TRUE(f.view->statusArea()->isVisible());
    // The button has to stay outside the disabled part. Inside it, the result of the last
    // operation could not be dismissed while a response is running.
    auto* dismiss = f.view->statusArea()->findChild<QPushButton*>("dismiss-maintenance-status");
    ASSERT_NE(dismiss, nullptr);
    EXPECT_TRUE(dismiss->isEnabled());
    // Scrolls the warning into view so that the saved picture shows it.
    f.view->findChild<QScrollArea*>("maintenance-settings-scroll")->ensureWidgetVisible(warning);
    f.settle();
    saveGrab(*f.root, "maintenance-page-disabled");
    dismiss->click();
    f.settle();
    EXPECT_FALSE(f.view->statusArea()->isVisible());

    // A running operation disables the page without the warning; its end enables it again.
    f.endLocalRequests();
    // The local requests ended first, so the page is now disabled by the running operation alone
    // and the warning has no reason to show.
    ASSERT_TRUE(f.coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", Date{60}));
    f.settle();
    EXPECT_FALSE(warning->isVisible());
    EXPECT_FALSE(f.view->disabledPart()->isEnabled());
    EXPECT_TRUE(f.view->statusArea()->isEnabled());
    f.coordinator.finish(KORVELMaintenanceCoordinator::Outcome::completed);
    f.settle();
    EXPECT_TRUE(f.view->disabledPart()->isEnabled());
    // Inspecting a client archive is a third reason to disable the page. Like a running operation,
    // it does so without the warning.
    f.page->inspectingClientArchive.set(true);
    f.settle();
    EXPECT_FALSE(f.view->disabledPart()->isEnabled());
    EXPECT_FALSE(warning->isVisible());
}

TEST(MaintenancePage, TheConfirmationShowsWithCancelAsDefaultAndEscapeRunsNothing) {
    PageHost f;
    // The real presenter, so Return and Escape go to the box itself.
    AlertPresenter presenter;
    // A second page model on the fixture's coordinator and chooser, differing in its presenter. It
    // is declared before the root, so the window is destroyed first and never outlives the model
    // it shows.
    MaintenancePageModel page(*f.model, f.coordinator, f.folderChooser, presenter, nullptr, f.recordingActions());
    auto* view = new MaintenancePage(page, {});
    KORVELThemedRoot root(f.appearance, true, view);
    // One key for each round. Return presses the default button and Escape the escape button, and
    // both have to be Cancel.
    std::vector<Qt::Key> keys{Qt::Key_Return, Qt::Key_Escape};
    std::size_t presented = 0;
    // The script shows the box itself and presses a key on it. The response is then read from the
    // button the box reports as clicked, so the box's own key handling decides the answer.
    presenter.setScript([&](const KORVELAlert& alert, QMessageBox& box) {
        box.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
        EXPECT_EQ(alert.messageText, "Clear the selected local data?");
        EXPECT_EQ(box.text(), "Clear the selected local data?");
        EXPECT_EQ(box.defaultButton()->text(), "Cancel");
        EXPECT_EQ(box.escapeButton()->text(), "Cancel");
        if (presented == 0) saveGrab(box, "maintenance-confirm-clear");
        // The counter picks the key and also tells the loop below that the dialog came: round 0
        // sends Return and leaves 1, round 1 sends Escape and leaves 2.
        QTest::keyClick(&box, keys[presented++]);
        return KORVELAlertResponse{AlertPresenter::buttonIndex(box, box.clickedButton()), false};
    });
    for (std::size_t round = 0; round < keys.size(); ++round) {
        page.confirmationKind.set(MaintenanceConfirmationKind::clearData);
        // The dialog may come after the property is set, so this waits in steps of 10 ms, at most
        // 20 times, and stops once the counter has moved past the round.
        for (int i = 0; i < 20 && presented == round; ++i) QTest::qWait(10);
        EXPECT_EQ(presented, round + 1);
        // Answering has to empty the kind. The second round sets the same kind again and still
        // expects a new dialog.
        EXPECT_FALSE(page.confirmationKind());
    }
    EXPECT_TRUE(f.calls.empty());
}

TEST(MaintenancePage, TheKeyboardReachesTheTabsAndTheToggles) {
    PageHost f;
    f.root->activateWindow();
    // Without an active window QApplication::focusWidget() can be null, and the loop below sends
    // its keys to that widget.
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.root.get()));
    QAbstractButton* reset = f.view->tabPicker()->button(2);
    reset->setFocus(Qt::TabFocusReason);
    // Space presses a focused button in Qt, so the tab changes without any mouse event.
    QTest::keyClick(reset, Qt::Key_Space);
    f.settle();
    EXPECT_EQ(f.page->selectedTab(), MaintenanceTab::reset);
    // Tab walks from the picker into the cards: the first control there is the check box.
    auto* box = f.find<QCheckBox>("maintenance-reset-backup-settings");
    // Stops as soon as the box has focus. The limit of six presses keeps a broken focus chain from
    // looping forever, and the assertion after it reports that case.
    for (int i = 0; i < 6 && QApplication::focusWidget() != box; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), box);
    QTest::keyClick(box, Qt::Key_Space);
    f.settle();
    EXPECT_FALSE(f.page->backUpSystemSettingsBeforeReset());
    // Toggling must not move the focus. The second Space goes to the same box and restores the
    // starting value.
    EXPECT_TRUE(box->hasFocus());
    QTest::keyClick(box, Qt::Key_Space);
    f.settle();
    EXPECT_TRUE(f.page->backUpSystemSettingsBeforeReset());
}

TEST(SettingsPageFrame, KeepsTheContentAtMost920WideAndDropsAnEmptySubtitle) {
    PageHost f;
    f.root->resize(1600, 700);
    f.settle();
    QWidget* column = f.view->frame()->column();
    // 1600 leaves far more room than 920, so the width comes from the cap and not from the window.
    EXPECT_EQ(column->width(), 920);
    // The column keeps its left margin of 36 and is not centred, which would put it near (1600 -
    // 920) / 2 = 340.
    EXPECT_EQ(column->mapTo(f.view->frame(), QPoint(0, 0)).x(), 36);

    SettingsPageFrame bare("Maintenance", "", new QLabel("Content"));
    bare.resize(600, 300);
    bare.show();
    f.settle();
    // Looks for the absence of the label, not for a hidden one: an empty subtitle creates no
    // widget at all.
    EXPECT_EQ(bare.findChild<QLabel*>("settings-page-subtitle"), nullptr);
    // Below the cap the column follows the window. A margin of 36 on both sides leaves 600 - 72 =
    // 528, the widest value that is less than 529.
    EXPECT_LT(bare.column()->width(), 600 - 71);
}

TEST(MaintenanceModelLabel, ShowsNameAndSizeAndABackupSetRowItsNotes) {
    MaintenancePageFixture f;
    MaintenanceModelLabel zero("Model A", 0);
    EXPECT_EQ(zero.sizeLabel()->text(), "Zero KB");
    // UINT64_MAX would be about 18.4 EB. The label shows the largest signed value instead,
    // 9,223,372,036,854,775,807 bytes, which is 9.22 EB in decimal units. The tags in the name
    // check that it is not taken as markup.
    MaintenanceModelLabel huge("<b>Model</b>", UINT64_MAX);
    EXPECT_EQ(huge.sizeLabel()->text(), "9.22 EB");
    EXPECT_EQ(huge.nameLabel()->textFormat(), Qt::PlainText);

    KORVELModelRestoreChoice choice;
    choice.archive = "/set/KORVEL-Model-Backup-a.zip";
    choice.model = catalogueTestModel("model-a", "Model A");
    choice.expandedBytes = 1'500'000'000;
    choice.alreadyInstalled = true;
    // The map gives the number of archives for each model ID. With two for model-a the rows would
    // look alike, so the row adds the archive's file name, without its folder.
    BackupSetModelRow twice(choice, {{"model-a", 2}});
    EXPECT_EQ(twice.findChild<QLabel*>("maintenance-backup-set-archive-name")->text(), "KORVEL-Model-Backup-a.zip");
    EXPECT_EQ(twice.findChild<QLabel*>("maintenance-backup-set-installed")->text(), "Installed \u00b7 KORVEL will verify its files");
    choice.alreadyInstalled = false;
    // With a single archive and no installed copy, neither extra label is created. The size
    // remains: 1,500,000,000 bytes read as 1.5 GB.
    BackupSetModelRow once(choice, {{"model-a", 1}});
    EXPECT_EQ(once.findChild<QLabel*>("maintenance-backup-set-archive-name"), nullptr);
    EXPECT_EQ(once.findChild<QLabel*>("maintenance-backup-set-installed"), nullptr);
    EXPECT_EQ(once.findChild<QLabel*>("maintenance-model-size")->text(), "1.5 GB");
}

TEST(MaintenancePage, SettingsOpenedOnMaintenanceShowsThePage) {
    DelegateFixture f;
    f.recordConsent();
    f.make();
    f.load({});
    // Goes through the delegate with the category's name, so the lookup of that name is tested
    // along with the page.
    f.delegate->openSettings("maintenance");
    SettingsView* view = f.delegate->settingsAndSetupWindows().settingsView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->selectedCategory(), SettingsCategory::maintenance);
    ASSERT_NE(view->maintenancePage(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.delegate->settingsAndSetupWindows().settingsWindow()));
    EXPECT_TRUE(view->maintenancePage()->isVisible());
    EXPECT_EQ(view->maintenancePage()->objectName(), "maintenance-settings");
    // No tab was asked for, so the page opens on its first one.
    EXPECT_EQ(view->maintenanceModel()->selectedTab(), MaintenanceTab::backup);
}

namespace {

// Replaces the test model's files by one file for each given size, so that the model's total is
// the sum of the list. Sizes are signed, which lets a caller pass a negative one.
CuratedModel sizedModel(const std::string& id, const std::string& name, std::vector<std::int64_t> sizes) {
    CuratedModel model = catalogueTestModel(id, name);
    model.files.clear();
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        model.files.push_back(CuratedModelFile{"part-" + std::to_string(index), sizes[index], std::string(64, 'b')});
    }
    return model;
}

void useCatalogue(MaintenancePageFixture& f, std::vector<CuratedModel> models) {
    CuratedModelCatalogue catalogue;
    catalogue.models = std::move(models);
    // The catalogue is in place before the models are installed. The IDs are read from the stored
    // catalogue because the argument has been moved from by then.
    f.library->catalogueValue = catalogue;
    std::set<std::string> ids;
    for (const CuratedModel& model : f.library->catalogueValue->models) ids.insert(model.id);
    f.install(ids);
    f.settle();
}

}  // namespace

TEST(MaintenancePage, TheInstalledModelListEditsTheExclusionsAndSumsTheSelectedSizes) {
    PageHost f;
    auto* list = f.find<MaintenanceModelSelection>("maintenance-backup-model-selection");
    // findChild ignores visibility, so the list on the hidden reset tab can be fetched now and
    // used after the switch.
    auto* resetList = f.find<MaintenanceModelSelection>("maintenance-reset-model-selection");
    ASSERT_TRUE(list && resetList);
    EXPECT_TRUE(list->emptyText()->isVisibleTo(f.view));
    EXPECT_EQ(list->emptyText()->text(), "No managed models are installed.");
    EXPECT_FALSE(list->footer()->isVisibleTo(f.view));
    saveGrab(*f.root, "maintenance-backup-no-models");

    // The estimate adds 1.0 + 0.5 GB for the first model and 0.5 GB for the second, which gives 2
    // GB. The third has a size of -7 and adds nothing, but it still counts as one of three models.
    useCatalogue(f, {sizedModel("big", "Big Model", {1'000'000'000, 500'000'000}), sizedModel("small", "Small Model", {500'000'000}),
                     sizedModel("odd", "Odd Model", {-7})});
    EXPECT_FALSE(list->emptyText()->isVisibleTo(f.view));
    EXPECT_TRUE(list->footer()->isVisibleTo(f.view));
    EXPECT_EQ(list->footer()->text(), "3 of 3 models selected \u00b7 Estimated model data 2 GB");
    // A stale identifier leaves "Select All" off; nothing installed is excluded.
    f.page->excludedBackupModelIDs.set({"gone"});
    f.settle();
    // The set is not empty here, so the button has to be decided by the installed models and not
    // by whether the set holds anything.
    EXPECT_FALSE(list->selectAllButton()->isEnabled());
    EXPECT_TRUE(list->deselectAllButton()->isEnabled());

    // A row edits the bound set; the negative size counts nothing.
    QCheckBox* small = list->row("small");
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(small->isChecked());
    small->click();
    f.settle();
    // The edit adds the clicked model and leaves the stale identifier alone. The estimate drops by
    // 0.5 GB, from 2 GB to 1.5 GB.
    EXPECT_EQ(f.page->excludedBackupModelIDs(), (std::set<std::string>{"gone", "small"}));
    EXPECT_EQ(list->footer()->text(), "2 of 3 models selected \u00b7 Estimated model data 1.5 GB");
    EXPECT_TRUE(list->selectAllButton()->isEnabled());
    EXPECT_EQ(f.page->excludedResetModelIDs(), std::set<std::string>{});
    saveGrab(*f.root, "maintenance-backup-models");

    // By keyboard: Space on the focused row puts it back.
    small->setFocus();
    QTest::keyClick(small, Qt::Key_Space);
    f.settle();
    EXPECT_EQ(f.page->excludedBackupModelIDs(), std::set<std::string>{"gone"});

    list->deselectAllButton()->click();
    f.settle();
    // Deselecting adds the three installed models to what was already excluded, so the stale
    // identifier stays in the set.
    EXPECT_EQ(f.page->excludedBackupModelIDs(), (std::set<std::string>{"big", "gone", "odd", "small"}));
    EXPECT_FALSE(list->deselectAllButton()->isEnabled());
    EXPECT_EQ(list->footer()->text(), "0 of 3 models selected \u00b7 Estimated model data Zero KB");
    list->selectAllButton()->click();
    f.settle();
    // Selecting all empties the whole set, stale identifiers included, and does not merely take
    // out the installed ones.
    EXPECT_TRUE(f.page->excludedBackupModelIDs().empty());

    // The reset card's list is bound to its own set.
    f.select(MaintenanceTab::reset);
    ASSERT_NE(resetList->row("big"), nullptr);
    resetList->row("big")->click();
    f.settle();
    EXPECT_EQ(f.page->excludedResetModelIDs(), std::set<std::string>{"big"});
    EXPECT_TRUE(f.page->excludedBackupModelIDs().empty());
}

TEST(MaintenancePage, AnEstimateAboveTheSignedRangeShowsTheLargestSignedValue) {
    PageHost f;
    // Two to the power of 62, about 4.61 EB. Two of them make 2^63, one more than the largest
    // signed 64-bit value. Three still fit in an unsigned one.
    constexpr std::int64_t quarter = std::int64_t{1} << 62;
    useCatalogue(f, {sizedModel("a", "A", {quarter}), sizedModel("b", "B", {quarter}), sizedModel("c", "C", {quarter})});
    f.page->excludedBackupModelIDs.set({"a"});
    f.settle();
    auto* list = f.find<MaintenanceModelSelection>("maintenance-backup-model-selection");
    // Two models already pass the signed limit by one byte, so the estimate stops at 9.22 EB.
    // Adding the third below changes the count but not the size.
    EXPECT_EQ(list->footer()->text(), "2 of 3 models selected \u00b7 Estimated model data 9.22 EB");
    f.page->excludedBackupModelIDs.set({});
    f.settle();
    EXPECT_EQ(list->footer()->text(), "3 of 3 models selected \u00b7 Estimated model data 9.22 EB");
}
