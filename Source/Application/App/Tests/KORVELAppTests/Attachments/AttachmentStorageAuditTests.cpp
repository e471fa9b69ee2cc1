/*
 * Builds attachment folders in temporary roots, damages them in chosen ways and compares the
 * storage audit's full result with the expected issues. Store writes real files and keeps the
 * matching references, so a test can make the disk and the records disagree by changing just one
 * of them. Journals come from the storage class itself, through writePendingAttachmentCommit with
 * a staged attachment. Most tests run the audit synchronously with an explicit root; one replaces
 * the process-wide root resolver, and the last drives the asynchronous service with two hand-run
 * executors. Ids are random, so expectations that depend on id order are sorted or swapped at run
 * time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Kind = KORVELAttachmentStorageIssue::Kind;

// A root with the Session's attachment folder and a recorded copy per name.
struct Store {
    TemporaryFolder root;
    // Every folder, journal and audit call of one Store uses this id, so the copies and the
    // journals belong to the same Session.
    UUID sessionID = UUID::random();
    std::vector<KORVELAttachmentReference> references;

    std::filesystem::path attachments() const { return root.path() / "Sessions" / sessionID.uuidString() / "Attachments"; }

    // Writes the copy to attachments()/<id>/<name> and records the digest of the same bytes, so a
    // fresh entry verifies until a test touches the disk. The returned reference points into the
    // vector and the next add may reallocate it, which is why tests that keep a result copy it.
    KORVELAttachmentReference& add(const std::string& name, const std::string& bytes) {
        KORVELAttachmentReference reference;
        reference.id = UUID::random();
        reference.displayName = name;
        reference.contentSHA256 = SHA256::hex(bytes);
        reference.transmissionState = "stored";
        const std::filesystem::path folder = attachments() / reference.id.uuidString();
        std::filesystem::create_directories(folder);
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before an audit can read them.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        references.push_back(reference);
        return references.back();
    }

    // Passes the root explicitly, so the result doesn't depend on the installed root resolver.
    KORVELAttachmentStorageAudit audit() const { return auditManagedSessionStorageNow(references, sessionID, root.path()); }
};

using Issue = KORVELAttachmentStorageIssue;

// Every path below the root with its size, mode and modification time, links not followed.
std::vector<std::string> listing(const std::filesystem::path& root) {
    // The iterator doesn't descend into directory links by default, and lstat describes the link
    // itself. A linked folder therefore gives one line for the link and none for what lies behind
    // it.
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        lines.push_back(entry.path().string() + " " + std::to_string(status.st_size) + " " + std::to_string(status.st_mode) + " " +
                        std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec));
    }
    // Directory iteration has no fixed order; sorting makes two listings of an unchanged tree
    // compare equal.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Makes the record to be journalled. With no id it gets a fresh one that matches no reference,
// which the audit reports as an interrupted commit; with the id of a recorded reference the same
// journal counts as stale.
KORVELAcceptedAttachment staged(const std::string& name, std::optional<UUID> id = std::nullopt) {
    KORVELAcceptedAttachment value;
    value.id = id.value_or(UUID::random());
    value.displayName = name;
    return value;
}

}  // namespace

TEST(AttachmentStorageAudit, IntactCopiesAreHealthyAndNothingIsEmpty) {
    // Nothing was added, so not even the Session's folder exists. The audit must equal a
    // default-constructed one, meaning that an absent folder is not an issue.
    Store empty;
    EXPECT_EQ(empty.audit(), KORVELAttachmentStorageAudit{});

    Store store;
    store.add("a.txt", "alpha");
    store.add("b.txt", "bravo");
    store.add("c.txt", "charlie");
    KORVELAttachmentStorageAudit healthy = store.audit();
    EXPECT_EQ(healthy.recordedAttachmentCount, 3);
    EXPECT_EQ(healthy.verifiedAttachmentCount, 3);
    EXPECT_EQ(healthy.verifications.size(), 3u);
    EXPECT_TRUE(healthy.issues.empty());
}

TEST(AttachmentStorageAudit, TheGroupsComeInOrderVerificationJournalEntry) {
    Store store;
    // Copied, not bound as a reference, so it doesn't depend on the vector's storage.
    const KORVELAttachmentReference missing = store.add("a.txt", "alpha");
    // Removes just the folder; the reference stays in the store, which is what makes the copy
    // missing rather than unknown.
    std::filesystem::remove_all(store.attachments() / missing.id.uuidString());
    // An interrupted commit: its copy's folder and record, but no reference.
    const KORVELAcceptedAttachment interrupted = staged("staged.txt");
    // This folder has no reference either, yet the expected list names its id once, under the
    // journal. A folder explained by a pending journal must not be reported again as an orphan.
    std::filesystem::create_directories(store.attachments() / interrupted.id.uuidString());
    KORVELManagedAttachmentStorage::writePendingAttachmentCommit(interrupted, store.sessionID, store.root.path());
    const UUID stray = UUID::random();
    std::filesystem::create_directories(store.attachments() / stray.uuidString());

    const KORVELAttachmentStorageAudit audit = store.audit();
    // The whole vector is compared, so the order of the groups, the id strings, the names and the
    // messages are all part of the contract.
    const std::vector<Issue> expected{
        {"missing-" + missing.id.uuidString(), Kind::missingRecordedCopy, missing.id, "a.txt", "The recorded managed copy is missing."},
        {"interrupted-journal-" + interrupted.id.uuidString(), Kind::interruptedMetadataCommit, interrupted.id, "staged.txt",
         "An attachment copy was staged, but no durable Session metadata was recorded. KORVEL preserved it for review."},
        {"orphan-" + stray.uuidString(), Kind::orphanedManagedCopy, stray, stray.uuidString(),
         "An unreferenced managed attachment directory was found. KORVEL preserved it."},
    };
    EXPECT_EQ(audit.issues, expected);
    EXPECT_EQ(audit.recordedAttachmentCount, 1);
    EXPECT_EQ(audit.verifiedAttachmentCount, 0);
    // A missing copy still gets an entry in the verifications map, keyed by its reference's id.
    EXPECT_EQ(audit.verifications.at(missing.id), KORVELManagedAttachmentVerification::missing());
}

TEST(AttachmentStorageAudit, RecordedCopiesJournalsAndEntriesAreJudgedAsRecorded) {
    Store store;
    const KORVELAttachmentReference changed = store.add("b.txt", "bravo");
    // "brave" has the same five bytes in length as "bravo", so a size comparison would not notice
    // the change; the digest does.
    std::ofstream(store.attachments() / changed.id.uuidString() / "b.txt", std::ios::binary) << "brave";
    const KORVELAttachmentReference completed = store.add("c.txt", "charlie");
    // The journal carries another name than the reference on purpose. The expected issue says
    // "c.txt", so for a stale journal the name comes from the recorded reference.
    KORVELManagedAttachmentStorage::writePendingAttachmentCommit(staged("journal name.txt", completed.id), store.sessionID,
                                                                 store.root.path());
    std::filesystem::create_directories(store.attachments() / "notes");
    std::ofstream(store.attachments() / "plain.txt") << "x";
    // No expected issue mentions this file: the audit passes over it, whereas the visible
    // plain.txt beside it is reported.
    std::ofstream(store.attachments() / ".DS_Store") << "x";
    const UUID linked = UUID::random();
    // The link has a well-formed id as its name and leads to a real folder, but it must be judged
    // as a link. Following it would turn the expected invalid entry into an orphan.
    std::filesystem::create_directory_symlink(store.attachments() / completed.id.uuidString(), store.attachments() / linked.uuidString());
    const UUID lower = UUID::random();
    // uuidString() gives upper-case letters, so this folder's name differs from the canonical
    // form. It must still parse as an id, and the issue shows the canonical spelling, not the name
    // on disk.
    std::string lowerName = lower.uuidString();
    std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(), [](unsigned char c) { return std::tolower(c); });
    std::filesystem::create_directories(store.attachments() / lowerName);

    const KORVELAttachmentStorageAudit audit = store.audit();
    std::vector<Issue> expected{
        {"changed-" + changed.id.uuidString(), Kind::changedRecordedCopy, changed.id, "b.txt",
         "The managed file no longer matches its recorded SHA-256."},
        {"stale-journal-" + completed.id.uuidString(), Kind::staleCommitJournal, completed.id, "c.txt",
         "A completed attachment commit journal was preserved. KORVEL did not remove it automatically."},
    };
    // The entries by name: the link, the lower-case folder, "notes" and "plain.txt".
    std::vector<std::pair<std::string, Issue>> entries{
        {linked.uuidString(), {"invalid-" + linked.uuidString(), Kind::invalidManagedEntry, std::nullopt, linked.uuidString(),
                               "An unexpected managed-storage entry was found. KORVEL preserved it."}},
        {lowerName, {"orphan-" + lower.uuidString(), Kind::orphanedManagedCopy, lower, lower.uuidString(),
                     "An unreferenced managed attachment directory was found. KORVEL preserved it."}},
        {"notes", {"invalid-notes", Kind::invalidManagedEntry, std::nullopt, "notes",
                   "An unexpected managed-storage entry was found. KORVEL preserved it."}},
        {"plain.txt", {"invalid-plain.txt", Kind::invalidManagedEntry, std::nullopt, "plain.txt",
                       "An unexpected managed-storage entry was found. KORVEL preserved it."}},
    };
    // The position of the two random names among the fixed ones changes from run to run, so the
    // expected order is computed. The key is the name on disk: the lower-case folder sorts by its
    // lower-case name although its issue shows the upper-case one.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, issue] : entries) expected.push_back(issue);
    EXPECT_EQ(audit.issues, expected);
    // Only c.txt verifies; its leftover journal doesn't count against the copy.
    EXPECT_EQ(audit.verifiedAttachmentCount, 1);
    EXPECT_EQ(audit.verifications.at(changed.id).kind, KORVELManagedAttachmentVerification::Kind::digestMismatch);
}

TEST(AttachmentStorageAudit, AFailingRootMakesEveryCopyUnavailableAndListsNothing) {
    Store store;
    const KORVELAttachmentReference a = store.add("a.txt", "alpha");
    const KORVELAttachmentReference b = store.add("b.txt", "bravo");
    // Would be an invalid entry in a normal audit. Its absence from the expected issues shows that
    // no entries are listed when the root can't be resolved.
    std::filesystem::create_directories(store.attachments() / "notes");
    const FileError failure("resolve the storage root", "/denied", EACCES);
    // The resolver is shared static state, and the audit consults it here because the root
    // argument below is nullopt. The lambda holds failure by reference, so it must not stay
    // installed beyond this test.
    const auto previous = KORVELManagedAttachmentStorage::replaceRootResolver([&](bool) -> std::filesystem::path { throw failure; });
    const KORVELAttachmentStorageAudit audit = auditManagedSessionStorageNow(store.references, store.sessionID, std::nullopt);
    // Put back before the expectations, so a failed check can't leave the throwing resolver in
    // place for later tests.
    KORVELManagedAttachmentStorage::replaceRootResolver(previous);
    const std::string message = "The managed copy could not be verified: " + failure.description();
    std::vector<Issue> expected{
        {"unavailable-" + a.id.uuidString(), Kind::unavailableRecordedCopy, a.id, "a.txt", message},
        {"unavailable-" + b.id.uuidString(), Kind::unavailableRecordedCopy, b.id, "b.txt", message},
    };
    // Recorded copies are reported in the order of their ids, not in the order they were added,
    // and random ids may fall either way.
    if (b.id.uuidString() < a.id.uuidString()) std::swap(expected[0], expected[1]);
    EXPECT_EQ(audit.issues, expected);
    EXPECT_EQ(audit.recordedAttachmentCount, 2);
    EXPECT_EQ(audit.verifiedAttachmentCount, 0);
}

TEST(AttachmentStorageAudit, ReferencesAreVerifiedByIdOneAfterAnother) {
    Store store;
    for (const char* name : {"c.txt", "a.txt", "b.txt"}) store.add(name, name);
    std::vector<KORVELAttachmentReference> given = store.references;
    std::vector<std::string> sorted;
    for (const auto& reference : given) sorted.push_back(reference.id.uuidString());
    std::sort(sorted.begin(), sorted.end());
    // Given in an order that is not the ids' order.
    std::sort(given.begin(), given.end(), [](const auto& x, const auto& y) { return x.id.uuidString() > y.id.uuidString(); });
    std::vector<std::string> order;
    std::atomic<int> running = 0;
    int overlaps = 0;
    const ManagedCopyVerifier recording = [&](const KORVELAttachmentReference& reference, const UUID& session,
                                              const std::optional<std::filesystem::path>& root) {
        // The counter exceeds one only if a second verification starts before the first has ended,
        // so overlaps stays zero when the calls are strictly sequential.
        if (++running > 1) ++overlaps;
        order.push_back(reference.id.uuidString());
        // Hands over to the real verifier, so the audit still gets true results and can count
        // three verified copies.
        KORVELManagedAttachmentVerification result = StorageRootAttachmentImportService::verifyManagedCopyNow(reference, session, root);
        --running;
        return result;
    };
    const KORVELAttachmentStorageAudit audit = auditManagedSessionStorageNow(given, store.sessionID, store.root.path(), recording);
    // The input was in descending id order; an audit that kept the given order would fail here.
    EXPECT_EQ(order, sorted);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(audit.verifiedAttachmentCount, 3);
}

TEST(AttachmentStorageAudit, AnAuditChangesNothing) {
    Store store;
    store.add("a.txt", "alpha");
    const KORVELAttachmentReference changed = store.add("b.txt", "bravo");
    std::ofstream(store.attachments() / changed.id.uuidString() / "b.txt", std::ios::binary) << "brave";
    const KORVELAttachmentReference missing = store.add("c.txt", "charlie");
    std::filesystem::remove_all(store.attachments() / missing.id.uuidString());
    // No reference has this fresh id, which gives the interrupted commit; the next call reuses the
    // id of a.txt and gives the stale journal.
    KORVELManagedAttachmentStorage::writePendingAttachmentCommit(staged("staged.txt"), store.sessionID, store.root.path());
    KORVELManagedAttachmentStorage::writePendingAttachmentCommit(staged("a.txt", store.references[0].id), store.sessionID,
                                                                 store.root.path());
    std::filesystem::create_directories(store.attachments() / UUID::random().uuidString());
    std::filesystem::create_directories(store.attachments() / "notes");
    std::ofstream(store.attachments() / ".hidden") << "x";
    std::filesystem::create_symlink(store.attachments() / "notes", store.attachments() / UUID::random().uuidString());

    // Must come after the last setup step, since the later listing is compared with this one in
    // full.
    const std::vector<std::string> before = listing(store.root.path());
    const KORVELAttachmentStorageAudit audit = store.audit();
    std::set<Kind> kinds;
    for (const Issue& issue : audit.issues) kinds.insert(issue.kind);
    // Guards the test itself: the unchanged listing means something only if the audit really met
    // these six kinds of trouble on the way.
    EXPECT_EQ(kinds, (std::set<Kind>{Kind::missingRecordedCopy, Kind::changedRecordedCopy, Kind::orphanedManagedCopy,
                                     Kind::invalidManagedEntry, Kind::interruptedMetadataCommit, Kind::staleCommitJournal}));
    EXPECT_EQ(listing(store.root.path()), before);
    // A second run gives an equal result, so the first left nothing behind that changes the
    // judgement.
    EXPECT_EQ(store.audit(), audit);
}

TEST(AttachmentStorageAudit, KindsCodeAsTheirCaseNames) {
    EXPECT_EQ(enumFromRaw<Kind>("orphanedManagedCopy"), Kind::orphanedManagedCopy);
    EXPECT_EQ(rawValue(Kind::staleCommitJournal), "staleCommitJournal");
    // Names must match in full and in case; a prefix or a capital first letter yields nullopt
    // rather than the nearest case.
    EXPECT_EQ(enumFromRaw<Kind>("orphaned"), std::nullopt);
    EXPECT_EQ(enumFromRaw<Kind>("OrphanedManagedCopy"), std::nullopt);
}

TEST(AttachmentStorageAudit, AnEmptySessionIsAuditedAndTheServiceRunsItOnItsExecutor) {
    Store store;
    const KORVELAttachmentStorageAudit none = store.audit();
    EXPECT_EQ(none.recordedAttachmentCount, 0);
    EXPECT_TRUE(none.issues.empty());

    store.add("a.txt", "alpha");
    TestExecutor main;
    // Separate from main, so the test can tell where the work runs: neither executor advances
    // until it is told to.
    TestExecutor checks;
    StorageRootAttachmentImportService service(store.root.path(), checks);
    // The root argument is nullopt, so the one verified copy at the end also shows that the
    // service used the root it was constructed with.
    auto outcome = start(main, service.auditManagedSessionStorage(store.references, store.sessionID, std::nullopt));
    main.runUntilIdle();
    // Running main alone gets no further than handing the audit over. A decided outcome here would
    // mean that the file work ran on the caller's executor.
    EXPECT_FALSE(outcome.isDecided());
    checks.runUntilIdle();
    // The finished audit has to resume the caller on main, so main needs a second run after
    // checks.
    main.runUntilIdle();
    // An assertion rather than an expectation, so wait() is not reached with an undecided outcome.
    ASSERT_TRUE(outcome.isDecided());
    EXPECT_EQ(outcome.wait().verifiedAttachmentCount, 1);
}
