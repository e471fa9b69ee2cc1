/*
 * Exercises data backup and restore validation against real files: attachments are stored under a
 * temporary storage root, the service archives them, and the result is examined with unzip or
 * handed back for validation. The fixture owns the paths and collects progress reports in one
 * list, and a hook on those reports lets a test change files or request a stop in the middle of a
 * run. Failing runs are also checked for leftovers at the destination and in the temporary root.
 * The validation tests craft archives by hand, so that one rule at a time can be broken in a
 * manifest or payload.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupManifests.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/BackupTestText.h"
#include "Support/MaintenanceRecords.h"
#include "Support/TestZipWriter.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::invalid;
using test::shell;
using test::quoted;
using test::readFile;
using test::sampleFolder;
using test::sampleNotebook;
using test::sampleSession;
using test::writeFile;

// A final newline adds no empty last line, while an empty line in the middle is kept: "a\n\nb\n"
// gives "a", "" and "b". When no newline follows, the rest of the text is the last line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

// A folder that does not exist also gives an empty list. Where a test depends on the folder having
// been created, it needs a separate fs::exists check.
std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    if (!fs::exists(folder)) return entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    return entries;
}

class KORVELDataBackupTests : public ::testing::Test {
protected:
    // Each call builds a new service whose storage and temporary roots lie in the test folder, so
    // runs share their state only through the files there.
    KORVELArchiveBackupService service(KORVELBackupLimits limits = {}, KORVELArchiveBackupService::StepObserver observer = {}) {
        KORVELArchiveBackupService::Options options;
        options.applicationSupportRootOverride = storage;
        options.temporaryRootOverride = folder / "Temporary";
        options.limits = limits;
        options.stepObserver = std::move(observer);
        return KORVELArchiveBackupService(std::move(options));
    }
    // Adds an attachment to the Session and writes its managed copy.
    KORVELAcceptedAttachment& attach(KORVELSession& session, const std::string& name, const std::string& bytes) {
        KORVELAcceptedAttachment attachment = test::textAttachment(name);
        // Size and digest are taken from the bytes really written, so the record and the copy
        // agree until a test changes one of them.
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        // Only the last component of the name is used on disk, so "/somewhere/else/data.bin" is
        // stored as data.bin inside the attachment's own folder.
        KORVELManagedAttachmentStorage::writeManagedCopy(storage, session.id, attachment.id, lastPathComponent(name), bytes);
        session.attachments.push_back(attachment);
        // The reference points into the Session's vector and may dangle once another attachment is
        // added. Tests that need the record later keep a copy.
        return session.attachments.back();
    }
    fs::path managed(const KORVELSession& session, const KORVELAcceptedAttachment& attachment) {
        return storage / "Sessions" / session.id.uuidString() / "Attachments" / attachment.id.uuidString() / lastPathComponent(attachment.displayName);
    }
    // The report is recorded before the hook runs, so a hook that looks at the list finds the
    // current report in it. The callback captures the fixture and must not outlive it.
    KORVELMaintenanceContext context(std::stop_token stop = {}) {
        return {[this](const KORVELMaintenanceProgress& progress) {
                    reports.push_back(progress);
                    if (onReport) onReport(progress);
                },
                std::move(stop)};
    }
    // Sessions come first here but last in the service call. The selection's three flags stand for
    // Notebooks with their folders, open Sessions and archived Sessions, in that order.
    void backUp(KORVELBackupSelection selection, const std::vector<KORVELSession>& sessions, const std::vector<KORVELProject>& notebooks = {},
                const std::vector<KORVELNotebookFolder>& folders = {}, KORVELBackupLimits limits = {}, std::stop_token stop = {}) {
        service(limits).createDataBackup(destination, selection, notebooks, folders, sessions, context(std::move(stop)));
    }
    // Nothing of a run is left: no archive, no staging folder beside it or in the temporary root.
    void expectNothingLeft() {
        // symlink_status looks at the entry itself, so a dangling link left at the destination
        // would be noticed too; fs::exists on the plain path would follow it and report nothing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination))) << destination;
        EXPECT_TRUE(entriesOf(destination.parent_path()).empty());
        EXPECT_TRUE(entriesOf(folder / "Temporary").empty());
    }
    // Reads the manifest with unzip rather than through the service, so a fault shared by its
    // writer and reader cannot hide. The ISO 8601 form must be in force while the text is decoded
    // and ends when the function returns.
    KORVELDataBackupManifest writtenManifest() {
        const auto [text, ok] = shell("unzip -p " + quoted(destination) + " KORVEL-Data-Backup/manifest.json");
        EXPECT_TRUE(ok);
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        return decodeJSONText<KORVELDataBackupManifest>(text);
    }

    // Must be declared before storage and destination, whose initialisers use it.
    test::TemporaryFolder folder;
    fs::path storage = folder / "Storage";
    fs::path destination = folder / "Out" / "backup.zip";
    std::vector<KORVELMaintenanceProgress> reports;
    std::function<void(const KORVELMaintenanceProgress&)> onReport;
};

TEST_F(KORVELDataBackupTests, ARoundTripKeepsEveryRecordAndAttachmentAndTheProgressInOrder) {
    const KORVELProject work = sampleNotebook("Work");
    const KORVELProject home = sampleNotebook("Home");
    const std::vector<KORVELNotebookFolder> folders{sampleFolder(work, "Drafts"), sampleFolder(home, "Bills"), sampleFolder(home, "Trips")};
    KORVELSession first = sampleSession("First", Date{100});
    first.projectID = work.id;
    KORVELSession second = sampleSession("Second", Date{200});
    KORVELSession archived = sampleSession("Old", Date{50});
    archived.isArchived = true;
    attach(second, "Résumé 東京.pdf", "%PDF-1.4 résumé");
    attach(first, "notes.txt", "some notes");
    // The length is given because the text begins with a zero byte, which would otherwise end it
    // at once: three control bytes and seven characters make 10.
    attach(archived, "/somewhere/else/data.bin", std::string("\0\x01\x02 binary", 10));
    // The vector holds copies, so every attachment has to be added before this line to be part of
    // the backup.
    const std::vector<KORVELSession> sessions{first, second, archived};

    backUp({true, true, true}, sessions, {work, home}, folders);

    const auto [listing, listed] = shell("unzip -Z1 " + quoted(destination));
    ASSERT_TRUE(listed);
    for (const std::string& member : lines(listing)) EXPECT_TRUE(member.starts_with("KORVEL-Data-Backup/")) << member;
    EXPECT_TRUE(shell("unzip -tq " + quoted(destination)).second);
    struct stat status {};
    ASSERT_EQ(::stat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(entriesOf(destination.parent_path()), std::vector<fs::path>{destination}) << "no staging folder beside the archive";
    EXPECT_TRUE(entriesOf(folder / "Temporary").empty());

    const KORVELDataBackupManifest written = writtenManifest();
    ASSERT_EQ(written.files.size(), 3u);
    // The attachments were added to the second Session before the first, so an order by path must
    // come from the backup and not from the test.
    EXPECT_TRUE(std::is_sorted(written.files.begin(), written.files.end(),
                               [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; }));
    EXPECT_EQ(written.sessions, sessions);
    EXPECT_EQ(written.notebooks.size(), 2u);
    EXPECT_EQ(written.folders.size(), 3u);

    // On success the extracted files stay on disk and belong to the caller, which is why the
    // temporary directory is removed further down.
    const KORVELValidatedDataBackup validated = service().validateDataBackup(destination, KORVELMaintenanceOperation::dataRestore, context());
    {
        // The inner scope limits the date form to this comparison, in which both manifests are
        // turned into JSON the same way.
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        EXPECT_EQ(toJSON(validated.manifest), toJSON(written));
    }
    for (const KORVELSession& session : sessions) {
        for (const auto& attachment : session.attachments) {
            const fs::path extracted = validated.payloadRoot / "Attachments" / session.id.uuidString() / attachment.id.uuidString() /
                                       lastPathComponent(attachment.displayName);
            EXPECT_EQ(readFile(extracted), readFile(managed(session, attachment))) << attachment.displayName;
        }
    }
    fs::remove_all(validated.temporaryDirectory);

    // The backup's reports, up to the validation's first.
    const auto end = std::find_if(reports.begin(), reports.end(), [](const auto& r) { return r.operation != KORVELMaintenanceOperation::dataBackup; });
    std::vector<std::string> phases;
    for (auto r = reports.begin(); r != end; ++r) {
        // Only neighbouring repeats are merged. A phase that came back after another had begun
        // would appear twice and fail the comparison, so this also proves that phases do not
        // interleave.
        if (phases.empty() || phases.back() != r->phase) phases.push_back(r->phase);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"Preparing backup", "Verifying managed attachments", "Hashing attachments", "Compressing archive",
                                                "Verifying written archive"}));
    std::vector<KORVELMaintenanceProgress> verifying;
    std::copy_if(reports.begin(), end, std::back_inserter(verifying), [](const auto& r) { return r.phase == "Verifying written archive"; });
    ASSERT_GE(verifying.size(), 2u);
    EXPECT_FALSE(verifying.front().detail.has_value());
    EXPECT_EQ(verifying.front().completed, 0u);
    std::uint64_t payloadBytes = 0;
    for (const auto& record : written.files) payloadBytes += record.byteCount;
    // The manifest is not listed among its own files but is verified with them, so its
    // uncompressed size belongs in the expected total.
    const auto manifestBytes = shell("unzip -p " + quoted(destination) + " KORVEL-Data-Backup/manifest.json").first.size();
    payloadBytes += manifestBytes;
    // Progress may stand still but must not go backwards, and the last report has to reach the
    // full total.
    for (std::size_t i = 1; i < verifying.size(); ++i) EXPECT_GE(*verifying[i].completed, *verifying[i - 1].completed);
    EXPECT_EQ(verifying.back().completed, payloadBytes);
    EXPECT_EQ(verifying.back().total, payloadBytes);
    const auto compressing = std::find_if(reports.begin(), end, [](const auto& r) { return r.phase == "Compressing archive"; });
    EXPECT_EQ(compressing->detail, "backup.zip");
    const auto verifyingFiles = std::find_if(reports.begin(), end, [](const auto& r) { return r.phase == "Verifying managed attachments"; });
    EXPECT_EQ(verifyingFiles->unit, KORVELMaintenanceProgressUnit::files);
    EXPECT_EQ(verifyingFiles->total, 3u);
}

TEST_F(KORVELDataBackupTests, TheSelectionDecidesTheContentAndAnEmptyOneCreatesNothing) {
    const KORVELProject work = sampleNotebook("Work");
    const KORVELNotebookFolder drafts = sampleFolder(work, "Drafts");
    KORVELSession open = sampleSession("Open", Date{1});
    open.projectID = work.id;
    KORVELSession archived = sampleSession("Archived", Date{2});
    archived.isArchived = true;
    archived.projectID = work.id;
    attach(archived, "a.txt", "archived bytes");

    // The archived Session is kept exactly as it was, including the projectID of a Notebook that
    // this selection leaves out.
    backUp({false, false, true}, {open, archived}, {work}, {drafts});
    KORVELDataBackupManifest manifest = writtenManifest();
    EXPECT_EQ(manifest.sessions, std::vector<KORVELSession>{archived});
    EXPECT_TRUE(manifest.notebooks.empty());
    EXPECT_TRUE(manifest.folders.empty());
    EXPECT_EQ(manifest.files.size(), 1u);

    // The next run needs a free destination, because an existing file is refused.
    fs::remove(destination);
    backUp({true, false, false}, {open, archived}, {work}, {drafts});
    EXPECT_EQ(lines(shell("unzip -Z1 " + quoted(destination)).first),
              (std::vector<std::string>{"KORVEL-Data-Backup/", "KORVEL-Data-Backup/manifest.json"}));
    manifest = writtenManifest();
    EXPECT_TRUE(manifest.sessions.empty());
    EXPECT_EQ(manifest.notebooks.size(), 1u);
    EXPECT_EQ(manifest.folders.size(), 1u);

    // Removing the whole parent folder lets the checks below show that an empty selection does not
    // even create it.
    fs::remove_all(folder / "Out");
    reports.clear();
    EXPECT_EQ(errorOf([&] { backUp({}, {open, archived}, {work}, {drafts}); }), "Select at least one backup category.");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].phase, "Preparing backup");
    EXPECT_FALSE(reports[0].detail || reports[0].completed || reports[0].total || reports[0].unit);
    EXPECT_FALSE(fs::exists(folder / "Out"));
    EXPECT_TRUE(entriesOf(folder / "Temporary").empty());

    // The folder is removed so that its absence afterwards proves the order: the destination is
    // checked before any staging begins.
    fs::remove_all(folder / "Temporary");
    writeFile(destination, "someone's file");
    EXPECT_EQ(errorOf([&] { backUp({true, true, true}, {open}); }), "The destination already exists: " + destination.string());
    EXPECT_FALSE(fs::exists(folder / "Temporary")) << "refused before any staging folder";
    EXPECT_EQ(readFile(destination), "someone's file");
}

TEST_F(KORVELDataBackupTests, EveryManagedAttachmentIsProvedAndEveryFailureListedInOrder) {
    KORVELSession session = sampleSession("Trip", Date{1});
    const KORVELAcceptedAttachment a = attach(session, "a.pdf", "aaaa");
    const KORVELAcceptedAttachment b = attach(session, "b.pdf", "bbbb");
    attach(session, "c.pdf", "cccc");
    // Five bytes where four are recorded is caught by size. The next copy keeps its four bytes, so
    // only the digest can expose it, and the untouched c.pdf must stay out of the list.
    writeFile(managed(session, a), "aaaaa");
    writeFile(managed(session, b), "bbbX");
    EXPECT_EQ(errorOf([&] { backUp({false, true, false}, {session}); }),
              "KORVEL cannot create a complete backup because managed attachment verification failed: Trip / a.pdf: missing, unsafe, or size "
              "changed; Trip / b.pdf: SHA-256 changed");
    expectNothingLeft();

    // A link to an identical file is not the managed copy.
    KORVELSession linked = sampleSession("Linked", Date{2});
    const KORVELAcceptedAttachment l = attach(linked, "l.txt", "same");
    writeFile(folder / "elsewhere.txt", "same");
    fs::remove(managed(linked, l));
    // The link's target has the right size and digest, so a check that followed links would accept
    // it. It gets the same text as a missing copy.
    fs::create_symlink(folder / "elsewhere.txt", managed(linked, l));
    KORVELSession missing = sampleSession("Gone", Date{3});
    const KORVELAcceptedAttachment m = attach(missing, "m.txt", "m");
    fs::remove(managed(missing, m));
    EXPECT_EQ(errorOf([&] { backUp({false, true, false}, {linked, missing}); }),
              "KORVEL cannot create a complete backup because managed attachment verification failed: Linked / l.txt: missing, unsafe, or size "
              "changed; Gone / m.txt: missing, unsafe, or size changed");
    expectNothingLeft();
}

TEST_F(KORVELDataBackupTests, AnAttachmentPastTheByteLimitIsUnavailableWhileALaterSmallerOneIsVerified) {
    KORVELSession session = sampleSession("Big", Date{1});
    attach(session, "small.txt", std::string(10, 's'));
    attach(session, "large.txt", std::string(100, 'l'));
    attach(session, "later.txt", std::string(5, 'x'));
    KORVELBackupLimits limits;
    // The first copy takes 10 of the 50 bytes and the 100-byte one cannot fit, but the last brings
    // the sum only to 15. One refusal must not end the pass over the remaining attachments.
    limits.expandedBytes = 50;
    EXPECT_EQ(errorOf([&] { backUp({false, true, false}, {session}, {}, {}, limits); }),
              "KORVEL cannot create a complete backup because managed attachment verification failed: Big / large.txt: unavailable");
    std::vector<std::string> verified;
    for (const auto& r : reports) {
        if (r.phase == "Verifying managed attachments") verified.push_back(*r.detail + " " + std::to_string(*r.completed) + "/" + std::to_string(*r.total));
    }
    // The count goes up for verified copies only, so large.txt has no report and the last one
    // stays at 2 of 3.
    EXPECT_EQ(verified, (std::vector<std::string>{"small.txt 1/3", "later.txt 2/3"}));
    expectNothingLeft();
}

TEST_F(KORVELDataBackupTests, TheManifestHasItsOwnBoundAndALimitPassedSaysNoBackupWasWritten) {
    // The 64-character title alone guarantees a manifest longer than either limit used below.
    KORVELSession session = sampleSession(std::string(64, 't'), Date{1});
    KORVELBackupLimits limits;
    limits.jsonBytes = 16;
    backUp({false, true, false}, {session}, {}, {}, limits);
    EXPECT_EQ(writtenManifest().sessions, std::vector<KORVELSession>{session}) << "a settings file's bound is not the manifest's";
    fs::remove(destination);

    // Lowering the manifest's own bound turns the backup that has just succeeded into a refusal,
    // so the two limits are shown to be separate.
    limits.dataManifestBytes = 64;
    EXPECT_EQ(errorOf([&] { backUp({false, true, false}, {session}, {}, {}, limits); }),
              "The backup exceeds the permitted manifest or settings json limit. No backup was written.");
    expectNothingLeft();
}

TEST_F(KORVELDataBackupTests, ABackupOntoAReadOnlyVolumeNamesTheChosenFolderInPlainWords) {
    const fs::path volume = folder / "Volume";
    fs::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "a tmpfs needs root's rights: " << std::strerror(errno);
    // The destructor also runs when an ASSERT leaves the test early, and before the fixture
    // deletes its folder, which could not be removed with a volume still mounted in it. MNT_DETACH
    // works even while something holds the volume open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{volume};
    // The folder has to be made while the volume can still be written; the remount below makes it
    // read-only.
    fs::create_directories(volume / "Backups");
    ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);

    const KORVELSession session = sampleSession("Notes", Date{1});
    struct Case {
        fs::path at;
        std::string expected;
    };
    // In the first case the chosen folder exists and cannot be written to. In the second, two
    // levels are missing, and the message names the folder the user chose instead of the first one
    // that could not be made.
    const Case cases[] = {
        {volume / "Backups" / "data.zip", "The file \u201CBackups\u201D couldn\u2019t be written: Read-only file system."},
        {volume / "Missing" / "Deeper" / "data.zip", "The file \u201CDeeper\u201D couldn\u2019t be created: Read-only file system."},
    };
    for (const Case& c : cases) {
        const std::string text = errorOf([&] { service().createDataBackup(c.at, {false, true, false}, {}, {}, {session}, context()); });
        EXPECT_EQ(text, c.expected) << c.at;
        EXPECT_EQ(text.find("filesystem error"), std::string::npos);
        // Staging names begin with this prefix and mean nothing to the user, so they must not show
        // in the message.
        EXPECT_EQ(text.find(".KORVEL-"), std::string::npos);
        EXPECT_TRUE(entriesOf(folder / "Temporary").empty());
    }
    EXPECT_EQ(entriesOf(volume), std::vector<fs::path>{volume / "Backups"});
    EXPECT_FALSE(fs::exists(storage / "PendingArchiveStaging.json"));
}

TEST_F(KORVELDataBackupTests, ACopyRewrittenAfterItsCheckIsRefusedInsteadOfArchivedAsVerified) {
    KORVELSession session = sampleSession("Notes", Date{1});
    attach(session, "first.txt", "first");
    const KORVELAcceptedAttachment second = attach(session, "second.txt", "second");
    onReport = [&](const KORVELMaintenanceProgress& progress) {
        // A count of 2 means that both copies have passed their check. The new bytes have the same
        // length as the old ones, so only hashing again in the later phase can notice the change.
        if (progress.phase == "Verifying managed attachments" && progress.completed == 2u) {
            KORVELManagedAttachmentStorage::writeManagedCopy(storage, session.id, second.id, "second.txt", "SECOND");
        }
    };
    EXPECT_EQ(errorOf([&] { backUp({false, true, false}, {session}); }),
              "KORVEL cannot create a complete backup because managed attachment verification failed: Notes / second.txt: SHA-256 changed");
    expectNothingLeft();
}

TEST_F(KORVELDataBackupTests, CancellingWhileHashingEndsWithCancellationNotAFailureList) {
    KORVELSession session = sampleSession("Large", Date{1});
    // 40 MiB gives the hashing enough to do for a stop to arrive while it is under way, and the
    // small attachment after it leaves work that must not be started as if nothing had happened.
    attach(session, "large.bin", std::string(40u << 20, 'z'));
    attach(session, "after.txt", "after");
    for (const std::string phase : {"Verifying managed attachments", "Hashing attachments"}) {
        // A stop request cannot be withdrawn, so each phase needs a new source.
        std::stop_source stop;
        reports.clear();
        onReport = [&](const KORVELMaintenanceProgress& progress) {
            if (progress.phase == phase) stop.request_stop();
        };
        EXPECT_THROW(backUp({false, true, false}, {session}, {}, {}, {}, stop.get_token()), CancellationError) << phase;
        expectNothingLeft();
    }
}

TEST_F(KORVELDataBackupTests, TheWriterProvesTheWrittenArchiveMemberByMember) {
    // The manifest is listed like any other member here, and the total of 5 passed below is 3
    // bytes of "abc" plus 2 of "{}".
    const std::vector<KORVELBackupFileRecord> records{{"a.txt", 3, SHA256::hex("abc")}, {"manifest.json", 2, SHA256::hex("{}")}};
    const auto verify = [&](const std::vector<test::TestZipMember>& members) {
        test::TestZipArchive archive;
        archive.members = members;
        const fs::path file = folder / "crafted.zip";
        writeFile(file, archive.build());
        return errorOf([&] { service().verifyArchiveInPlace(file, "R", records, 5, KORVELMaintenanceOperation::dataBackup, context()); });
    };
    const auto a = test::zipMember("R/a.txt", "abc");
    const auto manifest = test::zipMember("R/manifest.json", "{}");
    const auto folderMember = [](const std::string& name) {
        test::TestZipMember member = test::zipMember(name, "");
        // The upper 16 bits hold the Unix mode, here a directory with 0755, and 0x10 is the DOS
        // directory flag.
        member.externalAttributes = (040755u << 16) | 0x10;
        return member;
    };
    EXPECT_EQ(verify({folderMember("R/"), a, manifest}), "");
    // The extra member is empty, so the byte total still fits and only a comparison of names can
    // find it.
    EXPECT_EQ(verify({a, manifest, test::zipMember("R/extra.txt", "")}), invalid("The written ZIP inventory differs from the backup manifest."));
    EXPECT_EQ(verify({a}), invalid("The written ZIP inventory differs from the backup manifest."));
    EXPECT_EQ(verify({folderMember("Other/"), a, manifest}), invalid("Unexpected root directory in the written ZIP."));
    // "abd" is as long as the recorded "abc", so the digest has to tell them apart.
    EXPECT_EQ(verify({test::zipMember("R/a.txt", "abd"), manifest}), "Backup integrity verification failed for a.txt.");
    // Uses the archive left by the previous call. The total of 8 is 3 + 3 + 2, so it agrees with
    // the list and the repeated record is the only thing wrong with it.
    EXPECT_EQ(errorOf([&] {
                  service().verifyArchiveInPlace(folder / "crafted.zip", "R", {records[0], records[0], records[1]}, 8,
                                                 KORVELMaintenanceOperation::dataBackup, context());
              }),
              invalid("Duplicate file record."));
}

TEST_F(KORVELDataBackupTests, AnItemMadeAtTheDestinationWhileTheArchiverRunsIsNeverReplaced) {
    KORVELSession session = sampleSession("S", Date{1});
    attach(session, "a.txt", "bytes");
    std::vector<std::string> steps;
    const auto observer = [&](std::string_view step) {
        steps.emplace_back(step);
        // The destination is still free when the run begins, so the early check passes. The file
        // appears only once the archiver is running, which leaves the refusal to the final step
        // that gives the archive its name.
        if (step.starts_with("archiver started ")) writeFile(destination, "arrived meanwhile");
    };
    EXPECT_EQ(errorOf([&] { service({}, observer).createDataBackup(destination, {false, true, false}, {}, {}, {session}, context()); }),
              "The destination already exists: " + destination.string());
    EXPECT_EQ(readFile(destination), "arrived meanwhile");
    EXPECT_EQ(entriesOf(destination.parent_path()), std::vector<fs::path>{destination});
    EXPECT_TRUE(entriesOf(folder / "Temporary").empty());
    ASSERT_EQ(steps.size(), 3u);
    // The prefix is 17 characters long and digits must follow. The size check is needed because
    // all_of is true for an empty range.
    EXPECT_TRUE(steps[0].size() > 17 && std::all_of(steps[0].begin() + 17, steps[0].end(), ::isdigit)) << steps[0];
    EXPECT_EQ(steps[1], "written archive verified");
    EXPECT_EQ(steps[2], "archive synced");
}

// ---- Validation -----------------------------------------------------------------------------

class KORVELDataBackupValidationTests : public KORVELDataBackupTests {
protected:
    // An archive of the manifest `json` and the payload files.
    fs::path crafted(const JSON& json, const std::vector<std::pair<std::string, std::string>>& files) {
        // The manifest's text is taken as given, so a test can store JSON that the service itself
        // would not write. The running number gives every archive its own file.
        test::TestZipArchive archive;
        archive.members.push_back(test::zipMember("KORVEL-Data-Backup/manifest.json", json.dump(2)));
        for (const auto& [path, bytes] : files) archive.members.push_back(test::zipMember("KORVEL-Data-Backup/" + path, bytes));
        const fs::path file = folder / ("crafted-" + std::to_string(++count) + ".zip");
        writeFile(file, archive.build());
        return file;
    }
    // An empty result means the backup was accepted. The extracted folder is then left in the
    // temporary root, because the returned value that names it is dropped here.
    std::string validate(const fs::path& archive) {
        return errorOf([&] { (void)service().validateDataBackup(archive, KORVELMaintenanceOperation::dataRestore, context()); });
    }
    // A manifest of one Session with one attachment "a.txt" holding "abc".
    JSON manifestJSON() {
        KORVELDataBackupManifest manifest;
        manifest.selection = {false, true, false};
        // The call also sets the fixture's session and path, so the payload for an archive has to
        // use the path from the latest call.
        session = sampleSession("S", Date{1});
        KORVELAcceptedAttachment attachment = test::textAttachment("a.txt");
        attachment.byteCount = 3;
        attachment.contentSHA256 = SHA256::hex("abc");
        session.attachments.push_back(attachment);
        manifest.sessions.push_back(session);
        path = "Attachments/" + session.id.uuidString() + "/" + attachment.id.uuidString() + "/a.txt";
        manifest.files.push_back({path, 3, attachment.contentSHA256});
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        return toJSON(manifest);
    }
    int count = 0;
    KORVELSession session;
    std::string path;
};

TEST_F(KORVELDataBackupValidationTests, AManifestNestedPastTheBoundIsRefusedWithoutBuildingItAndRealOnesStillDecode) {
    const auto deflatedManifest = [&](const std::string& text) {
        test::TestZipArchive archive;
        test::TestZipMember member = test::zipMember("KORVEL-Data-Backup/manifest.json", text);
        // Method 8 is deflate, which shrinks these very repetitive texts to a small archive
        // although they expand to tens of megabytes.
        member.method = 8;
        archive.members.push_back(std::move(member));
        const fs::path file = folder / ("nested-" + std::to_string(++count) + ".zip");
        writeFile(file, archive.build());
        return file;
    };
    // This makes 20,000,000 bytes nested 10,000,000 deep. The object text needs five bytes to open
    // a level and one to close it, which comes to 33,600,001 bytes with the inner 1.
    std::string arrays(10'000'000, '[');
    arrays += std::string(10'000'000, ']');
    std::string objects;
    objects.reserve(5'600'000 * 7);
    for (int level = 0; level < 5'600'000; ++level) objects += "{\"a\":";
    objects += "1";
    objects += std::string(5'600'000, '}');
    const std::string refused = invalid("The manifest or settings file nests deeper than 256 levels.");
    // Arrays and objects are tried separately because the depth count must cover both kinds of
    // nesting.
    for (const std::string* text : {&arrays, &objects}) {
        const fs::path archive = deflatedManifest(*text);
        rusage before {};
        ::getrusage(RUSAGE_SELF, &before);
        EXPECT_EQ(validate(archive), refused);
        rusage after {};
        ::getrusage(RUSAGE_SELF, &after);
        // The text itself is extracted and read whole; a document of it would be gigabytes.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128L << 10) << "KiB of peak growth";
        EXPECT_TRUE(entriesOf(folder / "Temporary").empty());
    }
    const JSON real = manifestJSON();
    EXPECT_EQ(validate(crafted(real, {{path, "abc"}})), "");
}

TEST_F(KORVELDataBackupValidationTests, UnsupportedManifestsExtraFilesAndSharedPathsAreRefusedAndStagingRemoved) {
    JSON json = manifestJSON();
    EXPECT_EQ(validate(crafted(json, {{path, "abc"}})), "");
    // The accepted backup above left its extracted files behind. They are cleared so that the
    // checks for an empty folder below speak only of the refused ones.
    fs::remove_all(folder / "Temporary");

    json["schemaVersion"] = 2;
    EXPECT_EQ(validate(crafted(json, {{path, "abc"}})), invalid("Unsupported data-backup schema or kind."));
    // Needed beside the next check, because entriesOf also gives an empty list for a folder that
    // was never made.
    EXPECT_TRUE(fs::exists(folder / "Temporary")) << "refused after extraction";
    EXPECT_TRUE(entriesOf(folder / "Temporary").empty());

    json = manifestJSON();
    json["kind"] = "KORVEL_MODEL_BACKUP";
    EXPECT_EQ(validate(crafted(json, {{path, "abc"}})), invalid("Unsupported data-backup schema or kind."));

    json = manifestJSON();
    EXPECT_EQ(validate(crafted(json, {{path, "abc"}, {"Attachments/extra.txt", "x"}})),
              invalid("The payload inventory differs from the manifest. Missing: []. Unexpected: [Attachments/extra.txt]."));

    // A second attachment with the same identity gives the same path, listed once in `files`.
    json = manifestJSON();
    // As a set, the paths would still equal the inventory. The refusal therefore depends on
    // noticing that two attachments claim one path.
    json["sessions"][0]["attachments"].push_back(json["sessions"][0]["attachments"][0]);
    EXPECT_EQ(validate(crafted(json, {{path, "abc"}})), invalid("Session attachment metadata does not exactly match the payload inventory."));
    EXPECT_TRUE(entriesOf(folder / "Temporary").empty());
}

TEST_F(KORVELDataBackupValidationTests, ManifestSemanticsNameTheFirstBrokenRule) {
    const KORVELProject notebook = sampleNotebook("N");
    KORVELSession archived = sampleSession("A", Date{1});
    archived.isArchived = true;
    const KORVELSession open = sampleSession("O", Date{1});
    struct Case {
        std::string name;
        std::function<void(KORVELDataBackupManifest&)> change;
        std::string error;
    };
    // Each case changes a manifest that starts with one open Session and only the flag for open
    // Sessions set. The first case also leaves that Session outside the scope, but the empty
    // selection is reported first.
    const std::vector<Case> cases{
        {"nothing selected", [](auto& m) { m.selection = {}; }, "The selected data scope is empty."},
        {"notebooks without the flag", [&](auto& m) { m.notebooks = {notebook}; }, "The manifest content does not match its selected scope."},
        {"an archived Session without its flag", [&](auto& m) { m.sessions = {archived}; }, "The manifest content does not match its selected scope."},
        {"an open Session without its flag",
         [&](auto& m) {
             m.selection = {false, false, true};
             m.sessions = {open};
         },
         "The manifest content does not match its selected scope."},
        {"a folder of no Notebook", [&](auto& m) { m.folders = {test::sampleFolder(notebook, "F")}; },
         "A folder references a notebook outside the backup."},
        {"a file no attachment names", [&](auto& m) { m.files = {{"Attachments/x", 1, SHA256::hex("x")}}; },
         "Session attachment metadata does not exactly match the payload inventory."},
        {"a folder of a Notebook in the backup",
         [&](auto& m) {
             // The counterpart of the folder case above: with the Notebook present and its flag
             // set, the same kind of folder is accepted.
             m.selection = {true, true, false};
             m.notebooks = {notebook};
             m.folders = {test::sampleFolder(notebook, "F")};
         },
         ""},
    };
    for (const Case& c : cases) {
        KORVELDataBackupManifest manifest;
        manifest.selection = {false, true, false};
        manifest.sessions = {open};
        c.change(manifest);
        // invalid() wraps the text in a longer message, so the case that expects success has to
        // compare with a bare empty string.
        EXPECT_EQ(errorOf([&] { KORVELArchiveBackupService::validateDataManifestSemantics(manifest); }), c.error.empty() ? "" : invalid(c.error))
            << c.name;
    }
}

}  // namespace
}  // namespace korvel
