/*
 * Runs the page's three restore actions, for data, System Settings and models, from the file
 * choice to the outcome held by the coordinator. The fixtures first write backups through the page
 * or the model, then change or remove what was saved, and the tests compare the store, the files
 * and the defaults after the restore. Work runs away from the test's thread, so each test waits
 * for a condition before it reads results. Where a test must act in the middle of a restore, it
 * parks the work at a named step or a held runtime call and lets it go afterwards.
 */
#include <gtest/gtest.h>

#include <QProgressBar>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELJournaledDataRestore.h"
#include "KORVELCore/Stores/KORVELDataStoreRecovery.h"
#include "Maintenance/MaintenanceRestoreSupport.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Views/Maintenance/MaintenanceStatusArea.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Blocks the maintenance thread at one named step of the journaled restore until released.
struct StepHold {
    // Compared for equality with the step name the restore reports; the other steps pass without a
    // pause.
    std::string step;
    // Both flags are atomic because two threads share them: the restore sets this one, and the
    // test sets the other.
    std::atomic<bool> reached = false;
    std::atomic<bool> released = false;
    // The callback keeps a pointer to this hold, so the hold must stay alive and in place until
    // the restore has finished.
    KORVELJournaledDataRestore::StepObserver observer() {
        return [this](std::string_view at) {
            if (at != step) return;
            reached = true;
            while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
};

// Two Sessions in the store, the first with two attachments, and their data backup written from
// the page with the production engines.
struct RestoreFixture : BackupFixture {
    KORVELSession first = sampleSession("First", Date{100});
    KORVELSession second = sampleSession("Second", Date{200});
    fs::path archive;

    // Size and hash are computed from the same bytes that go to disk, so record and file agree.
    // Only the session in memory gains the attachment; the caller must still save it.
    void attach(KORVELSession& session, const std::string& name, const std::string& bytes) {
        KORVELAcceptedAttachment attachment = textAttachment(name);
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        KORVELManagedAttachmentStorage::writeManagedCopy(storage, session.id, attachment.id, name, bytes);
        session.attachments.push_back(attachment);
    }
    // Builds the path from the session ID, the attachment ID and the display name. An index past
    // the last attachment throws, because of at().
    fs::path managed(const KORVELSession& session, std::size_t index) const {
        const auto& attachment = session.attachments.at(index);
        return storage / "Sessions" / session.id.uuidString() / "Attachments" / attachment.id.uuidString() / attachment.displayName;
    }
    void save(const std::vector<KORVELSession>& sessions) {
        CoreDataSessionRepository store(storeURL(), false);
        (void)store.sessions();
        for (const auto& session : sessions) store.save(session);
    }
    KORVELDataStoreSnapshot stored() { return CoreDataSessionRepository(storeURL(), false).dataSnapshot(); }
    // A transactions folder that was never created counts the same as an empty one.
    bool noTransactionLeft() const { return !fs::exists(storage / "RestoreTransactions") || fs::is_empty(storage / "RestoreTransactions"); }
    // Brings the model in line with a store that was edited through a separate repository. A
    // failed wait ends only this helper, not the calling test.
    void reload() {
        auto loading = start(executor, model->load());
        ASSERT_TRUE(waitFor([&] { return loading.isDecided(); }));
    }

    // Backs up both Sessions, then edits the first's title, deletes the second and adds a third.
    KORVELSession backUpThenChange(KORVELJournaledDataRestore::StepObserver observer = {}) {
        // Two attachments, one with a non-ASCII name, so the round trip also covers such file
        // names.
        attach(first, "notes.txt", "first notes");
        attach(first, "Résumé 東京.pdf", "%PDF-1.4 résumé");
        // The store is filled before the page is made, so the page starts from data that already
        // holds both Sessions.
        save({first, second});
        // The observer goes into the restore engine used later by the page; the backup made next
        // does not depend on it.
        make({}, std::make_shared<KORVELJournaledDataRestore>(std::move(observer)));
        page->createDataBackup();
        waitUntilFinished();
        EXPECT_EQ(coordinator.outcome(), MaintenanceOutcome::completed) << coordinator.notice().value_or("");
        // Falls back to an empty path when the backup gave no file, which a test can check before
        // restoring.
        archive = coordinator.revealURL().value_or(fs::path());
        coordinator.dismissStatus();

        const KORVELSession third = sampleSession("Third", Date{400});
        {
            // The stored copies, which the workspace may have saved again since.
            CoreDataSessionRepository store(storeURL(), false);
            for (KORVELSession session : store.sessions()) {
                if (session.id == first.id) {
                    // Keeps the unedited stored copy as the expected result; the title and date
                    // changes below touch only the loop's own copy.
                    first = session;
                    session.title = "First, edited";
                    session.updatedAt = Date{300};
                    store.save(session);
                } else if (session.id == second.id) {
                    second = session;
                }
            }
            store.save(third);
            store.deleteSession(second.id);
        }
        // Same path, different bytes: 11 become 19. Only the first attachment is altered, so a
        // restore must replace one file and keep the other correct.
        writeFile(managed(first, 0), "first notes, edited");
        reload();
        return third;
    }
};

TEST(MaintenanceRestore, EachActionAsksForItsFileAndBeginsItsOperationOnlyWhenChosenAndFree) {
    // One row for each restore action, so all three go through the same three attempts: cancelled,
    // blocked and started.
    struct Case {
        void (MaintenancePageModel::*action)();
        const char* title;
        KORVELMaintenanceOperation operation;
        const char* status;
        const char* phase;
    };
    const Case cases[] = {
        {&MaintenancePageModel::restoreDataBackup, "Choose KORVEL Data Backup", KORVELMaintenanceOperation::dataRestore, "Data restore",
         "Preparing restore"},
        {&MaintenancePageModel::restoreSystemSettings, "Choose KORVEL System Settings Backup", KORVELMaintenanceOperation::settingsRestore,
         "System Settings restore", "Preparing System Settings restore"},
        {&MaintenancePageModel::restoreModelBackup, "Choose KORVEL Model Backup", KORVELMaintenanceOperation::modelRestore, "Model restore",
         "Preparing model restore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        BackupFixture f;
        f.makeWithFakeEngine();
        // First attempt: the chooser is cancelled, so its title is recorded but no operation
        // begins.
        f.answerFile(std::nullopt);
        (f.page.get()->*c.action)();
        EXPECT_EQ(f.fileTitles, QStringList{c.title});
        EXPECT_FALSE(f.coordinator.progress().has_value());

        f.answerFile(f.out / "missing.zip");
        // Second attempt: a backup already occupies the coordinator. The restore must neither
        // replace its progress nor leave a running operation on the page.
        ASSERT_TRUE(f.coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", Date{1}));
        (f.page.get()->*c.action)();
        EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::dataBackup);
        EXPECT_FALSE(f.page->runningOperation.has_value());
        f.coordinator.finish(MaintenanceOutcome::completed);
        f.coordinator.dismissStatus();

        (f.page.get()->*c.action)();
        // Read without waiting, so the operation has to be registered by the time the action
        // returns.
        ASSERT_TRUE(f.coordinator.progress().has_value());
        EXPECT_EQ(f.coordinator.progress()->operation, c.operation);
        EXPECT_EQ(std::string(rawValue(c.operation)), c.status);
        EXPECT_EQ(f.coordinator.progress()->phase, c.phase);
        f.waitUntilFinished();
        // The chosen missing.zip was never created, so the operation starts and then ends as
        // failed.
        EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    }
}

TEST(MaintenanceRestore, ADataBackupComesBackByteForByteWhileTheOtherSessionStays) {
    RestoreFixture f;
    // Stops the restore partway through installing files, which leaves time to inspect the
    // progress display.
    StepHold hold{"installed 1"};
    const KORVELSession third = f.backUpThenChange(hold.observer());
    ASSERT_FALSE(f.archive.empty());

    // The page shows the restore's progress while it installs the staged files.
    auto* view = new MaintenancePage(*f.page, {});
    KORVELThemedRoot root(f.appearance, true, view);
    root.resize(980, 700);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    f.answerFile(f.archive);
    f.page->restoreDataBackup();
    ASSERT_TRUE(waitFor([&] { return hold.reached.load(); }));
    // The result is not checked here because the assertions below report the actual phase when it
    // differs.
    waitFor([&] { return f.coordinator.progress() && f.coordinator.progress()->phase == "Installing staged attachments"; }, 2000);
    MaintenancePageFixture::settle();
    const auto& progress = f.coordinator.progress();
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->phase, "Installing staged attachments");
    EXPECT_EQ(progress->unit, KORVELMaintenanceProgressUnit::files);
    EXPECT_TRUE(progress->total.has_value());
    auto* bar = view->statusArea()->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    // A QProgressBar with a range of 0 to 0 shows a busy indicator, so a positive maximum proves
    // that a measurable amount is shown.
    EXPECT_GT(bar->maximum(), 0);
    QStringList shown;
    for (QLabel* label : view->statusArea()->findChildren<QLabel*>()) {
        // Visibility is judged relative to the status area, which leaves out labels hidden inside
        // it.
        if (label->isVisibleTo(view->statusArea())) shown << label->text();
    }
    EXPECT_TRUE(shown.contains("Data restore")) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.join(" ").contains("files")) << shown.join(" | ").toStdString();
    saveGrab(root, "maintenance-restore-progress");
    // Must come before the wait below, since the restore cannot end while the observer is still
    // looping.
    hold.released = true;
    f.waitUntilFinished();

    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
    EXPECT_EQ(f.coordinator.notice(), "Data backup validated and restored.");
    EXPECT_FALSE(f.coordinator.revealURL().has_value());
    const KORVELDataStoreSnapshot now = f.stored();
    // Limiting the store to the scope of these two Sessions leaves the third out of the
    // comparison; it is looked up separately below.
    const KORVELDataStoreSnapshot backedUp{{f.first, f.second}, {}, {}};
    EXPECT_TRUE(now.limited(KORVELDataRestoreScope(backedUp)).hasSameRecords(backedUp));
    EXPECT_NE(std::find(now.sessions.begin(), now.sessions.end(), third), now.sessions.end());
    // Three means the edited first Session was replaced, not duplicated, the deleted second
    // returned and the third survived.
    EXPECT_EQ(now.sessions.size(), 3u);
    for (std::size_t index = 0; index < f.first.attachments.size(); ++index) {
        // Compares against the hash recorded before the backup, so notes.txt has to read "first
        // notes" again, without the edit.
        EXPECT_EQ(SHA256::hex(readFile(f.managed(f.first, index))), f.first.attachments[index].contentSHA256) << index;
    }
    EXPECT_TRUE(f.noTransactionLeft());
}

TEST(MaintenanceRestore, CancellingOnceTheJournalIsStagedLeavesRecordsAndFilesAsTheyWere) {
    RestoreFixture f;
    StepHold hold{"journal staged"};
    f.backUpThenChange(hold.observer());
    // Taken after the edits, so a cancelled restore is expected to keep the edited title, the
    // third Session and the changed file, not the backed-up state.
    const KORVELDataStoreSnapshot before = f.stored();
    const Files files = contentsOf(f.storage / "Sessions");
    f.answerFile(f.archive);
    f.page->restoreDataBackup();
    ASSERT_TRUE(waitFor([&] { return hold.reached.load(); }));
    // Cancelled while the restore is parked, and only then released, so the request is in place
    // before the next step can run. Swapping these two lines would make the result depend on
    // timing.
    f.page->runningOperation->cancel();
    hold.released = true;
    f.waitUntilFinished();
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::cancelled);
    EXPECT_FALSE(f.coordinator.notice().has_value());
    EXPECT_TRUE(f.stored().hasSameRecords(before));
    EXPECT_EQ(contentsOf(f.storage / "Sessions"), files);
    EXPECT_TRUE(f.noTransactionLeft());
}

// A backup set of one real model and the System Settings, written from the page.
struct ModelSetFixture : BackupFixture {
    // For a selection the coordinator reveals the folder of the set, not a single archive; both
    // archive paths are built from it.
    fs::path set;
    fs::path modelArchive;
    fs::path settingsArchive;
    Files original;

    ModelSetFixture() {
        installReal("m1", {{"weights.bin", std::string(40000, '1')}, {"tokenizer/vocab.txt", "a b c"}});
        // Captured before any backup or restore, as the reference for the later byte comparisons.
        original = contentsOf(storage / "Models" / "m1");
        make();
        page->backUpMaintenanceSelection();
        waitUntilFinished();
        EXPECT_EQ(coordinator.outcome(), MaintenanceOutcome::completed) << coordinator.notice().value_or("");
        set = coordinator.revealURL().value_or(fs::path());
        modelArchive = set / "KORVEL-Model-m1-rev-m1.zip";
        settingsArchive = set / "KORVEL-System-Settings-Backup.zip";
        EXPECT_TRUE(fs::exists(modelArchive) && fs::exists(settingsArchive)) << ::testing::PrintToString(namesIn(set));
        coordinator.dismissStatus();
    }
    // Runs the action on `file` to its end.
    void run(void (MaintenancePageModel::*action)(), const fs::path& file) {
        // Clears the previous result first, so the outcome read after the run belongs to this
        // file.
        coordinator.dismissStatus();
        answerFile(file);
        (page.get()->*action)();
        waitUntilFinished();
    }
    // Looks for hidden names and restore work folders in the three places listed. A name such as
    // ".staging" fails the check, while "m1" passes.
    bool noExtractionLeft() const {
        for (const fs::path& parent : {storage / "Models", storage / "Temporary", set}) {
            for (const std::string& name : namesIn(parent)) {
                if (name.starts_with(".") || name.starts_with("KORVEL-Backup-Restore")) return false;
            }
        }
        return true;
    }
};

TEST(MaintenanceRestore, ArchivesOfTheWrongKindOrNoFileAtAllFailWithoutChangingAnything) {
    ModelSetFixture f;
    const std::string wrongRoot = "The backup manifest is invalid: Expected archive root is missing.";
    // Both archives are intact and come from the same set, so the refusal rests on their kind and
    // not on damage.
    f.run(&MaintenancePageModel::restoreModelBackup, f.settingsArchive);
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    EXPECT_EQ(f.coordinator.notice(), wrongRoot);
    f.run(&MaintenancePageModel::restoreDataBackup, f.modelArchive);
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    EXPECT_EQ(f.coordinator.notice(), wrongRoot);
    // A FIFO exists and carries the .zip suffix, so neither a check for existence nor one of the
    // name would reject it. A plain blocking open for reading would wait for a writer that never
    // comes.
    ASSERT_EQ(::mkfifo((f.out / "pipe.zip").c_str(), 0600), 0);
    f.run(&MaintenancePageModel::restoreDataBackup, f.out / "pipe.zip");
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    EXPECT_EQ(f.coordinator.notice(), "This backup archive format is unsupported. Select a regular ZIP file.");
    EXPECT_EQ(contentsOf(f.storage / "Models" / "m1"), f.original);
    EXPECT_TRUE(f.model->sessions().empty());
    EXPECT_TRUE(f.noExtractionLeft());
}

TEST(MaintenanceRestore, ARemovedModelComesBackFromItsBackupByteForByte) {
    ModelSetFixture f;
    fs::remove_all(f.storage / "Models" / "m1");
    // The library double keeps its own list, so the model has to be taken out there as well as on
    // disk.
    f.library->installed.erase("m1");
    f.run(&MaintenancePageModel::restoreModelBackup, f.modelArchive);
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
    EXPECT_EQ(f.coordinator.notice(), "Model backup validated and restored.");
    EXPECT_FALSE(f.coordinator.revealURL().has_value());
    EXPECT_EQ(contentsOf(f.storage / "Models" / "m1"), f.original);
    EXPECT_TRUE(f.noExtractionLeft());
}

// System Settings archives written by the production engine on a 64 GiB computer.
struct SettingsRestoreFixture : BackupFixture {
    // Runs the backup to its end before returning the path, so callers can restore from it at
    // once. The wait uses EXPECT because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    fs::path write(const KORVELSystemSettingsSnapshot& snapshot, const std::string& name) {
        const fs::path at = out / name;
        auto writing = start(executor, model->createSystemSettingsBackup(snapshot, at, {}));
        EXPECT_TRUE(waitFor([&] { return writing.isDecided(); }));
        writing.wait();
        return at;
    }
    void restore(const fs::path& file) {
        coordinator.dismissStatus();
        answerFile(file);
        page->restoreSystemSettings();
        waitUntilFinished();
    }
};

TEST(MaintenanceRestore, SettingsApplyWithoutAReviewOnlyWhenNothingChanges) {
    SettingsRestoreFixture f;
    f.make();
    KORVELSystemSettingsSnapshot saved = f.page->systemSettingsSnapshot();
    // 16 GiB fits this computer's limit and the rest of the snapshot is the page's current state,
    // so no review is expected.
    saved.localMemoryGiB = 16;
    f.restore(f.write(saved, "sixteen.zip"));
    EXPECT_TRUE(f.alerts.alerts.empty());
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
    EXPECT_EQ(f.coordinator.notice(), "System Settings restored. Local memory limit: 16 GiB.");
    EXPECT_EQ(f.defaults->integer("maxMemoryLocalGB"), std::optional<std::int64_t>(16));

    // Above this computer's limit: the review, accepted.
    saved.localMemoryGiB = 200;
    // The answer is an index into the alert's buttons: 0 accepts the changes, 1 cancels.
    f.alerts.answer = 0;
    f.restore(f.write(saved, "two-hundred.zip"));
    ASSERT_EQ(f.alerts.alerts.size(), 1u);
    const KORVELAlert& review = f.alerts.alerts[0];
    EXPECT_EQ(review.messageText, "Review System Settings restore");
    EXPECT_EQ(review.informativeText, "This computer supports restoring 60 GiB of the saved 200 GiB Local memory limit.");
    EXPECT_EQ(review.buttons, (std::vector<std::string>{"Restore With These Changes", "Cancel"}));
    EXPECT_EQ(review.defaultButton, std::optional<std::size_t>(0));
    EXPECT_EQ(f.coordinator.notice(), "System Settings restored with adjustments. Local memory limit: 60 GiB.");
    EXPECT_EQ(f.defaults->integer("maxMemoryLocalGB"), std::optional<std::int64_t>(60));
}

TEST(MaintenanceRestore, ClosingThePageWhileSettingsApplyLetsTheRestoreFinishAndAReopenedPageShowsIt) {
    SettingsRestoreFixture f;
    auto runtime = std::make_shared<ScriptedRuntimeServing>();
    // Set before make so that the model is built with the scripted runtime.
    f.runtime = runtime;
    f.make();
    KORVELSystemSettingsSnapshot saved = f.page->systemSettingsSnapshot();
    saved.localMemoryGiB = 16;
    saved.interfaceSkinID = "tech-dark";
    const fs::path file = f.write(saved, "sixteen.zip");
    auto* view = new MaintenancePage(*f.page, {});
    auto root = std::make_unique<KORVELThemedRoot>(f.appearance, true, view);
    root->show();

    // The apply waits in the runtime's memory call while the Settings window closes.
    OneShot<std::monostate> gate = runtime->hold("configureMemory");
    // Setting up the page may already have configured memory, so the test waits for one call more
    // than this count.
    const std::size_t before = runtime->count("configureMemory");
    f.answerFile(file);
    f.page->restoreSystemSettings();
    ASSERT_TRUE(waitFor([&] { return runtime->count("configureMemory") > before; }));
    // The window goes first because its view was built on the page model destroyed right after it.
    root.reset();
    f.page.reset();
    // Released only once window and model are gone, so the rest of the restore has to complete
    // without them.
    gate.succeed(std::monostate{});
    // Waits on the coordinator, which outlives the page and keeps the outcome.
    ASSERT_TRUE(waitFor([&] { return !f.coordinator.isRunning(); }));
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
    EXPECT_EQ(f.defaults->integer("maxMemoryLocalGB"), std::optional<std::int64_t>(16));
    EXPECT_EQ(f.appearance.interfaceSkin(), KORVELInterfaceSkin::techDark);

    // A page opened again shows the finished restore.
    f.page = std::make_unique<MaintenancePageModel>(*f.model, f.coordinator, f.folderChooser, f.alerts, [] { return sampleNow(); },
                                                    MaintenancePageModel::Actions{});
    auto* reopened = new MaintenancePage(*f.page, {});
    KORVELThemedRoot shown(f.appearance, true, reopened);
    shown.resize(760, 640);
    shown.show();
    MaintenancePageFixture::settle();
    auto* notice = shown.findChild<QLabel*>("maintenance-operation-notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text().toStdString(), "System Settings restored. Local memory limit: 16 GiB.");
    saveGrab(shown, "maintenance-settings-restore-finished-after-reopen");
}

TEST(MaintenanceRestore, DecliningTheReviewWritesNothing) {
    SettingsRestoreFixture f;
    f.make();
    KORVELSystemSettingsSnapshot saved = f.page->systemSettingsSnapshot();
    saved.localMemoryGiB = 200;
    saved.interfaceSkinID = "tech-dark";
    const fs::path file = f.write(saved, "declined.zip");
    // The file may not exist yet at this point. Both cases are covered: an absent file must stay
    // absent, and a present one must keep its bytes.
    const bool existed = fs::exists(f.folder / "settings.json");
    const std::string before = existed ? readFile(f.folder / "settings.json") : std::string();
    // Picks the second button, Cancel.
    f.alerts.answer = 1;
    f.restore(file);
    EXPECT_EQ(f.alerts.alerts.size(), 1u);
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::cancelled);
    EXPECT_FALSE(f.coordinator.notice().has_value());
    EXPECT_EQ(fs::exists(f.folder / "settings.json"), existed);
    if (existed) {
        EXPECT_EQ(readFile(f.folder / "settings.json"), before);
    }
}

TEST(MaintenanceRestore, AMissingSavedDefaultIsNamedLastInTheReviewAndCleared) {
    SettingsRestoreFixture f;
    AlertPresenter presenter;
    // Uses a real presenter, so the review opens as an actual message box that the script below
    // can inspect.
    f.presenter = &presenter;
    f.installReal("m1", {{"weights.bin", "1"}});
    f.make();
    KORVELSystemSettingsSnapshot saved = f.page->systemSettingsSnapshot();
    saved.localMemoryGiB = 16;
    // Only m1 is installed, so this saved default cannot be honoured. The 16 GiB limit fits and is
    // applied unchanged, as the notice shows.
    saved.preferredModelID = "model-z";
    std::optional<KORVELAlert> shown;
    // Runs while the box is open and returns button 0, so the restore continues as accepted.
    presenter.setScript([&](const KORVELAlert& alert, QMessageBox& box) {
        shown = alert;
        box.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
        EXPECT_EQ(box.defaultButton()->text(), "Restore With These Changes");
        saveGrab(box, "maintenance-settings-review");
        return KORVELAlertResponse{0, false};
    });
    f.restore(f.write(saved, "missing-default.zip"));
    ASSERT_TRUE(shown.has_value());
    // Matching the end of the text pins this sentence as the last paragraph, whatever other
    // changes come before it.
    EXPECT_TRUE(shown->informativeText.ends_with("\n\nKORVEL will clear the explicit Default.")) << shown->informativeText;
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
    EXPECT_EQ(f.coordinator.notice(), "System Settings restored with adjustments. Local memory limit: 16 GiB.");
    // Stops the test here if no call was recorded, since indexing an empty vector below would be
    // undefined.
    ASSERT_FALSE(f.library->managementCalls.empty());
    EXPECT_TRUE(f.library->managementCalls[0].starts_with("restoreModelPreferences - ")) << f.library->managementCalls[0];
}

}  // namespace
