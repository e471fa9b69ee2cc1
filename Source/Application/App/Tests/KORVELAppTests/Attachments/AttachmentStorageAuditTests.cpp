#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Kind = KORVELAttachmentStorageIssue::Kind;

// A root with the Session's attachment folder and a recorded copy per name.
struct Store {
    TemporaryFolder root;
    UUID sessionID = UUID::random();
    std::vector<KORVELAttachmentReference> references;

    std::filesystem::path attachments() const { return root.path() / "Sessions" / sessionID.uuidString() / "Attachments"; }

    KORVELAttachmentReference& add(const std::string& name, const std::string& bytes) {
        KORVELAttachmentReference reference;
        reference.id = UUID::random();
        reference.displayName = name;
        reference.contentSHA256 = SHA256::hex(bytes);
        reference.transmissionState = "stored";
        const std::filesystem::path folder = attachments() / reference.id.uuidString();
        std::filesystem::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << bytes;
        references.push_back(reference);
        return references.back();
    }

    KORVELAttachmentStorageAudit audit() const { return auditManagedSessionStorageNow(references, sessionID, root.path()); }
};

std::vector<std::string> ids(const KORVELAttachmentStorageAudit& audit) {
    std::vector<std::string> result;
    for (const auto& issue : audit.issues) result.push_back(issue.id);
    return result;
}

}  // namespace

TEST(AttachmentStorageAudit, IntactCopiesAreHealthyAndEveryFindingIsReportedWithoutChangingFiles) {
    Store store;
    store.add("a.txt", "alpha");
    store.add("b.txt", "bravo");
    store.add("c.txt", "charlie");
    KORVELAttachmentStorageAudit healthy = store.audit();
    EXPECT_EQ(healthy.recordedAttachmentCount, 3);
    EXPECT_EQ(healthy.verifiedAttachmentCount, 3);
    EXPECT_EQ(healthy.verifications.size(), 3u);
    EXPECT_TRUE(healthy.issues.empty());

    // A missing copy, a changed one, an unreferenced folder, a stray file, a link, a folder
    // whose name is no UUID, and two journals: one of a recorded attachment, one of another.
    const KORVELAttachmentReference& first = store.references[0];
    const KORVELAttachmentReference& second = store.references[1];
    std::filesystem::remove_all(store.attachments() / first.id.uuidString());
    std::ofstream(store.attachments() / second.id.uuidString() / "b.txt", std::ios::binary) << "changed";
    const UUID orphan = UUID::random();
    std::filesystem::create_directories(store.attachments() / orphan.uuidString());
    std::ofstream(store.attachments() / "stray.txt") << "x";
    std::filesystem::create_symlink(store.attachments() / orphan.uuidString(), store.attachments() / UUID::random().uuidString());
    std::filesystem::create_directories(store.attachments() / "not-a-uuid");
    KORVELAcceptedAttachment staged;
    staged.id = UUID::random();
    staged.displayName = "staged.txt";
    std::filesystem::create_directories(store.attachments() / staged.id.uuidString());
    KORVELManagedAttachmentStorage::writePendingAttachmentCommit(staged, store.sessionID, store.root.path());
    KORVELAcceptedAttachment completed;
    completed.id = store.references[2].id;
    completed.displayName = "journal name.txt";
    KORVELManagedAttachmentStorage::writePendingAttachmentCommit(completed, store.sessionID, store.root.path());

    const KORVELAttachmentStorageAudit audit = store.audit();
    EXPECT_EQ(audit.recordedAttachmentCount, 3);
    EXPECT_EQ(audit.verifiedAttachmentCount, 1);
    EXPECT_EQ(audit.verifications.at(first.id), KORVELManagedAttachmentVerification::missing());
    EXPECT_EQ(audit.verifications.at(second.id).kind, KORVELManagedAttachmentVerification::Kind::digestMismatch);
    ASSERT_GE(audit.issues.size(), 2u);
    EXPECT_EQ(audit.issues[0], (KORVELAttachmentStorageIssue{"missing-" + first.id.uuidString(), Kind::missingRecordedCopy, first.id,
                                                             "a.txt", "The recorded managed copy is missing."}));
    EXPECT_EQ(audit.issues[1], (KORVELAttachmentStorageIssue{"changed-" + second.id.uuidString(), Kind::changedRecordedCopy, second.id,
                                                             "b.txt", "The managed file no longer matches its recorded SHA-256."}));
    const std::vector<std::string> found = ids(audit);
    auto has = [&](const std::string& id) { return std::find(found.begin(), found.end(), id) != found.end(); };
    EXPECT_TRUE(has("orphan-" + orphan.uuidString()));
    EXPECT_TRUE(has("invalid-stray.txt"));
    EXPECT_TRUE(has("invalid-not-a-uuid"));
    EXPECT_TRUE(has("interrupted-journal-" + staged.id.uuidString()));
    EXPECT_TRUE(has("stale-journal-" + completed.id.uuidString()));
    // The staged copy's folder belongs to its journal, so it is no orphan.
    EXPECT_FALSE(has("orphan-" + staged.id.uuidString()));
    EXPECT_EQ(audit.issues.size(), 8u);  // the link too is an unexpected entry
    for (const auto& issue : audit.issues) {
        if (issue.kind == Kind::staleCommitJournal) {
            EXPECT_EQ(issue.displayName, "c.txt");
        } else if (issue.kind == Kind::interruptedMetadataCommit) {
            EXPECT_EQ(issue.displayName, "staged.txt");
        } else if (issue.kind == Kind::orphanedManagedCopy) {
            EXPECT_EQ(issue.displayName, orphan.uuidString());
        }
    }
    // Nothing was removed, and a second audit reports the same.
    EXPECT_TRUE(std::filesystem::exists(store.attachments() / orphan.uuidString()));
    EXPECT_TRUE(std::filesystem::exists(store.attachments() / "stray.txt"));
    EXPECT_EQ(store.audit(), audit);
}

TEST(AttachmentStorageAudit, AnEmptySessionIsAuditedAndTheServiceRunsItOnItsExecutor) {
    Store store;
    const KORVELAttachmentStorageAudit none = store.audit();
    EXPECT_EQ(none.recordedAttachmentCount, 0);
    EXPECT_TRUE(none.issues.empty());

    store.add("a.txt", "alpha");
    TestExecutor main;
    TestExecutor checks;
    StorageRootAttachmentImportService service(store.root.path(), checks);
    auto outcome = start(main, service.auditManagedSessionStorage(store.references, store.sessionID, std::nullopt));
    main.runUntilIdle();
    EXPECT_FALSE(outcome.isDecided());
    checks.runUntilIdle();
    main.runUntilIdle();
    ASSERT_TRUE(outcome.isDecided());
    EXPECT_EQ(outcome.wait().verifiedAttachmentCount, 1);
}
