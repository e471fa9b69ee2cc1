/*
 * Drives a journaled restore of attachment files against real folders and checks what is left on
 * disk after staging, installing, rolling back and committing. The fixture builds a validated
 * backup by hand, and incoming() adds one file at a time to the payload, the manifest and, when
 * wanted, the live storage. prepare() must follow those calls, because it stages whatever the
 * manifest lists by then, and the Prepared value it returns is passed on to installFiles,
 * rollbackFiles and the completing calls. The engine reports named steps and progress through
 * callbacks, which the fixture collects in shared lists and some tests use to stop or observe it
 * midway. Errors are compared by their text, an empty text meaning that nothing was thrown.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Backup/KORVELJournaledDataRestore.h"
#include "Backup/KORVELRestoreRecoveryError.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/BackupTestText.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::readFile;
using test::writeFile;
using Phase = KORVELRecoverableDataRestore::Phase;
using Prepared = KORVELRecoverableDataRestore::Prepared;

const std::string sourceChangedText = KORVELRestoreRecoveryError::description(KORVELRestoreRecoveryError::Case::sourceChanged);
const std::string invalidJournalText = KORVELRestoreRecoveryError::description(KORVELRestoreRecoveryError::Case::invalidJournal);

// Uses lstat so that a symbolic link would report its own mode and not that of its target. The
// mask drops the file type bits, which lets a plain 0700 or 0600 be compared directly.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class KORVELJournaledDataRestoreTests : public ::testing::Test {
protected:
    // One attachment under both of its names. The payload path groups by session and then
    // attachment, while the managed path puts an Attachments folder between the two identifiers.
    // Each File draws fresh identifiers, so files with equal names would still not share a folder.
    struct File {
        UUID session = UUID::random();
        UUID attachment = UUID::random();
        std::string name;
        std::string payloadPath() const { return "Attachments/" + session.uuidString() + "/" + attachment.uuidString() + "/" + name; }
        std::string managedPath() const { return "Sessions/" + session.uuidString() + "/Attachments/" + attachment.uuidString() + "/" + name; }
    };

    KORVELJournaledDataRestoreTests() {
        fs::create_directories(root);
        fs::create_directories(validated.payloadRoot);
        validated.temporaryDirectory = folder / "Extracted";
        validated.manifest.selection = {false, true, false};
        validated.manifest.sessions.push_back(test::sampleSession("Restored", Date{1}));
    }
    // An incoming file of the backup; with `current`, a managed copy already stands at its target.
    File incoming(const std::string& name, const std::string& bytes, std::optional<std::string> current = std::nullopt) {
        // Keeps the backup consistent: the size and digest in the manifest are computed from the
        // very bytes written to the payload. The order of calls matters as well, since tests match
        // files[i] with the i-th journal entry and the i-th progress report.
        File file;
        file.name = name;
        writeFile(validated.payloadRoot / file.payloadPath(), bytes);
        validated.manifest.files.push_back({file.payloadPath(), bytes.size(), SHA256::hex(bytes)});
        if (current) KORVELManagedAttachmentStorage::writeManagedCopy(root, file.session, file.attachment, name, *current);
        files.push_back(file);
        return file;
    }
    fs::path target(const File& file) const { return root / file.managedPath(); }
    KORVELMaintenanceContext context() {
        return {[this](const KORVELMaintenanceProgress& progress) { reports.push_back(progress); }, {}};
    }
    // With the default argument the store being replaced counts as empty, so the journal's
    // original snapshot has no sessions.
    Prepared prepare(const KORVELDataStoreSnapshot& original = {}) { return engine.prepare(validated, original, root, context()); }
    fs::path transactions() const { return root / "RestoreTransactions"; }

    // Declared first because the initializers of root and validated below build their paths from
    // it, and members are initialized in declaration order.
    test::TemporaryFolder folder;
    fs::path root = folder / "Storage";
    KORVELValidatedDataBackup validated{folder / "Extracted", folder / "Extracted" / "KORVEL-Data-Backup", {}};
    std::vector<File> files;
    std::vector<std::string> steps;
    std::vector<KORVELMaintenanceProgress> reports;
    // The production journal bound is gigabytes, too large to pass here.
    static constexpr std::uint64_t journalBound = 1ULL << 27;
    // The callback captures the fixture and appends to steps, so a test can check the exact
    // sequence the engine went through.
    KORVELJournaledDataRestore engine{[this](std::string_view step) { steps.emplace_back(step); }, journalBound};
};

TEST_F(KORVELJournaledDataRestoreTests, StagingCopiesAndProvesEveryFileAndRecordsAnOriginalOnlyWhereOneStood) {
    const File replaced = incoming("a.txt", "incoming a", "current a");
    const File added = incoming("b.txt", "incoming b");
    const Prepared prepared = prepare();

    EXPECT_EQ(prepared.directory, transactions() / prepared.journal.id.uuidString());
    EXPECT_EQ(modeOf(transactions()), 0700u);
    EXPECT_EQ(modeOf(prepared.directory), 0700u);
    EXPECT_EQ(readFile(prepared.directory / "New" / replaced.payloadPath()), "incoming a");
    EXPECT_EQ(readFile(prepared.directory / "New" / added.payloadPath()), "incoming b");
    EXPECT_EQ(readFile(prepared.directory / "Original" / replaced.payloadPath()), "current a");
    // A missing Original copy, together with the missing "original" key in the journal, is what
    // records that the target did not exist before. A rollback has to delete such a target, not
    // refill it.
    EXPECT_FALSE(fs::exists(prepared.directory / "Original" / added.payloadPath()));
    EXPECT_EQ(modeOf(prepared.directory / "New" / added.payloadPath()), 0600u);

    const std::string journal = readFile(prepared.directory / "journal.json");
    EXPECT_EQ(journal.find('\n'), std::string::npos) << "compact";
    const JSON decoded = JSON::parse(journal);
    EXPECT_EQ(decoded["phase"], "staged");
    ASSERT_EQ(decoded["files"].size(), 2u);
    EXPECT_EQ(decoded["files"][0]["relativePath"], replaced.managedPath());
    EXPECT_EQ(decoded["files"][0]["original"]["sha256"], SHA256::hex("current a"));
    EXPECT_FALSE(decoded["files"][1].contains("original"));
    EXPECT_TRUE(decoded["original"]["sessions"].empty());
    EXPECT_TRUE(decoded["replacement"]["sessions"][0]["createdAt"].is_number());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].phase, "Staging and verifying attachments");
    EXPECT_EQ(reports[1].detail, "b.txt");
    EXPECT_EQ(reports[1].completed, 2u);
    EXPECT_EQ(reports[1].total, 2u);
    EXPECT_EQ(reports[1].unit, KORVELMaintenanceProgressUnit::files);

    // A file that appeared where none stood is never overwritten.
    writeFile(target(added), "made meanwhile");
    // The journal says nothing stood at this target, so a file found there now belongs to someone
    // else. Installation has to fail and leave its bytes alone.
    EXPECT_EQ(errorOf([&] { (void)engine.installFiles(prepared, context()); }), sourceChangedText);
    EXPECT_EQ(readFile(target(added)), "made meanwhile");
}

// Tells a file left alone from one replaced by renaming a new copy over it: the replacement has a
// different inode even when the bytes are equal.
ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

TEST_F(KORVELJournaledDataRestoreTests, ARollbackLeavesTargetsThatStillHoldTheirOriginalAsTheyAre) {
    const File a = incoming("a.txt", "incoming a", "current a");
    const File b = incoming("b.txt", "incoming b", "current b");
    const File added = incoming("c.txt", "incoming c");
    // Stopped after the first replacement, as a full volume stops the second.
    KORVELJournaledDataRestore stopping(
        [](std::string_view step) {
            if (step == "installed 1") throw FileError("written", "b.txt", ENOSPC);
        },
        journalBound);
    const Prepared prepared = stopping.prepare(validated, {}, root, context());
    const ino_t untouched = inodeOf(target(b));
    EXPECT_EQ(errorOf([&] { (void)stopping.installFiles(prepared, context()); }), "The file \u201Cb.txt\u201D couldn\u2019t be written: No space left on device.");
    EXPECT_EQ(readFile(target(a)), "incoming a");

    // installFiles threw and so returned no updated value. This copy stands for the state a
    // recovery would find, with the journal already in the installing phase.
    Prepared installing = prepared;
    installing.journal.phase = Phase::installing;
    engine.rollbackFiles(installing);
    EXPECT_EQ(readFile(target(a)), "current a");
    EXPECT_EQ(readFile(target(b)), "current b");
    EXPECT_EQ(inodeOf(target(b)), untouched) << "never rewritten";
    EXPECT_FALSE(fs::exists(target(added)));
    // Runs only after the files are back, because it removes the transaction folder that holds the
    // staged and original copies.
    engine.completeRollback(installing);
    EXPECT_TRUE(fs::is_empty(transactions()));
}

TEST_F(KORVELJournaledDataRestoreTests, ARollbackRemovesTheTemporariesAKilledReplacementLeftAndNothingElse) {
    const File a = incoming("a.txt", "incoming a", "current a");
    const File b = incoming("b.txt", "incoming b");
    const Prepared prepared = prepare();
    // What a kill during a copy leaves beside a target, and names that are not such copies.
    const fs::path folderA = target(a).parent_path();
    const fs::path folderB = target(b).parent_path();
    fs::create_directories(folderB);
    const std::string id = UUID::random().uuidString();
    writeFile(folderA / (".KORVEL-Restore-" + id), "half of incoming a");
    writeFile(folderB / (".KORVEL-Restore-" + UUID::random().uuidString()), "half of incoming b");
    writeFile(folderA / ".KORVEL-Restore-notes", "the user's");
    // The same kind of name in lower case must survive. Only the exact form produced by
    // uuidString() counts as one of the engine's own temporaries.
    std::string lower = UUID::random().uuidString();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    writeFile(folderA / (".KORVEL-Restore-" + lower), "not ours");
    writeFile(folder / "outside.txt", "outside");
    // The name matches a temporary exactly, but the entry is a link. Both the link and the file it
    // points to have to remain.
    const fs::path link = folderA / (".KORVEL-Restore-" + UUID::random().uuidString());
    fs::create_symlink(folder / "outside.txt", link);

    engine.rollbackFiles(prepared);
    engine.completeRollback(prepared);
    std::vector<std::string> left;
    for (const fs::path& folderPath : {folderA, folderB}) {
        for (const auto& entry : fs::directory_iterator(folderPath)) left.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified and the names contain random identifiers, so both lists are
    // sorted before comparing. Nothing from folderB is expected: its temporary is removed and
    // b.txt was never installed.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{".KORVEL-Restore-" + lower, ".KORVEL-Restore-notes", link.filename().string(), "a.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(readFile(target(a)), "current a");
    EXPECT_EQ(readFile(folder / "outside.txt"), "outside");
}

TEST_F(KORVELJournaledDataRestoreTests, StagingNeedsRoomForBothCopiesTheLargestReplacementAndTheHeadroomUpFront) {
    incoming("a.txt", std::string(4000, 'a'), std::string(2000, 'o'));
    incoming("b.txt", std::string(3000, 'b'), std::string(1000, 'p'));
    incoming("c.txt", std::string(500, 'c'));
    // New copies 7500, originals 3000, the largest replacement 4000, and the headroom.
    const std::uint64_t needed = 7500 + 3000 + 4000 + KORVELBackupLimits{}.freeSpaceHeadroom;
    // Tries both sides of the boundary: one byte short is refused, the exact amount is accepted.
    // The short case goes first and the transactions folder is cleared each time, so its absence
    // afterwards shows that the check came before any writing.
    for (const std::uint64_t available : {needed - 1, needed}) {
        fs::remove_all(transactions());
        std::vector<fs::path> asked;
        KORVELJournaledDataRestore measured({}, journalBound, [&](const fs::path& at) {
            asked.push_back(at);
            return available;
        });
        const std::string error = errorOf([&] { (void)measured.prepare(validated, {}, root, context()); });
        // Space is measured once, at the storage root, whether or not the answer is sufficient.
        EXPECT_EQ(asked, std::vector<fs::path>{root}) << available;
        if (available < needed) {
            EXPECT_EQ(error, "There is insufficient available disk space for this backup or restore.");
            EXPECT_FALSE(fs::exists(transactions())) << "nothing written";
        } else {
            EXPECT_EQ(error, "");
        }
        EXPECT_EQ(readFile(target(files[0])), std::string(2000, 'o'));
    }
}

TEST_F(KORVELJournaledDataRestoreTests, ABackupWithoutFilesStillPassesThroughTheThreePhases) {
    std::vector<std::string> journals;
    KORVELJournaledDataRestore observed([&](std::string_view step) {
        steps.emplace_back(step);
        // Reads the journal from disk at the moment its step is reported, which shows that the
        // phase was already written by then. Taking the first directory entry works because a
        // single transaction exists. "journal committed" is also reported before the folder is
        // removed.
        if (step.starts_with("journal ")) {
            const auto found = fs::directory_iterator(transactions())->path();
            journals.push_back(JSON::parse(readFile(found / "journal.json"))["phase"].get<std::string>() + " " +
                               JSON::parse(readFile(found / "journal.json"))["files"].dump());
        }
    });
    const Prepared prepared = observed.prepare(validated, {}, root, context());
    const Prepared installed = observed.installFiles(prepared, context());
    EXPECT_EQ(installed.journal.phase, Phase::installing);
    observed.markCommitted(installed);
    EXPECT_EQ(journals, (std::vector<std::string>{"staged []", "installing []", "committed []"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"transaction created", "journal staged", "journal installing", "commit starting", "journal committed"}));
    EXPECT_FALSE(fs::exists(prepared.directory));
    EXPECT_TRUE(reports.empty());
}

TEST_F(KORVELJournaledDataRestoreTests, InstallingReplacesVerifiedCopiesAndRollingBackPutsEveryOriginalBack) {
    const File kept = incoming("kept.txt", "incoming 1", "current 1");
    const File gone = incoming("gone.txt", "incoming 2", "current 2");
    const File added = incoming("added.txt", "incoming 3");
    const Prepared installed = engine.installFiles(prepare(), context());
    // The payloads are numbered in the order they were added, so files[0] must hold "incoming 1"
    // and files[2] "incoming 3".
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(readFile(target(files[i])), "incoming " + std::to_string(i + 1));
        EXPECT_EQ(modeOf(target(files[i])), 0600u);
    }
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "installed 3"), 1);
    std::vector<std::string> installing;
    for (const auto& r : reports) {
        if (r.phase == "Installing staged attachments") installing.push_back(std::to_string(*r.completed) + "/" + std::to_string(*r.total));
    }
    EXPECT_EQ(installing, (std::vector<std::string>{"1/3", "2/3", "3/3"}));

    // One target already back to its original, one missing, one installed without an original.
    writeFile(target(kept), "current 1");
    fs::remove(target(gone));
    // Rollback must cope with mixed states, as after an earlier attempt that stopped halfway: an
    // original already in place is accepted, a missing one is recreated, and an installed file
    // without an original is deleted.
    engine.rollbackFiles(installed);
    EXPECT_EQ(readFile(target(kept)), "current 1");
    EXPECT_EQ(readFile(target(gone)), "current 2");
    EXPECT_FALSE(fs::exists(target(added)));
    for (const auto& entry : fs::recursive_directory_iterator(root / "Sessions")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".KORVEL-Restore-")) << entry.path();
    }
    engine.completeRollback(installed);
    EXPECT_TRUE(fs::is_empty(transactions()));
}

TEST_F(KORVELJournaledDataRestoreTests, RollbackStopsAtATargetHoldingNeitherVersion) {
    incoming("a.txt", "incoming a", "current a");
    const File edited = incoming("b.txt", "incoming b", "current b");
    const Prepared installed = engine.installFiles(prepare(), context());
    writeFile(target(edited), "edited by the user");
    EXPECT_EQ(errorOf([&] { engine.rollbackFiles(installed); }), sourceChangedText);
    // Rollback works forward file by file and is not all or nothing: a.txt is already restored
    // when b.txt stops it.
    EXPECT_EQ(readFile(target(files[0])), "current a");
    EXPECT_EQ(readFile(target(edited)), "edited by the user");
}

TEST_F(KORVELJournaledDataRestoreTests, AJournalPastTheLimitIsRefusedAndLeavesNoTransaction) {
    incoming("a.txt", "incoming a", "current a");
    KORVELSession large = validated.manifest.sessions.front();
    // The journal carries the whole original snapshot. A title of 134217728 characters fills the
    // bound by itself, and the surrounding JSON pushes it over.
    large.title = std::string(journalBound, 'x');
    KORVELDataStoreSnapshot original;
    original.sessions.push_back(std::move(large));
    // Unlike the disk space refusal, this one comes after the transactions folder was created, so
    // that folder remains but must be empty.
    EXPECT_EQ(errorOf([&] { (void)prepare(original); }),
              "The backup exceeds the permitted restore journal limit. Existing application data has not been restored.");
    EXPECT_TRUE(fs::is_empty(transactions()));
    EXPECT_EQ(readFile(target(files[0])), "current a");
}

TEST_F(KORVELJournaledDataRestoreTests, ManagedPathsAndSafeURLsRefuseEverythingButPlainPathsBelowTheBase) {
    const std::string s = UUID::random().uuidString();
    const std::string a = UUID::random().uuidString();
    EXPECT_EQ(KORVELJournaledDataRestore::managedRelativePath("Attachments/" + s + "/" + a + "/r\u00e9sum\u00e9.pdf"),
              "Sessions/" + s + "/Attachments/" + a + "/r\u00e9sum\u00e9.pdf");
    // Each path breaks one rule: dot names, an extra component, an empty session, a backslash, an
    // embedded NUL, an empty name, a wrong first folder and a session that is no UUID. The NUL is
    // added through std::string(1, '\0') because a plain literal would end there.
    for (const std::string& path : {"Attachments/" + s + "/" + a + "/.", "Attachments/" + s + "/" + a + "/..",
                                   "Attachments/" + s + "/" + a + "/sub/file", "Attachments//" + a + "/file",
                                   "Attachments/" + s + "/" + a + "/a\\b", "Attachments/" + s + "/" + a + "/a" + std::string(1, '\0') + "b",
                                   "Attachments/" + s + "/" + a + "/", "Other/" + s + "/" + a + "/file", "Attachments/x/" + a + "/file"}) {
        EXPECT_EQ(errorOf([&] { (void)KORVELJournaledDataRestore::managedRelativePath(path); }), invalidJournalText) << path;
    }

    fs::create_directories(root / "Sessions" / "real");
    fs::create_directories(folder / "Elsewhere");
    fs::create_symlink(folder / "Elsewhere", root / "Sessions" / "linked");
    // The path is normalized by its text, so neither x nor file has to exist:
    // "Sessions/real/x/../file" becomes "Sessions/real/file".
    EXPECT_EQ(KORVELJournaledDataRestore::safeURL("Sessions/real/x/../file", root), root / "Sessions" / "real" / "file");
    // "../Storage2/file" resolves to a sibling whose name begins with "Storage", so comparing raw
    // string prefixes would wrongly place it below the root. The linked cases stay inside by name
    // but pass through or end at a symbolic link, and "." is the base itself, not something below
    // it.
    for (const std::string path : {"../Storage2/file", "Sessions/../../file", "Sessions/linked/Attachments/file", "Sessions/linked", "."}) {
        EXPECT_EQ(errorOf([&] { (void)KORVELJournaledDataRestore::safeURL(path, root); }), invalidJournalText) << path;
    }
    fs::create_symlink(root, folder / "LinkedRoot");
    // The base is checked too: the same relative path that would be fine under root is refused
    // when the base is a link to it.
    EXPECT_EQ(errorOf([&] { (void)KORVELJournaledDataRestore::safeURL("Sessions/real/file", folder / "LinkedRoot"); }), invalidJournalText);
}

TEST_F(KORVELJournaledDataRestoreTests, InventoryDescribesARegularFileAndRefusesALink) {
    writeFile(folder / "file.bin", "content");
    EXPECT_EQ(KORVELJournaledDataRestore::inventory(folder / "file.bin", "x/file.bin", true),
              (KORVELBackupFileRecord{"x/file.bin", 7, SHA256::hex("content")}));
    fs::create_symlink(folder / "file.bin", folder / "link.bin");
    // The link points to the regular file that was accepted just above, so the refusal concerns
    // the link itself and not what it leads to.
    EXPECT_EQ(errorOf([&] { (void)KORVELJournaledDataRestore::inventory(folder / "link.bin", "link.bin", true); }), invalidJournalText);
}

}  // namespace
}  // namespace korvel
