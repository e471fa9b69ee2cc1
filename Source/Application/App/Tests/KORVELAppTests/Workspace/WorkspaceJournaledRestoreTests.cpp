/*
 * Drives backup, restore and start-up recovery through the workspace model and checks the files
 * and records left on disk. A test fills the store through its own short-lived repository, backs
 * it up, changes records or managed files, and restores with an observer that looks in or
 * interferes at named journal steps. Each restore keeps its state in a folder under
 * `RestoreTransactions`, which is gone after a success or a complete rollback and stays when
 * recovery is still needed. Creating another model over the same storage root plays the part of a
 * restart.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELJournaledDataRestore.h"
#include "Backup/KORVELRestoreRecoveryError.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELPlatform/VolumeCapacity.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"
#include "Support/MaintenanceRecords.h"

namespace korvel {
namespace {

using test::describe;
using test::readFile;
using test::sampleNotebook;
using test::sampleSession;
namespace fs = std::filesystem;
using RecoveryCase = KORVELRestoreRecoveryError::Case;

// Restores through the workspace model with the production engines over a real store: the
// archive engine writes and validates real archives, the journaled restore changes real files.
class WorkspaceJournaledRestoreTests : public ::testing::Test, public test::MaintenanceFixture {
protected:
    fs::path storeURL() const { return storageRoot / "Database" / "KORVEL.sqlite"; }
    fs::path transactions() const { return storageRoot / "RestoreTransactions"; }

    // A model over the store with the production engines; `observer` watches the restore.
    // The journal bound of these models: the production one is gigabytes, too large to pass here.
    static constexpr std::uint64_t journalBound = 1ULL << 27;

    // Loads before returning, so a caller can check straight away what start-up made of a
    // transaction left on disk. Calling it again in one test acts as a restart over the same
    // files. The observer runs inside the restore, and what it throws fails the restore at that
    // step.
    WorkspaceModel& makeProduction(KORVELJournaledDataRestore::StepObserver observer = {}) {
        auto c = maintenanceCollaborators();
        c.repository = std::make_shared<CoreDataSessionRepository>(storeURL(), false);
        // An empty factory leaves the model with its default archive engine, which finds its files
        // through the storage root variable set by this fixture.
        c.backupServiceFactory = {};
        c.dataRestore = std::make_shared<KORVELJournaledDataRestore>(std::move(observer), journalBound);
        auto& model = make(std::move(c));
        run(model.load());
        return model;
    }
    // Writes the given records and leaves others in the store alone, so an omitted Session stays
    // as it was. The model does not see these writes until it loads again. Notebooks go before
    // Sessions, which may refer to them.
    void save(const KORVELDataStoreSnapshot& records) {
        CoreDataSessionRepository store(storeURL(), false);
        // Reading first lets an edit replace the revision it has seen.
        (void)store.sessions();
        for (const auto& notebook : records.projects) store.save(notebook);
        for (const auto& folder : records.folders) store.save(folder);
        for (const auto& session : records.sessions) store.save(session);
    }
    KORVELDataStoreSnapshot stored() { return CoreDataSessionRepository(storeURL(), false).dataSnapshot(); }
    // Adds an attachment holding `bytes` to the Session and writes its managed copy.
    void attach(KORVELSession& session, const std::string& name, const std::string& bytes) {
        // Size and hash are taken from the same bytes that are written, so record and file agree.
        // The file exists at once, but the record is just in the passed Session until the caller
        // saves it.
        KORVELAcceptedAttachment attachment = test::textAttachment(name);
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        KORVELManagedAttachmentStorage::writeManagedCopy(storageRoot, session.id, attachment.id, name, bytes);
        session.attachments.push_back(attachment);
    }
    // The path depends on the IDs and the display name alone, so an edited copy of a Session with
    // the same attachments leads to the same files.
    fs::path managed(const KORVELSession& session, std::size_t index) const {
        const auto& attachment = session.attachments.at(index);
        return storageRoot / "Sessions" / session.id.uuidString() / "Attachments" / attachment.id.uuidString() / attachment.displayName;
    }
    // Backs up the store `session` alone makes, restores it and checks the round trip and the
    // journal, which a start-up reads with the production bound.
    void roundTripLargeStore(const KORVELSession& session) {
        save({{session}, {}, {}});
        const KORVELDataStoreSnapshot backedUp = stored();

        // The production journal bound, and the journal read back as a start-up would read it.
        std::optional<std::size_t> journalBytes;
        std::size_t pendingJournals = 0;
        auto c = maintenanceCollaborators();
        c.repository = std::make_shared<CoreDataSessionRepository>(storeURL(), false);
        c.backupServiceFactory = {};
        c.dataRestore = std::make_shared<KORVELJournaledDataRestore>([&](std::string_view step) {
            // At this step the journal is on disk and the transaction still open, so the first
            // directory entry is the one transaction. After the restore it is gone, which is why
            // size and content are captured here.
            if (step != "journal staged") return;
            journalBytes = fs::file_size(fs::directory_iterator(transactions())->path() / "journal.json");
            // A default-constructed restore uses the production bound, as the one under test does,
            // so a journal that could be written but not read back would show up here.
            const auto pending = KORVELJournaledDataRestore().pending(storageRoot);
            pendingJournals = pending.size();
            if (!pending.empty()) {
                EXPECT_TRUE(pending.front().journal.original.hasSameRecords(backedUp));
            }
        });
        auto& model = make(std::move(c));
        // Hundreds of megabytes pass through the store, the archiver and the journal: a loaded
        // machine needs more than the usual bound.
        const auto runLong = [&](Task<void> task) { test::driveUntilDecided(executor, start(executor, std::move(task)), std::chrono::minutes(3)); };
        runLong(model.load());
        runLong(model.createDataBackup(backups / "data.zip", {true, true, true}, recorder()));

        runLong(model.restoreDataBackup(backups / "data.zip", recorder()));
        EXPECT_EQ(onMain([&] { return model.errorMessage(); }), std::nullopt);
        // Nothing was edited between backup and restore, so the store has to come out with the
        // same records.
        EXPECT_TRUE(stored().hasSameRecords(backedUp));
        ASSERT_TRUE(journalBytes.has_value());
        // Both callers put 40 MiB of text into their Session's records. With the original and the
        // incoming copy the journal must exceed 2 × 40 MiB = 83,886,080 bytes; a smaller one would
        // lack a copy.
        EXPECT_GT(*journalBytes, 2 * (40ULL << 20)) << "both copies of the scoped records";
        EXPECT_EQ(pendingJournals, 1u);
        EXPECT_TRUE(noTransactionLeft());
    }
    // The restore may remove the parent folder or leave it empty; both count as finished.
    bool noTransactionLeft() const { return !fs::exists(transactions()) || fs::is_empty(transactions()); }
    // Gives the file progress of one phase in the order reported, such as "1/3", "2/3", "3/3".
    // Reports in other units are skipped before the counts are dereferenced.
    std::vector<std::string> fileCounts(const std::string& phase) const {
        std::vector<std::string> counts;
        for (const auto& r : reports) {
            if (r.phase == phase && r.unit == KORVELMaintenanceProgressUnit::files) {
                counts.push_back(std::to_string(*r.completed) + "/" + std::to_string(*r.total));
            }
        }
        return counts;
    }

    // Storage of the default archive engine.
    test::ScopedEnvironment storage{"KORVEL_STORAGE_ROOT", storageRoot.c_str()};
    KORVELProject notebook = sampleNotebook("Work");
    KORVELSession first = sampleSession("First", Date{100});
    KORVELSession second = sampleSession("Second", Date{200});
};

TEST_F(WorkspaceJournaledRestoreTests, ASessionWithMoreTurnTextThanASettingsFileHoldsIsBackedUpAndRestored) {
    // 160 turns of 256 KiB make 40 MiB of turn text, the amount the journal size check relies on.
    // Roles alternate, starting with the user, and the fill letter starts again at 'a' after 26
    // turns.
    for (int index = 0; index < 160; ++index) {
        first.turns.push_back(test::sampleTurn(index % 2 == 0 ? KORVELTurnRole::user : KORVELTurnRole::assistant, Date{101},
                                               std::string(256U << 10, static_cast<char>('a' + index % 26))));
    }
    roundTripLargeStore(first);
}

TEST_F(WorkspaceJournaledRestoreTests, ASessionWithA40MiBTextAttachmentIsBackedUpAndRestoredWithItsExtractedText) {
    std::string text(40U << 20, 'x');
    // A newline at offsets 0, 997, 1994 and so on gives the text lines. Each takes two bytes once
    // escaped in JSON, so the journal's copy is larger than the text itself.
    for (std::size_t offset = 0; offset < text.size(); offset += 997) text[offset] = '\n';
    attach(second, "large.txt", text);
    // The text is now in the record as well as in the managed file. It is the record's copy that
    // passes through the journal.
    second.attachments.back().extractedText = text;
    // The text is plain ASCII, so its byte count is also its character count.
    second.attachments.back().extractedCharacterCount = static_cast<std::int64_t>(text.size());
    roundTripLargeStore(second);
    EXPECT_EQ(readFile(managed(second, 0)), text);
}

TEST_F(WorkspaceJournaledRestoreTests, ARestoreBringsBackTheBackupsRecordsAndFilesAndLeavesTheRestAlone) {
    first.projectID = notebook.id;
    attach(first, "one.txt", "one as backed up");
    attach(first, "two.pdf", "two as backed up");
    attach(second, "three.txt", "three as backed up");
    save({{first, second}, {notebook}, {}});
    std::vector<std::string> journalPhases;
    auto& model = makeProduction([&](std::string_view step) {
        // The filter has to come first: the lines below expect a transaction folder with a journal
        // in it.
        if (!step.starts_with("journal ")) return;
        const fs::path folder = fs::directory_iterator(transactions())->path();
        // Takes the phase from the file and not from the step's name, which shows that each phase
        // had reached the disk when its step was announced.
        journalPhases.push_back(JSON::parse(readFile(folder / "journal.json"))["phase"].get<std::string>());
    });
    run(model.createDataBackup(backups / "data.zip", {true, true, true}, recorder()));

    // Edits after the backup, and a Session it does not hold.
    KORVELSession edited = first;
    // The changes cover different cases: an edited Session, a renamed notebook, a Session unknown
    // to the backup, an edited file and a deleted one. Second and its file stay untouched.
    edited.title = "First, edited";
    edited.updatedAt = Date{300};
    KORVELProject renamed = notebook;
    renamed.name = "Renamed";
    const KORVELSession outside = sampleSession("Outside", Date{400});
    save({{edited, outside}, {renamed}, {}});
    test::writeFile(managed(first, 0), "one edited");
    fs::remove(managed(first, 1));
    // The edits went through another repository, so the model has to read them before it restores.
    run(model.load());

    // Drops the backup's progress, so the counts checked below belong to the restore alone.
    reports.clear();
    run(model.restoreDataBackup(backups / "data.zip", recorder()));
    const KORVELDataStoreSnapshot now = stored();
    const KORVELDataStoreSnapshot backedUp{{first, second}, {notebook}, {}};
    // Limiting the store to the backup's scope takes Outside out of the comparison. The next two
    // checks cover it: First, Second and Outside make three Sessions.
    EXPECT_TRUE(now.limited(KORVELDataRestoreScope(backedUp)).hasSameRecords(backedUp));
    EXPECT_NE(std::find(now.sessions.begin(), now.sessions.end(), outside), now.sessions.end());
    EXPECT_EQ(now.sessions.size(), 3u);
    const std::vector<std::pair<fs::path, std::string>> files{
        {managed(first, 0), "one as backed up"}, {managed(first, 1), "two as backed up"}, {managed(second, 0), "three as backed up"}};
    for (const auto& [path, bytes] : files) {
        EXPECT_EQ(readFile(path), bytes) << path;
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // The mask drops the file type and keeps the permission and special bits, so a restored
        // file must be readable and writable by its owner and nobody else.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
    }
    EXPECT_TRUE(noTransactionLeft());
    EXPECT_EQ(fileCounts("Staging and verifying attachments"), (std::vector<std::string>{"1/3", "2/3", "3/3"}));
    EXPECT_EQ(fileCounts("Installing staged attachments"), (std::vector<std::string>{"1/3", "2/3", "3/3"}));
    EXPECT_EQ(journalPhases, (std::vector<std::string>{"staged", "installing", "committed"}));
    EXPECT_TRUE(onMain([&] { return model.didLoadSessionStoreSuccessfully(); }));
    EXPECT_EQ(onMain([&] { return model.sessions().size(); }), 3u);
    EXPECT_TRUE(fs::is_empty(storageRoot / "Temporary"));
}

TEST_F(WorkspaceJournaledRestoreTests, ATargetEditedBeforeInstallingStopsTheRestoreAndTheUnfinishedRollbackKeepsRecoveryMode) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) attach(first, name, std::string("backed up ") + name);
    save({{first}, {}, {}});
    auto& backupModel = makeProduction();
    run(backupModel.createDataBackup(backups / "data.zip", {false, true, false}, recorder()));
    std::vector<std::string> before;
    // The current files differ from the backed-up ones, so the checks below can tell a kept or
    // rolled-back file from an installed one.
    for (std::size_t i = 0; i < 3; ++i) {
        test::writeFile(managed(first, i), "current " + std::to_string(i));
        before.push_back(SHA256::hex(readFile(managed(first, i))));
    }

    auto& model = makeProduction([&](std::string_view step) {
        // The edit lands after the transaction was staged, so c.txt no longer holds the bytes it
        // had when the restore began, nor the backup's. Neither installing nor rolling back may
        // overwrite it.
        if (step == "journal staged") test::writeFile(managed(first, 2), "edited by the user");
    });
    EXPECT_EQ(describe(failureOf(model.restoreDataBackup(backups / "data.zip", recorder()))),
              KORVELRestoreRecoveryError::description(RecoveryCase::rollbackIncomplete));
    // The first two files must hold their bytes from before the restore, while the third keeps the
    // user's edit. The rollback is therefore incomplete and its transaction has to stay for the
    // next start.
    EXPECT_EQ(SHA256::hex(readFile(managed(first, 0))), before[0]);
    EXPECT_EQ(SHA256::hex(readFile(managed(first, 1))), before[1]);
    EXPECT_EQ(readFile(managed(first, 2)), "edited by the user");
    EXPECT_TRUE(onMain([&] { return model.sessionRecoveryMessage().has_value(); }));
    EXPECT_FALSE(noTransactionLeft());

    // The leftover transaction is met again at start-up. c.txt still has the foreign content, so
    // this attempt is refused too, now with the reason that the source changed, and the
    // transaction is kept.
    auto& restarted = makeProduction();
    EXPECT_TRUE(onMain([&] { return restarted.sessionRecoveryMessage().has_value(); }));
    EXPECT_EQ(onMain([&] { return restarted.errorMessage(); }), KORVELRestoreRecoveryError::description(RecoveryCase::sourceChanged));
    EXPECT_FALSE(noTransactionLeft());
}

TEST_F(WorkspaceJournaledRestoreTests, AFailedFirstInstallIsRolledBackWithoutRewritingATargetAndLeavesEditingOn) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) attach(first, name, std::string("backed up ") + name);
    save({{first}, {}, {}});
    auto& backupModel = makeProduction();
    run(backupModel.createDataBackup(backups / "data.zip", {false, true, false}, recorder()));
    KORVELSession edited = first;
    // The stored title differs from the backup's, so a rollback that left the backup's records in
    // place would fail the comparison with `before`.
    edited.title = "Edited since";
    edited.updatedAt = Date{300};
    save({{edited}, {}, {}});
    const auto inodeOf = [](const fs::path& path) {
        struct stat status {};
        // EXPECT is needed here: a fatal assertion returns without a value and does not compile in
        // a lambda that returns one.
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_ino;
    };
    std::vector<ino_t> inodes;
    for (std::size_t i = 0; i < 3; ++i) {
        test::writeFile(managed(first, i), "current " + std::to_string(i));
        // The inode is read after the write, since the write may itself put a new file in place.
        // Replacing a file by renaming another over it changes the inode even when the bytes are
        // the same, which a comparison of contents would miss.
        inodes.push_back(inodeOf(managed(first, i)));
    }
    const KORVELDataStoreSnapshot before = stored();

    // The volume fills as the first replacement starts.
    auto& model = makeProduction([&](std::string_view step) {
        // Thrown once the journal says installing but before the first target is touched. The
        // rollback thus starts from a phase in which files may have been replaced, and has to find
        // that none were.
        if (step == "journal installing") throw FileError("written", managed(first, 0), ENOSPC);
    });
    EXPECT_EQ(describe(failureOf(model.restoreDataBackup(backups / "data.zip", recorder()))),
              "The file \u201Ca.txt\u201D couldn\u2019t be written: No space left on device.");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(readFile(managed(first, i)), "current " + std::to_string(i)) << i;
        EXPECT_EQ(inodeOf(managed(first, i)), inodes[i]) << i << ": never rewritten";
    }
    EXPECT_TRUE(stored().hasSameRecords(before));
    EXPECT_TRUE(noTransactionLeft());
    // The rollback was complete, so the failure is an ordinary error: no recovery mode, and the
    // loaded store stays usable.
    EXPECT_EQ(onMain([&] { return model.sessionRecoveryMessage(); }), std::nullopt);
    EXPECT_TRUE(onMain([&] { return model.didLoadSessionStoreSuccessfully(); }));
}

TEST_F(WorkspaceJournaledRestoreTests, ARestoreWhoseCopiesDoNotFitTheVolumeIsRefusedUpFrontAndWritesNothing) {
    // 3 × 400 MiB over 3 × 200 MiB with about 3,100 MiB free: the extraction and its headroom
    // fit, the extraction's New/ and Original/ copies with the largest replacement and the
    // headroom do not.
    constexpr std::size_t incomingBytes = 400U << 20;
    constexpr std::size_t currentBytes = 200U << 20;
    const auto bytesOf = [](std::size_t size, char fill) {
        std::string bytes(size, fill);
        // Marks the start of each MiB with its index, so the third block starts with 2. Blocks
        // that change places show up in a comparison, unless they are 256 apart, where the value
        // wraps.
        for (std::size_t offset = 0; offset < bytes.size(); offset += 1U << 20) bytes[offset] = static_cast<char>(offset >> 20);
        return bytes;
    };
    KORVELSession session = sampleSession("Large files", Date{10});
    // The backup is made from a copy of the store on the test's own disk.
    const fs::path source = folder / "Source";
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        const std::string bytes = bytesOf(incomingBytes, name[0]);
        KORVELAcceptedAttachment attachment = test::textAttachment(name);
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        // Written below `source` and not the storage root, which is why `attach` is not used here.
        KORVELManagedAttachmentStorage::writeManagedCopy(source, session.id, attachment.id, name, bytes);
        session.attachments.push_back(attachment);
    }
    {
        KORVELArchiveBackupService::Options options;
        // Both roots are overridden to keep this backup's reading and checking away from the
        // storage root, which is about to be covered by the mount.
        options.applicationSupportRootOverride = source;
        options.temporaryRootOverride = folder / "Check";
        KORVELArchiveBackupService(options).createDataBackup(backups / "data.zip", {false, true, false}, {}, {}, {session}, {});
    }
    // Frees the 1,200 MiB source copy; from here on the archive is enough.
    fs::remove_all(source);
    fs::remove_all(folder / "Check");

    // The mount hides whatever the storage root held before, so the store and the current files
    // are created after it. Without the rights to mount, the test is skipped and does not fail.
    if (::mount("tmpfs", storageRoot.c_str(), "tmpfs", 0, "size=3800m,mode=0700") != 0) {
        GTEST_SKIP() << "a tmpfs for the storage root needs root's rights: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        // Runs on each way out of the test, failed assertions included. Detaching works even while
        // a model still has its database open there, where a plain unmount would report the volume
        // as busy.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{storageRoot};
    KORVELSession edited = session;
    edited.title = "Edited since";
    edited.updatedAt = Date{20};
    save({{edited}, {}, {}});
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& attachment = session.attachments[i];
        // The current files have the same paths as the incoming ones, half their size and other
        // fill letters: x, y and z.
        KORVELManagedAttachmentStorage::writeManagedCopy(storageRoot, session.id, attachment.id, attachment.displayName,
                                                         bytesOf(currentBytes, static_cast<char>('x' + i)));
    }
    const std::uint64_t available = availableVolumeBytes(storageRoot);
    // The window makes the refusal come from the right check. 3,800 MiB less 600 MiB of current
    // files leaves at most 3,200. The extraction takes 1,200; New/ with 1,200, Original/ with 600
    // and the largest replacement with 400 bring that to 3,400, above the upper limit even without
    // headroom.
    ASSERT_GT(available, 3000ULL << 20);
    ASSERT_LT(available, 3300ULL << 20);
    const KORVELDataStoreSnapshot before = stored();
    const auto inodeOf = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_ino;
    };
    std::vector<ino_t> inodes;
    for (std::size_t i = 0; i < 3; ++i) inodes.push_back(inodeOf(managed(session, i)));

    auto& model = makeProduction();
    // Over a gigabyte is extracted and hashed first: a loaded machine needs more than the usual bound.
    std::exception_ptr failure;
    try {
        test::driveUntilDecided(executor, start(executor, model.restoreDataBackup(backups / "data.zip", recorder())), std::chrono::minutes(3));
    } catch (...) {
        failure = std::current_exception();
    }
    EXPECT_EQ(describe(failure), "There is insufficient available disk space for this backup or restore.");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(inodeOf(managed(session, i)), inodes[i]) << i;
        EXPECT_EQ(fs::file_size(managed(session, i)), currentBytes) << i;
        EXPECT_EQ(readFile(managed(session, i)), bytesOf(currentBytes, static_cast<char>('x' + i))) << i;
    }
    EXPECT_TRUE(stored().hasSameRecords(before));
    EXPECT_TRUE(noTransactionLeft());
    EXPECT_TRUE(!fs::exists(storageRoot / "Temporary") || fs::is_empty(storageRoot / "Temporary"));
    EXPECT_EQ(onMain([&] { return model.sessionRecoveryMessage(); }), std::nullopt);
    // The slack of 64 MiB allows for small changes in the store; an extraction left behind would
    // take 1,200 MiB and fail the check.
    EXPECT_GE(availableVolumeBytes(storageRoot) + (64U << 20), available) << "the extraction is gone again";
}

TEST_F(WorkspaceJournaledRestoreTests, StartUpOpensReadOnlyForAJournalItCannotVerifyAndClearsFinishedOnes) {
    const KORVELSession kept = sampleSession("Kept", Date{1});
    save({{kept}, {}, {}});
    // Builds a journal with an ID and a phase but no records or files. The date form is set for
    // the duration of the call, so the dates are encoded as seconds since the reference date.
    const auto journalBytes = [](const UUID& id, KORVELRecoverableDataRestore::Phase phase) {
        KORVELRecoverableDataRestore::Journal journal;
        journal.id = id;
        journal.phase = phase;
        const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
        return toJSON(journal).dump();
    };
    // No value leaves the folder without a journal, whereas an empty string creates an empty file;
    // the cases below expect different outcomes for the two.
    const auto transaction = [&](const UUID& id, std::optional<std::string> journal, bool lowerCase = false) {
        std::string name = id.uuidString();
        if (lowerCase) std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        fs::create_directories(transactions() / name);
        if (journal) test::writeFile(transactions() / name / "journal.json", *journal);
        return transactions() / name;
    };
    constexpr std::uint64_t limit = journalBound;
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool refused;
    };
    const UUID id = UUID::random();
    // The lambdas do nothing until the loop calls them, after it has emptied the folder. That is
    // also why the cases can share one ID.
    const std::vector<Case> cases{
        {"a hidden file", [&] { test::writeFile(transactions() / ".hidden", ""); }, true},
        {"a lower-case folder name", [&] { transaction(id, journalBytes(id, KORVELRecoverableDataRestore::Phase::staged), true); }, true},
        {"an empty journal", [&] { transaction(id, ""); }, true},
        {"a journal one byte past the limit",
         [&] {
             std::string bytes = journalBytes(id, KORVELRecoverableDataRestore::Phase::staged);
             // Trailing spaces leave the JSON valid, so length alone decides: 134,217,729 bytes
             // are refused here, and 134,217,728 are accepted in the next case.
             bytes.resize(limit + 1, ' ');
             transaction(id, bytes);
         },
         true},
        {"a journal padded to the limit",
         [&] {
             std::string bytes = journalBytes(id, KORVELRecoverableDataRestore::Phase::staged);
             bytes.resize(limit, ' ');
             transaction(id, bytes);
         },
         false},
        {"a folder without a journal", [&] { transaction(id, std::nullopt); }, false},
        {"a committed journal", [&] { transaction(id, journalBytes(id, KORVELRecoverableDataRestore::Phase::committed)); }, false},
    };
    const std::string unverified = KORVELRestoreRecoveryError::description(RecoveryCase::invalidJournal);
    for (const Case& c : cases) {
        fs::remove_all(transactions());
        fs::create_directories(transactions());
        c.arrange();
        // A new model for each case goes through start-up again and meets just what the case
        // arranged.
        auto& model = makeProduction();
        EXPECT_EQ(onMain([&] { return model.sessionRecoveryMessage().has_value(); }), c.refused) << c.name;
        if (c.refused) {
            EXPECT_EQ(onMain([&] { return model.errorMessage(); }), unverified) << c.name;
            // What cannot be verified must stay on disk, as it may be the sole record of an
            // unfinished restore; the other cases have to be cleared and leave the stored Session
            // as it was.
            EXPECT_FALSE(fs::is_empty(transactions())) << c.name;
        } else {
            EXPECT_TRUE(fs::is_empty(transactions())) << c.name;
            EXPECT_EQ(onMain([&] { return model.sessions(); }), std::vector<KORVELSession>{kept}) << c.name;
        }
    }
}

TEST_F(WorkspaceJournaledRestoreTests, InSessionRecoveryTheDefaultExportWritesARealFolder) {
    save({{first}, {notebook}, {}});
    fs::create_directories(backups / "Recovery");
    // Outside recovery the export has to be refused before it creates anything in the chosen
    // folder.
    auto& healthyModel = makeProduction();
    EXPECT_EQ(describe(failureOf(healthyModel.exportSessionRecovery(backups / "Recovery"))),
              "The required KORVEL persistence repository is unavailable. Nothing was deleted.");
    EXPECT_TRUE(fs::is_empty(backups / "Recovery"));

    // A journal that cannot be verified keeps the next start read-only.
    fs::create_directories(transactions());
    // The stray file from the start-up cases is enough to put the next model into recovery.
    test::writeFile(transactions() / ".hidden", "");
    auto& model = makeProduction();
    const std::optional<std::string> message = onMain([&] { return model.sessionRecoveryMessage(); });
    ASSERT_TRUE(message.has_value());
    // The export creates a folder of its own inside the chosen one and returns its path.
    const fs::path exported = run(model.exportSessionRecovery(backups / "Recovery"));
    EXPECT_EQ(exported.parent_path(), backups / "Recovery");
    const JSON manifest = JSON::parse(readFile(exported / "RecoveryManifest.json"));
    EXPECT_TRUE(manifest["notice"].get<std::string>().ends_with(*message));
    EXPECT_EQ(manifest["readableSessionCount"], 1);
    EXPECT_TRUE(fs::exists(exported / "Original" / "Database" / "KORVEL.sqlite"));
    // The entry that caused the recovery is exported with the database, so the copy shows the
    // state that was refused.
    EXPECT_TRUE(fs::exists(exported / "Original" / "RestoreTransactions" / ".hidden"));
    EXPECT_FALSE(onMain([&] { return model.isSessionRecoveryOperationInProgress(); }));
}

}  // namespace
}  // namespace korvel
