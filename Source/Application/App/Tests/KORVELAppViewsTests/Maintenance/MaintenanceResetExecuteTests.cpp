/*
 * Runs the factory reset and the clearing of local data from the confirmation to the end, and
 * checks what was changed, kept, backed up and reported. The reset fixture first moves every
 * preference away from its default and can then log the changes, so a test can compare the order
 * of the steps as well as the final values. Tests prepare an operation on the page, confirm it
 * directly or through a dialog, and wait for the coordinator to finish before they read any
 * result. The failure tests check where a run stopped: later steps must have left their values
 * alone. The last test goes through the visible page and a real message box.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/KORVELLaunchPreferences.h"
#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupSetManifestFile.h"
#include "Companion/KORVELPersonalisationPreferences.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Error.h"
#include "Maintenance/MaintenanceBackupFixture.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Maintenance/MaintenancePage.h"
#include "Views/Maintenance/MaintenanceStatusArea.h"
#include "Views/Shell/AlertPresenter.h"

using namespace korvel;
using namespace korvel::test;

namespace {

constexpr const char* restoredNotice = "Factory settings restored. Session data, Client connections and API keys were kept.";
constexpr const char* friendlyNameKey = "korvel.tessary.personalisation.userFriendlyName";
// Used to set the flags, to watch them and to check them. The order matters, because the expected
// log lists the flags in the order in which the reset writes them.
const std::vector<std::string> advancedFlags = {"advanced.separateModelReasoning", "advanced.nemotronThinkingEnabled",
                                                "advanced.reasoningPanelExpanded", "advanced.includeReasoningInExports",
                                                "advanced.retainRawModelStreamForDiagnostics"};

// Announcements whose factory reset tells `onReset` first and may fail.
class ResettingAnnouncements final : public KORVELAnnouncementCoordinator {
public:
    using KORVELAnnouncementCoordinator::KORVELAnnouncementCoordinator;
    // Runs before anything else in the reset, so a test can use it to log the step or to change
    // the disk just before the base class looks at it.
    std::function<void()> onReset;
    std::exception_ptr failure;
    Task<void> resetForFactoryResetAndWait() override {
        if (onReset) onReset();
        // Thrown in place of the base reset, so with a failure set the saved announcement data is
        // not touched.
        if (failure) std::rethrow_exception(failure);
        auto reset = KORVELAnnouncementCoordinator::resetForFactoryResetAndWait();
        co_await std::move(reset);
    }
};

// One hour is longer than any test runs, so a task made from this ends by being cancelled and not
// by finishing.
Task<void> waitForever() { co_await sleep(std::chrono::hours(1)); }

// Two installed models, m1 backed up and m2 excluded, and every preference the reset puts back
// set to something else first. Once `watch` ran, `steps` logs each change the reset makes to a
// neighbour, in order.
struct ResetFixture : BackupFixture {
    std::unique_ptr<ResettingAnnouncements> announcer;
    std::vector<std::string> steps;
    std::vector<UserDefaults::Observation> keyWatches;
    std::vector<ObservationRegistrar::Subscription> propertyWatches;
    ChangeNotifier::Subscription companionWatch;
    // The number of library calls already made when the shortcuts are reset. Calls before this
    // index, such as those for removing models, stay out of the log.
    std::size_t libraryCallsBeforeStep18 = 0;
    std::optional<WorkspaceTask> selectionTask;

    // Without an argument the presenter stays null, and the tests answer and read dialogs through
    // the fixture's alerts. A test with a presenter of its own passes it here.
    explicit ResetFixture(KORVELAlertPresenting* alertPresenter = nullptr) {
        presenter = alertPresenter;
        install("m1");
        install("m2");
        // The values from here on differ from what the reset restores, for example 12 against 4
        // for the memory limit and 0.8 against 0.5 for the reader's rate. A step that did nothing
        // would therefore be noticed.
        for (const std::string& key : advancedFlags) defaults->setBoolean(key, true);
        defaults->setInteger("advanced.manualMaximumOutputTokens", 512);
        defaults->setInteger("maxMemoryLocalGB", 12);
        defaults->setText(friendlyNameKey, "Robin");
        defaults->setBoolean(KORVELAnnouncementCoordinator::automaticChecksKey, false);
        appearance.setInterfaceSkin(KORVELInterfaceSkin::techDark);
        appearance.setFontSize(KORVELFontSize::large);
        launch.setDestination(KORVELLaunchDestination::companion);
        reader.setRate(0.8f);
        KORVELSetupPersistentState finished;
        finished.isCompleted = true;
        finished.lastStep = KORVELSetupStep::readiness;
        setup.state.set(finished);
        // Also writes the finished setup to the stored preferences, so the reset has a saved state
        // to replace and not just one in memory.
        setup.persist();
        privateMode->enabled = true;
        library->disabled = {"m1"};
        library->resumes = false;
        library->caching = false;
        companion->ownPreferences.setEnabled(true);
        companion->ownPreferences.setShowsSidebarCompanion(true);
        KORVELAnnouncementCoordinator::Configuration configuration;
        // The same store as the rest of the fixture, so the tests can read the announcements'
        // stored key directly.
        configuration.defaults = defaults;
        configuration.bundleIdentifier = "app.korvel.Tessary";
        // A build with a feed service, so that automatic checks are on.
        configuration.endpoint = AnnouncementFeedEndpoint{"https://feed.example"};
        announcer = std::make_unique<ResettingAnnouncements>(executor, configuration);
        // The presenter, the announcements and the consent callback are set before
        // makeWithFakeEngine. The model and the page are touched after it.
        announcements = announcer.get();
        resetFirstRunConsent = [this] { steps.push_back("first-run consent"); };
        makeWithFakeEngine();
        model->privateModeSelectionEpoch.set(UUID::random());
        // A selection that is still running, so the test can tell whether the reset cancels it or
        // merely forgets it.
        selectionTask = WorkspaceTask::start(executor, waitForever());
        model->privateModeSelectionTask.set(selectionTask);
        // Excluded means left out of the backup, not kept: the reset removes m2 as well, without a
        // copy.
        page->excludedResetModelIDs.set({"m2"});
        page->memoryLimitDraft.set("12");
    }
    ~ResetFixture() {
        // Ends the hour-long wait in tests whose reset never got as far as cancelling it.
        if (selectionTask) selectionTask->cancel();
    }

    // Called by the test and not by the constructor, so that the preparations above do not appear
    // in the log.
    void watch() {
        // A key is logged when it is written, not when the workspace's reset erases it.
        const auto key = [this](const std::string& name) {
            keyWatches.push_back(defaults->observe(name, [this, name] {
                if (defaults->rawValue(name)) steps.push_back(name);
            }));
        };
        for (const char* name : {KORVELAppearanceCoordinator::skinKey, KORVELAppearanceCoordinator::fontSizeKey}) key(name);
        key(std::string(KORVELLaunchPreferences::destinationKey));
        key(KORVELSetupAssistantCoordinator::stateKey);
        for (const std::string& name : advancedFlags) key(name);
        key("advanced.manualMaximumOutputTokens");
        key("reader.rate");
        // Private Mode has no log of its own: the launch step sees it still on, the selection
        // pass already off.
        propertyWatches.push_back(model->registrar().observe("privateModeSelectionEpoch", [this](std::string_view, ObservationPhase phase) {
            // The expected log has the plain text, so this entry also proves that Private Mode was
            // already off when the epoch changed.
            if (phase == ObservationPhase::didChange) steps.push_back(privateMode->enabled ? "selection epoch, Private Mode on" : "selection epoch");
        }));
        // Observers are told of more than one phase. Logging didChange alone gives one entry for
        // each change and reads the new value of the draft.
        propertyWatches.push_back(page->registrar.observe("memoryLimitDraft", [this](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) steps.push_back("memory draft " + page->memoryLimitDraft());
        }));
        propertyWatches.push_back(page->registrar.observe("excludedResetModelIDs", [this](std::string_view, ObservationPhase phase) {
            if (phase != ObservationPhase::didChange) return;
            // The library keeps its own list of calls, so they are copied in when the last step
            // arrives: first those made since the shortcuts were reset, then the step itself. The
            // log thus shows their order among themselves and that they came before the exclusions
            // were emptied.
            for (std::size_t index = libraryCallsBeforeStep18; index < library->managementCalls.size(); ++index) {
                steps.push_back(library->managementCalls[index]);
            }
            steps.push_back("excluded models");
        }));
        // The preferences' reset is heard once per property it changes; one step all the same.
        companionWatch = companion->ownPreferences.changes().observe([this] {
            if (steps.empty() || steps.back() != "companion preferences") steps.push_back("companion preferences");
        });
        companion->onReset = [this] { steps.push_back("companion window"); };
        shortcuts.onReset = [this] {
            steps.push_back("shortcuts");
            // Remembers where the library's list stands now, so that the copy above starts with
            // the calls that follow this step.
            libraryCallsBeforeStep18 = library->managementCalls.size();
        };
        announcer->onReset = [this] { steps.push_back("announcements"); };
    }

    // Prepares the reset and answers its dialog with the first button.
    void resetThroughTheDialog() {
        page->prepareFactoryReset();
        // Set before the dialog is presented, since the presenter needs its answer at that moment.
        // Button 0 confirms.
        alerts.answer = 0;
        page->presentConfirmation();
    }

    // Compares with the values the constructor set. Installed models are left to the caller,
    // because a failure case may have added one.
    void expectNothingReset() {
        EXPECT_EQ(appearance.interfaceSkin(), KORVELInterfaceSkin::techDark);
        EXPECT_EQ(launch.destination(), KORVELLaunchDestination::companion);
        EXPECT_TRUE(privateMode->enabled);
        EXPECT_EQ(defaults->boolean("advanced.separateModelReasoning"), true);
        EXPECT_EQ(defaults->integer("advanced.manualMaximumOutputTokens"), 512);
        EXPECT_EQ(defaults->text(friendlyNameKey), std::optional<std::string>("Robin"));
        EXPECT_EQ(page->excludedResetModelIDs(), std::set<std::string>{"m2"});
        EXPECT_EQ(page->memoryLimitDraft(), "12");
        EXPECT_EQ(library->disabled, std::set<std::string>{"m1"});
    }
};

TEST(MaintenanceFactoryReset, TheDialogRunsTheResetAndPutsEveryPreferenceBackInOrder) {
    ResetFixture f;
    f.watch();
    f.resetThroughTheDialog();
    ASSERT_EQ(f.alerts.alerts.size(), 1u);
    EXPECT_EQ(f.alerts.alerts[0].messageText, "Reset KORVEL to factory settings?");
    // The button counts the models that will be lost for good: m1 gets a backup, so m2 is the one.
    EXPECT_EQ(f.alerts.alerts[0].buttons[0], "Reset and Remove 1 Unbacked Models");
    EXPECT_FALSE(f.page->pendingFactoryReset().has_value());
    EXPECT_FALSE(f.page->confirmationKind().has_value());
    // Read before any waiting, so confirming has to start the operation at once and not on a later
    // turn of the event loop.
    ASSERT_TRUE(f.coordinator.progress().has_value());
    EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::factoryReset);
    EXPECT_EQ(f.coordinator.progress()->phase, "Preparing factory reset");
    f.waitUntilFinished();

    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
    EXPECT_EQ(f.coordinator.notice(), restoredNotice);
    const std::vector<std::string> made = namesIn(f.out);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].starts_with("KORVEL-Backup-")) << made[0];
    EXPECT_EQ(f.coordinator.revealURL(), f.out / made[0]);
    // The set holds the settings and m1 only; both models are gone.
    const auto manifest = KORVELBackupSetManifestFile::load(f.out / made[0]);
    ASSERT_TRUE(manifest.has_value());
    std::vector<std::string> archived;
    for (const auto& archive : manifest->archives) archived.push_back(archive.filename);
    EXPECT_EQ(archived.size(), 2u) << ::testing::PrintToString(archived);
    // Model archives carry the model's ID between dashes in their names, so a backup of the
    // excluded m2 would be found here.
    EXPECT_EQ(std::count_if(archived.begin(), archived.end(), [](const std::string& name) { return name.find("-m2-") != std::string::npos; }), 0);
    EXPECT_TRUE(f.library->installed.empty());

    // The complete log, compared entry by entry: a step that is left out, repeated or moved fails
    // the test. Changes nobody watches, such as the memory limit's key and the friendly name, are
    // checked one by one below.
    const std::vector<std::string> expected = {
        "KORVELSelectedSkinID", "KORVELFontSizeID", "korvel.tessary.launchDestination", "selection epoch",
        "KORVELSetupAssistantState", "first-run consent", "announcements", "memory draft 4",
        "advanced.separateModelReasoning", "advanced.nemotronThinkingEnabled", "advanced.reasoningPanelExpanded",
        "advanced.includeReasoningInExports", "advanced.retainRawModelStreamForDiagnostics", "advanced.manualMaximumOutputTokens",
        "reader.rate", "companion preferences", "companion window", "shortcuts",
        "setAutomaticallyResumesInterruptedDownloads on", "setAutomaticModelCaching on", "clearDisabledModelIDs", "excluded models"};
    EXPECT_EQ(f.steps, expected);

    EXPECT_EQ(f.defaults->integer("maxMemoryLocalGB"), 4);
    // The flags are written as false, not erased. The friendly name below is the opposite case:
    // its key has to be gone.
    for (const std::string& key : advancedFlags) EXPECT_EQ(f.defaults->boolean(key), false) << key;
    EXPECT_EQ(f.defaults->integer("advanced.manualMaximumOutputTokens"), 0);
    EXPECT_FALSE(f.defaults->rawValue(friendlyNameKey).has_value());
    EXPECT_FALSE(f.privateMode->enabled);
    // The task must be cancelled as well as dropped from the model. Clearing the model's copy
    // alone would leave it waiting.
    EXPECT_TRUE(f.selectionTask->isCancelled());
    EXPECT_FALSE(f.model->privateModeSelectionTask().has_value());
    EXPECT_FALSE(f.model->privateModeSelectionEpoch().has_value());
    EXPECT_EQ(f.appearance.interfaceSkin(), KORVELInterfaceSkin::standard);
    EXPECT_EQ(f.appearance.fontSize(), KORVELFontSize::standard);
    EXPECT_EQ(f.launch.destination(), KORVELLaunchDestination::sessionWindow);
    EXPECT_EQ(f.setup.state(), KORVELSetupPersistentState{});
    EXPECT_FLOAT_EQ(f.reader.rate(), 0.5f);
    EXPECT_FALSE(f.companion->ownPreferences.enabled());
    EXPECT_FALSE(f.companion->ownPreferences.showsSidebarCompanion());
    EXPECT_TRUE(f.library->resumes);
    EXPECT_TRUE(f.library->caching);
    EXPECT_TRUE(f.library->disabled.empty());
    EXPECT_TRUE(f.page->excludedResetModelIDs().empty());
    EXPECT_EQ(f.page->memoryLimitDraft(), "4");
    EXPECT_TRUE(f.announcer->automaticChecksEnabled());
    // Written again with what the build allows.
    EXPECT_EQ(f.defaults->boolean(KORVELAnnouncementCoordinator::automaticChecksKey), std::optional<bool>(true));
}

TEST(MaintenanceFactoryReset, AResetWithoutBackupsRevealsNothing) {
    ResetFixture f;
    // With System Settings off and both models excluded there is nothing to back up, so no folder
    // is asked for and there is nothing to reveal. Both models are still removed.
    f.page->backUpSystemSettingsBeforeReset.set(false);
    f.page->excludedResetModelIDs.set({"m1", "m2"});
    f.resetThroughTheDialog();
    EXPECT_TRUE(f.folderTitles.isEmpty());
    f.waitUntilFinished();
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
    EXPECT_EQ(f.coordinator.notice(), restoredNotice);
    EXPECT_FALSE(f.coordinator.revealURL().has_value());
    EXPECT_TRUE(namesIn(f.out).empty());
    EXPECT_TRUE(f.library->installed.empty());
}

TEST(MaintenanceFactoryReset, AFailureStopsTheResetWhereItHappened) {
    struct Case {
        const char* name;
        // Runs after the reset is prepared and before it is confirmed, so it changes the world
        // behind a selection that was already made.
        std::function<void(ResetFixture&)> arrange;
        std::string notice;
        // Whether the steps before the announcements ran.
        bool appearanceReset;
    };
    const std::vector<Case> cases = {
        {"a model installed after confirming", [](ResetFixture& f) { f.install("m3"); },
         "The installed model list changed. Review the model selection and confirm again.", false},
        {"the announcements reset failing",
         [](ResetFixture& f) { f.announcer->failure = std::make_exception_ptr(MessageError("The news cache is locked.")); },
         "The news cache is locked.", true},
        {"the announcements folder's parent replaced by a link",
         [](ResetFixture& f) {
             f.announcer->onReset = [&f] {
                 // Moves the folder away and puts a link to it under the old name. The same files
                 // can still be reached, but the path now leads through a link, and the reset has
                 // to refuse it. The hook runs just before the base class does its work.
                 fs::rename(f.storage, f.folder / "Moved");
                 fs::create_directory_symlink(f.folder / "Moved", f.storage);
             };
         },
         "Saved announcement data could not be verified. Please contact support; existing files were preserved.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, because a failed reset leaves its preferences half changed.
        ResetFixture f;
        f.page->prepareFactoryReset();
        c.arrange(f);
        f.page->confirm();
        f.waitUntilFinished();
        EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
        EXPECT_EQ(f.coordinator.notice(), c.notice);
        // A failure uses up the prepared reset too, so trying again starts with a new
        // confirmation.
        EXPECT_FALSE(f.page->pendingFactoryReset().has_value());
        if (c.appearanceReset) {
            EXPECT_EQ(f.appearance.interfaceSkin(), KORVELInterfaceSkin::standard);
            EXPECT_FALSE(f.privateMode->enabled);
            // Nothing from the Settings preferences on.
            EXPECT_EQ(f.defaults->boolean("advanced.separateModelReasoning"), std::nullopt);
            EXPECT_EQ(f.page->memoryLimitDraft(), "12");
            EXPECT_EQ(f.page->excludedResetModelIDs(), std::set<std::string>{"m2"});
            EXPECT_EQ(f.library->disabled, std::set<std::string>{"m1"});
            EXPECT_TRUE(f.companion->ownPreferences.enabled());
        } else {
            f.expectNothingReset();
            // All three models are still there, m3 included: the changed list was noticed before
            // anything was removed.
            EXPECT_EQ(f.library->installed, (std::set<std::string>{"m1", "m2", "m3"}));
        }
    }
}

TEST(MaintenanceFactoryReset, ABusyCoordinatorStillUsesUpThePendingReset) {
    ResetFixture f;
    f.page->prepareFactoryReset();
    ASSERT_TRUE(f.page->pendingFactoryReset().has_value());
    // Another operation takes the coordinator between preparing and confirming, so the reset
    // cannot begin.
    ASSERT_TRUE(f.coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", Date{1}));
    f.page->confirm();
    MaintenancePageFixture::settle();
    // Confirming consumes the prepared reset even when it cannot run. It must not stay behind and
    // start later, once the coordinator is free.
    EXPECT_FALSE(f.page->pendingFactoryReset().has_value());
    EXPECT_FALSE(f.page->runningOperation.has_value());
    // The backup that was already running is still the current operation, and the refused reset
    // has not replaced its progress.
    EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::dataBackup);
    EXPECT_EQ(f.library->installed, (std::set<std::string>{"m1", "m2"}));
    EXPECT_TRUE(namesIn(f.out).empty());
}

// ---- Clearing local data ----

struct ClearFixture : BackupFixture {
    KORVELSession kept;
    KORVELSession cleared;

    // Two saved Sessions, one archived; the clear takes History only.
    explicit ClearFixture(bool productionEngine) {
        // Both sessions are saved before the model is made, so that it finds them in the store
        // when it loads.
        cleared = saveSessionWithAttachment();
        kept = sampleSession("Old plans", Date{50});
        // Archived sessions belong to Archive and not to History, so this one has to survive a
        // clear of History.
        kept.isArchived = true;
        CoreDataSessionRepository store(storeURL(), false);
        (void)store.sessions();
        store.save(kept);
        if (productionEngine) {
            make();
        } else {
            makeWithFakeEngine();
        }
        // The order is Notebooks, History, Archive, so this selects History alone.
        page->clearDataSelection.set({false, true, false});
    }

    std::vector<std::string> storedTitles() {
        std::vector<std::string> titles;
        // Opens the store anew and does not ask the model, so the result is what was really saved.
        // The titles are sorted because the store's order does not matter here.
        for (const KORVELSession& session : CoreDataSessionRepository(storeURL(), false).sessions()) titles.push_back(session.title);
        std::sort(titles.begin(), titles.end());
        return titles;
    }

    // The answer is the index of the button: 0 goes ahead with the clear and 1 cancels it.
    void clearThroughTheDialog(std::size_t answer) {
        page->prepareClearLocalData();
        alerts.answer = answer;
        page->presentConfirmation();
    }
};

TEST(MaintenanceClearLocalData, TheProductionEngineClearsTheSelectedSessionsAfterAVerifiedBackup) {
    for (const bool exports : {true, false}) {
        SCOPED_TRACE(exports ? "with export" : "without export");
        // Each round needs its own store, since the first one deletes the session that the second
        // one has to find.
        ClearFixture f(true);
        f.page->exportBeforeClear.set(exports);
        f.clearThroughTheDialog(0);
        ASSERT_TRUE(f.coordinator.progress().has_value());
        EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::clearData);
        EXPECT_EQ(f.coordinator.progress()->phase, "Preparing clear operation");
        f.waitUntilFinished();

        EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
        // Checked in the store here and in the model on the next line, because a clear could
        // succeed in one and leave the other stale.
        EXPECT_EQ(f.storedTitles(), std::vector<std::string>{"Old plans"});
        EXPECT_EQ(f.model->sessions().size(), 1u);
        EXPECT_FALSE(f.page->pendingClearBackupURL().has_value());
        if (exports) {
            // The fixture's time is fixed, so the archive's name can be worked out in advance and
            // compared exactly.
            const fs::path archive = f.out / ("KORVEL-Pre-Clear-Backup-" + backupTimestamp(sampleNow()) + ".zip");
            EXPECT_EQ(f.coordinator.notice(), "Backup was verified and selected local data was cleared.");
            EXPECT_EQ(f.coordinator.revealURL(), archive);
            KORVELArchiveBackupService::Options options;
            // Both roots point into the fixture's folder, so checking the archive neither reads
            // nor writes the real application data.
            options.applicationSupportRootOverride = f.storage;
            options.temporaryRootOverride = f.folder / "Check";
            const auto validated = KORVELArchiveBackupService(options).validateDataBackup(archive, KORVELMaintenanceOperation::dataRestore, {});
            // The archive holds what was cleared and nothing else: the archived session was not
            // selected, so it is not exported either.
            ASSERT_EQ(validated.manifest.sessions.size(), 1u);
            EXPECT_EQ(validated.manifest.sessions[0].title, "Trip notes");
            fs::remove_all(f.folder / "Check");
        } else {
            EXPECT_EQ(f.coordinator.notice(), "Selected local data was cleared.");
            EXPECT_FALSE(f.coordinator.revealURL().has_value());
            EXPECT_TRUE(namesIn(f.out).empty());
        }
    }
}

TEST(MaintenanceClearLocalData, AMissingBackupStopsTheClearBeforeAnythingIsDeleted) {
    ClearFixture f(false);
    // The engine leaves out the archive, which puts the check of the finished file to the test:
    // the clear has to look at the disk before it deletes. Exporting first is on by default, so
    // the test does not set it.
    f.engine->skipsDataArchive = true;
    f.clearThroughTheDialog(0);
    f.waitUntilFinished();
    const fs::path archive = f.out / ("KORVEL-Pre-Clear-Backup-" + backupTimestamp(sampleNow()) + ".zip");
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    EXPECT_EQ(f.coordinator.notice(), "The verified backup archive is missing, empty, or not a regular file at: " + archive.string());
    EXPECT_EQ(f.storedTitles(), (std::vector<std::string>{"Old plans", "Trip notes"}));
    // The failure leaves both sessions in the model as well as in the store, and two lines further
    // on the maintenance state is released, so the app can be used again.
    EXPECT_EQ(f.model->sessions().size(), 2u);
    EXPECT_FALSE(f.page->pendingClearBackupURL().has_value());
    EXPECT_FALSE(f.model->isDataMaintenanceInProgress());
}

TEST(MaintenanceClearLocalData, CancelInTheDialogDeletesNothing) {
    ClearFixture f(false);
    f.clearThroughTheDialog(1);
    MaintenancePageFixture::settle();
    // Cancelling leaves no trace of an operation: there is no progress to show, and the engine's
    // log below stays empty.
    EXPECT_FALSE(f.coordinator.progress().has_value());
    EXPECT_FALSE(f.page->confirmationKind().has_value());
    EXPECT_EQ(f.storedTitles(), (std::vector<std::string>{"Old plans", "Trip notes"}));
    EXPECT_TRUE(f.engine->callLog().empty());
}

// ---- The view ----

TEST(MaintenanceFactoryReset, TheKeyboardResetsThroughTheRealDialog) {
    // Declared before the fixture, which keeps a pointer to it, so the presenter is destroyed
    // after its user.
    AlertPresenter presenter;
    ResetFixture f(&presenter);
    // Selected on the model before the page is built, so the reset button is on the visible tab
    // and can take the focus.
    f.page->selectedTab.set(MaintenanceTab::reset);
    auto* view = new MaintenancePage(*f.page, {});
    KORVELThemedRoot root(f.appearance, true, view);
    root.resize(980, 700);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    MaintenancePageFixture::settle();

    std::optional<KORVELAlert> asked;
    presenter.setScript([&](const KORVELAlert& alert, QMessageBox& box) {
        // A copy, because the text is compared after the script has returned and the dialog is
        // over.
        asked = alert;
        box.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
        saveGrab(box, "maintenance-confirm-factory-reset");
        EXPECT_EQ(box.defaultButton()->text(), "Cancel");
        // Answers with the first button directly. The box is shown for its picture and for the
        // check that Cancel is the default, so a stray Return would not start a reset.
        return KORVELAlertResponse{0, false};
    });
    auto* reset = view->findChild<QAbstractButton*>("maintenance-factory-reset");
    ASSERT_NE(reset, nullptr);
    reset->setFocus();
    QTest::keyClick(reset, Qt::Key_Space);
    // The folder is asked for inside the key press, before the confirmation. The dialog itself may
    // come later, which is why the next line waits for it.
    EXPECT_EQ(f.folderTitles, QStringList{"Choose Folder for Pre-Reset Backups"});
    ASSERT_TRUE(waitFor([&] { return asked.has_value(); }));
    EXPECT_EQ(asked->informativeText,
              "KORVEL will reset preferences and remove all installed managed models.\n\nClient connections and their API keys will be "
              "kept.\n\nSystem Settings will be backed up.\n\nModels to back up: m1\n\nModels to remove without backup: m2");
    f.waitUntilFinished();
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
    // The caching change the reset made is a model operation of its own; the cards come back
    // once it ended.
    EXPECT_TRUE(waitFor([&] {
        // Settling inside the condition lets the page take in the end of the model operation
        // before its state is read again.
        MaintenancePageFixture::settle();
        return view->disabledPart()->isEnabled();
    })) << "active model operations " << f.model->activeModelManagementOperations();
    ASSERT_TRUE(view->statusArea()->isVisible());
    saveGrab(root, "maintenance-reset-completed");
    // The reset put the standard skin back, which the grab shows.
    EXPECT_EQ(f.appearance.interfaceSkin(), KORVELInterfaceSkin::standard);
}

}  // namespace
