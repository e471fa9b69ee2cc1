/*
 * Tests the maintenance page's choosers, data backups, backup sets and client-connection archives
 * from the press of a button to the files on disk. A fixture supplies the folder answer, the clock
 * and either the real backup engine or a fake one; the page then starts an operation and the
 * shared coordinator holds its progress, outcome, notice and the path to reveal. Tests arrange
 * sessions, installed models and connection stores before they build the page, start the action,
 * wait for it to finish and compare the coordinator with the output folder. Asynchronous steps are
 * turned into plain results or error texts by two small helpers.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Application/KORVELLaunchPreferences.h"
#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELClientConnectionsArchive.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "Maintenance/MaintenanceBackupFixture.h"
#include "Support/BackupTestText.h"
#include "Support/MaintenanceDoubles.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Support/ProviderConnectionDrafts.h"
#include "Views/Shell/FileChooser.h"

using namespace korvel;
using namespace korvel::test;

namespace {

TEST(MaintenanceChoosers, TheFolderChooserIsQtsOwnDialogWithChooseAndCreationOnlyWhenAllowed) {
    MaintenancePageFixture f;
    FolderChooser real;
    // This page gets the real chooser, so the call opens an actual dialog that the test has to
    // answer.
    MaintenancePageModel page(*f.model, f.coordinator, real, f.alerts, nullptr, {});
    fs::create_directory(f.folder / "Target");
    struct Seen {
        QString title, accept;
        bool directoryMode = false, dirsOnly = false, readOnly = false, nonNative = false;
    };
    // The timer must be set before chooseDirectory is called, because that call returns only once
    // the dialog is answered; the callback runs inside the dialog's own event loop. The flag is
    // copied because the callback outlives this call, while seen refers to a variable of the test
    // that lives longer.
    const auto answer = [&](bool accept, Seen& seen) {
        QTimer::singleShot(0, [&, accept] {
            QFileDialog* dialog = nullptr;
            waitFor([&] { return (dialog = shownDialog("folder-chooser")) != nullptr; }, 5000);
            ASSERT_NE(dialog, nullptr);
            // The properties are copied before the dialog is answered, as it may no longer exist
            // when the test checks them.
            seen = {dialog->windowTitle(),
                    dialog->labelText(QFileDialog::Accept),
                    dialog->fileMode() == QFileDialog::Directory,
                    dialog->testOption(QFileDialog::ShowDirsOnly),
                    dialog->testOption(QFileDialog::ReadOnly),
                    dialog->testOption(QFileDialog::DontUseNativeDialog)};
            if (accept) {
                dialog->setDirectory(QString::fromStdString((f.folder / "Target").string()));
                dialog->selectFile(QString::fromStdString((f.folder / "Target").string()));
                // QFileDialog declares accept() as protected but QDialog has it public, so the
                // call goes through the base class. It is virtual, so QFileDialog's own version
                // still runs.
                static_cast<QDialog*>(dialog)->accept();
            } else {
                dialog->reject();
            }
        });
    };
    Seen fixed;
    answer(true, fixed);
    const auto chosen = page.chooseDirectory("Pick One", false);
    ASSERT_TRUE(chosen.has_value());
    // Both paths are made canonical first, so a symbolic link in the temporary folder's path can't
    // make equal folders look different.
    EXPECT_EQ(fs::weakly_canonical(*chosen), fs::weakly_canonical(f.folder / "Target"));
    EXPECT_EQ(fixed.title, "Pick One");
    EXPECT_EQ(fixed.accept, "Choose");
    EXPECT_TRUE(fixed.directoryMode && fixed.dirsOnly && fixed.nonNative);
    // In a QFileDialog the ReadOnly option takes away the means to create folders, so it is set
    // when the second argument is false and absent when it is true.
    EXPECT_TRUE(fixed.readOnly);

    Seen creating;
    answer(false, creating);
    // Rejecting the dialog gives an empty result, not an empty path.
    EXPECT_FALSE(page.chooseDirectory("Pick Another", true).has_value());
    EXPECT_EQ(creating.title, "Pick Another");
    EXPECT_FALSE(creating.readOnly);
}

TEST(MaintenanceChoosers, TheRestoreFileChooserOffersOneZipFile) {
    MaintenancePageFixture f;
    test::writeFile(f.folder / "data.zip", "zip");
    test::writeFile(f.folder / "notes.txt", "text");
    std::vector<std::optional<fs::path>> answers;
    const auto record = [&](std::optional<fs::path> file) { answers.push_back(std::move(file)); };

    // Unlike the folder chooser, this call returns while the dialog is still open and hands its
    // answer to the callback later, so no timer is needed.
    f.page->chooseRestoreFile("Choose Backup", "*.zip", record);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog("file-chooser")) != nullptr; }, 5000));
    EXPECT_EQ(dialog->windowTitle(), "Choose Backup");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->nameFilters(), QStringList{"Supported files (*.zip)"});
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    dialog->setDirectory(QString::fromStdString(f.folder.path().string()));
    dialog->selectFile(QString::fromStdString((f.folder / "data.zip").string()));
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(waitFor([&] { return answers.size() == 1; }, 5000));
    ASSERT_TRUE(answers[0].has_value());
    EXPECT_EQ(fs::weakly_canonical(*answers[0]), fs::weakly_canonical(f.folder / "data.zip"));

    f.page->chooseRestoreFile("Choose Backup", "*.zip", record);
    // The pointer is looked up again because the second request opens a dialog of its own.
    ASSERT_TRUE(waitFor([&] { return (dialog = shownDialog("file-chooser")) != nullptr; }, 5000));
    // A rejected dialog still calls back, with no value, so the caller learns that the choice has
    // ended.
    dialog->reject();
    ASSERT_TRUE(waitFor([&] { return answers.size() == 2; }, 5000));
    EXPECT_FALSE(answers[1].has_value());
}

TEST(MaintenanceDataBackup, TheProductionEngineWritesAVerifiedArchiveOfTheStoredSession) {
    BackupFixture f;
    // Stored before make(), so that the model built there already lists the session.
    f.saveSessionWithAttachment();
    f.make();
    ASSERT_EQ(f.model->sessions().size(), 1u);
    std::vector<std::string> phases;
    // Records the phase after each change and skips repeats in a row, as progress can change while
    // its phase stays the same. The result is the sequence of distinct steps.
    const auto watch = f.coordinator.registrar.observe("progress", [&](std::string_view, ObservationPhase phase) {
        if (phase != ObservationPhase::didChange) return;
        const auto& progress = f.coordinator.progress();
        if (progress && (phases.empty() || phases.back() != progress->phase)) phases.push_back(progress->phase);
    });

    f.page->createDataBackup();
    EXPECT_EQ(f.folderTitles, QStringList{"Choose Folder for Data Backup"});
    // These checks come before any waiting: the coordinator must be occupied and show its first
    // phase as soon as the call returns.
    ASSERT_TRUE(f.coordinator.isRunning());
    ASSERT_TRUE(f.coordinator.progress().has_value());
    EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::dataBackup);
    EXPECT_EQ(f.coordinator.progress()->phase, "Preparing backup");
    f.waitUntilFinished();

    // The name carries the fixture's time as date and time of day, so 2025-01-02 03:04:05 becomes
    // 20250102-030405.
    const fs::path archive = f.out / "KORVEL-Data-Backup-20250102-030405.zip";
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed);
    EXPECT_EQ(f.coordinator.notice(), "Backup created and verified: " + archive.string());
    EXPECT_EQ(f.coordinator.revealURL(), archive);
    EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::dataBackup);
    // The archive must be the sole entry, which also shows that no working files stay behind in
    // the chosen folder.
    EXPECT_EQ(namesIn(f.out), std::vector<std::string>{archive.filename().string()});
    // Tests the archive with a separate program, so the result doesn't rest on the engine's own
    // verification. The second command looks for an entry whose name contains list.txt.
    EXPECT_TRUE(shell("unzip -tq " + quoted(archive)).second);
    EXPECT_TRUE(shell("unzip -l " + quoted(archive) + " | grep -q list.txt").second);
    // The engine's phases reached the status area in order.
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases.front(), "Preparing backup");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "Compressing archive"), phases.end());

    // A second backup in the same second takes the next name.
    f.coordinator.dismissStatus();
    // The fixture's clock hasn't moved, so the plain name is taken and the new archive gets the
    // suffix -2 and leaves the first one in place.
    f.page->createDataBackup();
    f.waitUntilFinished();
    EXPECT_EQ(f.coordinator.revealURL(), f.out / "KORVEL-Data-Backup-20250102-030405-2.zip");
}

TEST(MaintenanceDataBackup, ACancelledChooserOrABusyCoordinatorStartsNothing) {
    BackupFixture f;
    f.makeWithFakeEngine();
    f.answerFolder(std::nullopt);
    f.page->createDataBackup();
    EXPECT_FALSE(f.coordinator.isRunning());
    EXPECT_FALSE(f.coordinator.progress().has_value());
    EXPECT_FALSE(f.page->runningOperation.has_value());

    f.answerFolder(f.out);
    // Occupies the coordinator with a different operation, so the later check can tell that
    // neither press replaced it.
    ASSERT_TRUE(f.coordinator.begin(KORVELMaintenanceOperation::dataRestore, "Restoring", Date{1}));
    f.page->createDataBackup();
    f.page->backUpMaintenanceSelection();
    // Gives a wrongly started operation time to show itself before the checks that nothing
    // happened.
    MaintenancePageFixture::settle();
    EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::dataRestore);
    EXPECT_FALSE(f.page->runningOperation.has_value());
    EXPECT_TRUE(namesIn(f.out).empty());
    EXPECT_TRUE(f.engine->callLog().empty());
}

TEST(MaintenanceDataBackup, ASuccessWithoutAnArchiveFailsWithTheVerificationMessage) {
    BackupFixture f;
    // The fake engine leaves out the archive, so the page's own check of the file has to turn the
    // run into a failure. No path may be offered to reveal then.
    f.engine->skipsDataArchive = true;
    f.makeWithFakeEngine();
    f.page->createDataBackup();
    f.waitUntilFinished();
    const fs::path archive = f.out / "KORVEL-Data-Backup-20250102-030405.zip";
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    EXPECT_EQ(f.coordinator.notice(), "The verified backup archive is missing, empty, or not a regular file at: " + archive.string());
    EXPECT_FALSE(f.coordinator.revealURL().has_value());
}

TEST(MaintenanceDataBackup, CancellingWhileCompressingLeavesNoArchiveAndNoStaging) {
    BackupFixture f;
    f.saveSessionWithAttachment();
    // Both flags are atomic because the engine's thread and the test's thread use them.
    std::atomic<bool> archiverStarted = false;
    std::atomic<bool> released = false;
    KORVELArchiveBackupService::Options options;
    // Holds the engine at the moment the archiver has started, until the test releases it. This
    // must run off the test's thread, or the loop would wait for a flag that nobody could set.
    // Other steps pass straight through.
    options.stepObserver = [&](std::string_view step) {
        if (!step.starts_with("archiver started")) return;
        archiverStarted = true;
        while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    f.make([options] { return std::make_unique<KORVELArchiveBackupService>(options); });
    f.page->createDataBackup();
    ASSERT_TRUE(waitFor([&] { return archiverStarted.load(); }));
    // The flag and the phase reach this thread by different ways, so the phase may lag behind. The
    // result of the wait is ignored because the next line checks the phase itself.
    waitFor([&] { return f.coordinator.progress() && f.coordinator.progress()->phase == "Compressing archive"; }, 2000);
    EXPECT_EQ(f.coordinator.progress()->phase, "Compressing archive");
    // The cancellation goes in while the engine is still held. Releasing it first could let the
    // archive finish before the cancellation arrived.
    f.page->runningOperation->cancel();
    released = true;
    f.waitUntilFinished();
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::cancelled);
    // Cancelling is neither success nor failure, so it leaves no message and no path.
    EXPECT_FALSE(f.coordinator.notice().has_value());
    EXPECT_FALSE(f.coordinator.revealURL().has_value());
    EXPECT_TRUE(namesIn(f.out).empty()) << ::testing::PrintToString(namesIn(f.out));
}

TEST(MaintenanceBackupSet, TheNoticeCountsTheModelsCapturedWhenPressed) {
    // Each row gives the installed models, the settings switch and the exact notice expected. Zero
    // models is a valid set as long as the settings are included.
    struct Case {
        std::vector<std::string> installed;
        bool settings;
        std::string notice;
    };
    const Case cases[] = {
        {{"m1", "m2"}, true, "Verified backup set created for 2 models and System Settings."},
        {{}, true, "Verified backup set created for 0 models and System Settings."},
        {{"m1"}, false, "Verified backup set created for 1 models."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        BackupFixture f;
        // Models are installed before the page is built, and none is excluded, so all of them
        // count as selected.
        for (const std::string& id : c.installed) f.install(id);
        f.makeWithFakeEngine();
        f.page->backUpSettingsWithModels.set(c.settings);
        f.page->backUpMaintenanceSelection();
        EXPECT_EQ(f.folderTitles, QStringList{"Choose Folder for Backup Set"});
        ASSERT_TRUE(f.coordinator.progress().has_value());
        EXPECT_EQ(f.coordinator.progress()->operation, KORVELMaintenanceOperation::modelBackup);
        EXPECT_EQ(f.coordinator.progress()->phase, "Preparing backup set");
        // Changes after the press do not reach the running backup.
        f.page->excludedBackupModelIDs.set({"m1", "m2"});
        // In the first row the selection now holds no models and no settings, yet the notice must
        // still speak of 2 models and System Settings.
        f.page->backUpSettingsWithModels.set(!c.settings);
        f.waitUntilFinished();
        EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed) << f.coordinator.notice().value_or("");
        EXPECT_EQ(f.coordinator.notice(), c.notice);
        const std::vector<std::string> made = namesIn(f.out);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(made[0].starts_with("KORVEL-Backup-")) << made[0];
        EXPECT_EQ(f.coordinator.revealURL(), f.out / made[0]);
        // Counts the files on disk as well, so a correct notice can't hide a missing archive: two
        // installed models need two files with this prefix.
        std::size_t modelArchives = 0;
        for (const std::string& name : namesIn(f.out / made[0])) modelArchives += name.starts_with("KORVEL-Model-") ? 1 : 0;
        EXPECT_EQ(modelArchives, c.installed.size());
    }
}

TEST(MaintenanceBackupSet, NothingSelectedAsksForNoFolder) {
    BackupFixture f;
    f.makeWithFakeEngine();
    // No model is installed and the settings are switched off, so the selection is empty and the
    // page must stop before it asks for a folder.
    f.page->backUpSettingsWithModels.set(false);
    f.page->backUpMaintenanceSelection();
    EXPECT_TRUE(f.folderTitles.isEmpty());
    EXPECT_FALSE(f.coordinator.isRunning());
}

// ---- Client-connections archive steps ----

KORVELClientConnectionsBackupPayload clientPayload() {
    // One enabled connection without a saved key; the second half of the entry stays empty.
    ProviderConnection connection;
    connection.name = "Lab";
    connection.baseURL = "https://api.example.com/v1";
    connection.enabled = true;
    KORVELClientConnectionsBackupPayload payload;
    payload.entries = {{connection, std::nullopt}};
    return payload;
}

// Runs a task to its end on the fixture's executor. Events are handled until the outcome is
// decided, and wait() then returns the value or throws the task's exception again. Waiting for the
// decision first matters because the task may need this thread's event loop to go on.
template <class T>
T await(BackupFixture& f, Task<T> task) {
    auto outcome = start(f.executor, std::move(task));
    EXPECT_TRUE(waitFor([&] { return outcome.isDecided(); }));
    // A void task has no value to return, but wait() is still called so that its exception reaches
    // the caller.
    if constexpr (std::is_void_v<T>) {
        outcome.wait();
    } else {
        return outcome.wait();
    }
}

// Turns a task into text: an empty string means that it succeeded, and otherwise the result is the
// description of the exception. A value returned by the task is dropped.
template <class T>
std::string failureOf(BackupFixture& f, Task<T> task) {
    try {
        (void)await(f, std::move(task));
    } catch (...) {
        return errorDescription(std::current_exception());
    }
    return "";
}

TEST(MaintenanceClientArchive, InspectionOpensTheRestorePromptWithThePasswordModeOrShowsTheIssue) {
    BackupFixture f;
    f.makeWithFakeEngine();
    const fs::path plain = clientConnectionsBackupDestination(f.out, sampleNow());
    await(f, f.page->writeClientArchive(clientPayload(), plain, std::nullopt));
    const fs::path sealed = f.out / "sealed.korvelclientbackup";
    // The same payload is written with a password this time, so the two files differ in protection
    // and not in content.
    await(f, f.page->writeClientArchive(clientPayload(), sealed, std::string("correct horse battery")));

    // The inspecting flag has to be set as soon as the call returns and cleared when the task is
    // finished, so it is checked on both sides of the wait.
    const auto inspect = [&](const fs::path& file) {
        const WorkspaceTask task = f.page->inspectClientArchive(file);
        EXPECT_TRUE(f.page->inspectingClientArchive());
        EXPECT_TRUE(waitFor([&] { return task.isFinished(); }));
        EXPECT_FALSE(f.page->inspectingClientArchive());
    };
    inspect(plain);
    EXPECT_EQ(f.page->clientArchivePrompt(), KORVELClientArchivePrompt::restore(plain, false));
    EXPECT_FALSE(f.page->clientArchiveInspectionIssue().has_value());
    inspect(sealed);
    EXPECT_EQ(f.page->clientArchivePrompt(), KORVELClientArchivePrompt::restore(sealed, true));
    // The two prompts differ only in the password flag, so the hash must take that flag into
    // account too.
    EXPECT_NE(std::hash<KORVELClientArchivePrompt>()(KORVELClientArchivePrompt::restore(sealed, true)),
              std::hash<KORVELClientArchivePrompt>()(KORVELClientArchivePrompt::restore(sealed, false)));

    // Neither a text file nor a FIFO is an archive; the FIFO does not block the read.
    const std::string damaged = "This file is not a supported Client Connections backup, or it is damaged.";
    test::writeFile(f.out / "notes.korvelclientbackup", "just some text that is long enough to pass the size check");
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    // The inspection must therefore notice the file type or open it without blocking.
    ASSERT_EQ(::mkfifo((f.out / "pipe.korvelclientbackup").c_str(), 0600), 0);
    for (const char* name : {"notes.korvelclientbackup", "pipe.korvelclientbackup"}) {
        SCOPED_TRACE(name);
        // The sealed archive left its prompt behind. Clearing it makes the last check speak about
        // this inspection alone.
        f.page->clientArchivePrompt.set(std::nullopt);
        inspect(f.out / name);
        EXPECT_EQ(f.page->clientArchiveInspectionIssue(), damaged);
        EXPECT_FALSE(f.page->clientArchivePrompt().has_value());
    }
}

TEST(MaintenanceClientArchive, TheWriteAndReadStepsPassTheArchivesErrorsUnchanged) {
    BackupFixture f;
    f.makeWithFakeEngine();
    const fs::path first = clientConnectionsBackupDestination(f.out, sampleNow());
    await(f, f.page->writeClientArchive(clientPayload(), first, std::string("correct horse battery")));
    // Asked again after the first file exists, with the same time, so the answer moves on to the
    // suffix -2.
    const fs::path second = clientConnectionsBackupDestination(f.out, sampleNow());
    EXPECT_EQ(second.filename(), "KORVEL-Client-Connections-20250102-030405-2.korvelclientbackup");
    // Writes to the path that is already taken. The step must refuse and not overwrite, and the
    // read that follows shows that the first archive is still intact.
    EXPECT_EQ(failureOf(f, f.page->writeClientArchive(clientPayload(), first, std::nullopt)),
              "A file already exists at the backup destination. Choose a new name.");

    const auto read = await(f, f.page->readClientArchive(first, std::string("correct horse battery")));
    EXPECT_TRUE(read.archiveAuthenticated);
    ASSERT_EQ(read.payload.entries.size(), 1u);
    EXPECT_EQ(read.payload.entries[0].configuration.name, "Lab");
    // A wrong password and a damaged file share one message, so the reader isn't told which of the
    // two it was.
    EXPECT_EQ(failureOf(f, f.page->readClientArchive(first, std::string("wrong horse battery"))),
              "The backup password is incorrect or the encrypted file was damaged.");
}

// ---- Client-connections backup and restore ----

const std::string keyA = "sk-test-key-aaaaaaaaaaaaaaaa";

// A connection that needs no key at all, in contrast to one that needs a key and has none. The
// notices count the two differently.
ProviderConnection keyless(const std::string& name) {
    ProviderConnection connection = test::draftConnection(name);
    connection.authentication = ProviderConnection::Authentication::none;
    return connection;
}

// Adds a real connection store to the backup fixture. The store must be in place before
// makeWithFakeEngine() builds the page, or the page would work with a different one.
struct ClientFixture : BackupFixture {
    fs::path clientFile = folder / "Client" / "Connections.json";

    // An empty path keeps the default file in the fixture's own folder; a given path puts the
    // store elsewhere.
    explicit ClientFixture(fs::path file = {}) {
        if (!file.empty()) clientFile = std::move(file);
        stored = std::make_shared<StoredProviderConnectionStore>(executor, clientFile, keys);
        makeWithFakeEngine();
    }
    // Gives back an object in both cases: no text yields a password object without a value, not a
    // null pointer.
    std::shared_ptr<const KORVELClientArchivePassword> password(std::optional<std::string> text) {
        if (!text) return std::make_shared<KORVELClientArchivePassword>();
        return std::make_shared<KORVELClientArchivePassword>(std::move(*text));
    }
    // Returns an empty string on success and the error text otherwise, so callers compare with ""
    // to require success. Without a text the archive is written unprotected.
    std::string backUp(bool includeKeys, std::optional<std::string> text = std::nullopt) {
        return failureOf(*this, page->backUpClientConnections(out, includeKeys, password(std::move(text))));
    }
    std::string restore(const fs::path& file, std::optional<std::string> text = std::nullopt) {
        return failureOf(*this, page->restoreClientConnections(file, password(std::move(text))));
    }
    std::optional<std::string> notice() const { return coordinator.notice(); }
    // A connection whose method needs a key and that has none saved, as an unsealed restore
    // leaves it.
    void addWithoutKey(const std::string& name) {
        KORVELClientConnectionsBackupPayload payload;
        payload.entries = {{test::draftConnection(name), std::nullopt}};
        stored->restoreClientBackup(payload, false);
    }
};

TEST(MaintenanceClientConnections, BackupNoticesCountTheKeysAndTheConnectionsThatHadNone) {
    ClientFixture f;
    // Sets up one connection of each kind: one with a saved key, one that needs none and one that
    // needs a key but lacks it.
    const ProviderConnection withKey = f.stored->save(test::draftConnection("Keyed"), keyA);
    f.stored->save(keyless("Open"), "");
    f.addWithoutKey("Missing key");
    (void)withKey;

    // Keys are left out here, so the count is 0 although one is saved, and missing keys aren't
    // mentioned.
    EXPECT_EQ(f.backUp(false), "");
    EXPECT_EQ(f.notice(), "Client Connections backup verified with 0 API keys.");
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed);
    const fs::path first = f.out / "KORVEL-Client-Connections-20250102-030405.korvelclientbackup";
    EXPECT_EQ(f.coordinator.revealURL(), first);
    EXPECT_TRUE(fs::exists(first));

    // One key is saved and one connection lacks its key. The connection that needs none doesn't
    // count as missing, or the notice would speak of two.
    EXPECT_EQ(f.backUp(true, "correct horse battery"), "");
    EXPECT_EQ(f.notice(), "Client Connections backup verified with one API key. One connection had no saved key.");
    EXPECT_EQ(f.coordinator.revealURL(), f.out / "KORVEL-Client-Connections-20250102-030405-2.korvelclientbackup");

    // A second connection without its key moves the wording from "One connection" to "2
    // connections".
    f.addWithoutKey("Also missing");
    EXPECT_EQ(f.backUp(true, "correct horse battery"), "");
    EXPECT_EQ(f.notice(), "Client Connections backup verified with one API key. 2 connections had no saved key.");
    // Reads the file back and asks for its mode, which shows that the backup with keys is really
    // password-protected on disk.
    EXPECT_EQ(KORVELClientConnectionsArchive::mode(KORVELClientConnectionsArchive::readFile(*f.coordinator.revealURL())),
              KORVELClientConnectionsArchive::Mode::password);
}

TEST(MaintenanceClientConnections, RestoreNoticesSayWhatCameBackWhatWasKeptAndWhatNeedsAKey) {
    // Declared outside the blocks below, so the copied archives remain when the fixtures that made
    // them are gone.
    const TemporaryFolder archives;
    // A plain archive of four keyless connections, one of which the new store already has.
    fs::path plain;
    ProviderConnection kept;
    {
        ClientFixture source(archives / "source.json");
        kept = source.stored->save(keyless("One"), "");
        for (const char* name : {"Two", "Three", "Four"}) source.stored->save(keyless(name), "");
        ASSERT_EQ(source.backUp(false), "");
        plain = *source.coordinator.revealURL();
        // The source fixture ends with this block, so the archive is copied out of its output
        // folder and the path is pointed at the copy.
        fs::copy_file(plain, archives / plain.filename());
        plain = archives / plain.filename();
    }
    {
        ClientFixture f;
        // Saves the very connection that the archive also holds. Of its four entries one is
        // therefore kept and three are restored.
        ProviderConnection same = kept;
        f.stored->save(same, "");
        ASSERT_EQ(f.stored->connections().size(), 1u);
        EXPECT_EQ(f.restore(plain), "");
        EXPECT_EQ(f.notice(),
                  "Client connections restored: 3. Existing connections kept: 1. Review and enable the imported connections in Settings → Client.");
        // A restore creates no file for the user, so there is nothing to reveal.
        EXPECT_EQ(f.coordinator.revealURL(), std::nullopt);
        EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::completed);
    }

    // A sealed archive with a key, a keyed connection without one and the default.
    fs::path sealed;
    {
        ClientFixture source(archives / "sealed-source.json");
        const ProviderConnection keyed = source.stored->save(test::draftConnection("Keyed"), keyA);
        source.addWithoutKey("Bare");
        // The default names a connection by its ID and version, so it can be set only after the
        // save has returned both.
        source.stored->setDefault(KORVELProviderTarget{keyed.id, "m1", keyed.version});
        ASSERT_EQ(source.backUp(true, "correct horse battery"), "");
        sealed = archives / "sealed.korvelclientbackup";
        fs::copy_file(*source.coordinator.revealURL(), sealed);
    }
    ClientFixture f;
    // The error reaches the caller, which stands for the dialog, and also the coordinator's
    // notice.
    EXPECT_EQ(f.restore(sealed, std::string("wrong horse battery")), "The backup password is incorrect or the encrypted file was damaged.");
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    EXPECT_EQ(f.notice(), "The backup password is incorrect or the encrypted file was damaged.");
    // The same store is used again after the failed attempt. Both connections count as restored
    // and none as kept, so the wrong password had added nothing.
    EXPECT_EQ(f.restore(sealed, std::string("correct horse battery")), "");
    // Two connections came back. Keyed brought its key along, so Bare is the one that still needs
    // a key.
    EXPECT_EQ(f.notice(),
              "Client connections restored: 2. Restored connections that need an API key in Settings → Client: 1. The saved Client default was restored.");
}

TEST(MaintenanceClientConnections, RefusalsReachTheDialogAndTheStatusAreaButABusyCoordinatorIsNotTold) {
    ClientFixture f;
    f.stored->save(keyless("Open"), "");
    const std::string busy = "Wait for the current Local model operation or factory reset to finish before starting another reset.";

    // The coordinator is taken by another operation. The refusal goes back to the caller alone,
    // because writing it to the coordinator would disturb the progress of the operation that owns
    // it.
    ASSERT_TRUE(f.coordinator.begin(KORVELMaintenanceOperation::dataBackup, "Preparing backup", sampleNow()));
    EXPECT_EQ(f.backUp(false), busy);
    EXPECT_TRUE(f.coordinator.isRunning());
    EXPECT_EQ(f.coordinator.notice(), std::nullopt) << "the running operation is left alone";
    // Frees the coordinator; otherwise the next refusal would again come from the running
    // operation and not from the model library.
    f.coordinator.finish(MaintenanceOutcome::completed);

    // The reason now lies in the model and the coordinator is free, so the same text is returned
    // and also recorded as a failed outcome.
    f.model->activeModelManagementOperations.set(1);
    EXPECT_EQ(f.backUp(false), busy);
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    EXPECT_EQ(f.notice(), busy);
    // Back to zero, so that the folder check below is what refuses the backup.
    f.model->activeModelManagementOperations.set(0);

    // Passes the managed model folder itself as the destination. The refusal must come before
    // anything is written, so that folder and the normal output folder both stay empty.
    EXPECT_EQ(failureOf(f, f.page->backUpClientConnections(f.storage / "Models", false, f.password(std::nullopt))),
              "Choose a backup folder outside KORVEL’s managed model library.");
    EXPECT_EQ(f.coordinator.outcome(), MaintenanceOutcome::failed);
    EXPECT_TRUE(namesIn(f.storage / "Models").empty());
    EXPECT_TRUE(namesIn(f.out).empty());
}

}  // namespace
