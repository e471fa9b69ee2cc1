/*
 * Checks how a stored copy is verified against the attachment's record, and the text shown for
 * each outcome. A case plants files in the attachment's folder, then asks the service, which finds
 * the one visible regular file there, hashes it and compares the digest if the record has one. The
 * result is verified with the size found, digestMismatch with the digest found, missing, or
 * unavailable with a reason when storage cannot be read. Two hand-driven executors stand for the
 * caller and for the thread that does the checking.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELPlatform/Async/Start.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Verification = KORVELManagedAttachmentVerification;

// Writes directly and not through the store, so that cases can plant what the store would not
// produce, such as two files in one attachment folder.
void writeCopy(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(ManagedAttachmentVerification, ChecksTheStoredCopyAgainstItsRecord) {
    const std::string bytes = "hello, stored copy";
    std::string changed = bytes;
    // "hello" becomes "helLo": the length stays the same, so only the digest can reveal the
    // change.
    changed[3] = 'L';
    // Several reads of the bounded hash, the last one short.
    const std::string large(3 * 1048576 + 7, 'q');
    // `prepare` receives the attachment's folder, already made and empty. Without a recorded
    // digest there is nothing to compare, and finding exactly one visible regular file is enough
    // for verified.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& folder)> prepare;
        std::optional<std::string> recordedDigest;
        Verification expected;
    };
    const std::vector<Case> cases{
        {"verified with its digest", [&](const auto& folder) { writeCopy(folder / "notes.txt", bytes); }, SHA256::hex(bytes),
         Verification::verified(static_cast<std::int64_t>(bytes.size()))},
        {"verified across several reads", [&](const auto& folder) { writeCopy(folder / "big.bin", large); }, SHA256::hex(large),
         Verification::verified(static_cast<std::int64_t>(large.size()))},
        {"verified without a recorded digest, a hidden file beside it",
         [&](const auto& folder) {
             writeCopy(folder / "notes.txt", bytes);
             writeCopy(folder / ".hidden", "x");
         },
         std::nullopt, Verification::verified(static_cast<std::int64_t>(bytes.size()))},
        {"one byte changed", [&](const auto& folder) { writeCopy(folder / "notes.txt", changed); }, SHA256::hex(bytes),
         Verification::digestMismatch(SHA256::hex(changed))},
        {"no folder", [](const auto& folder) { std::filesystem::remove(folder); }, std::nullopt, Verification::missing()},
        {"two files",
         [&](const auto& folder) {
             // With two candidates the check cannot tell which one belongs to the record, so it
             // reports missing and does not pick one.
             writeCopy(folder / "a.txt", bytes);
             writeCopy(folder / "b.txt", bytes);
         },
         std::nullopt, Verification::missing()},
        {"only a hidden file", [&](const auto& folder) { writeCopy(folder / ".notes.txt", bytes); }, std::nullopt, Verification::missing()},
        {"a folder instead of a file", [](const auto& folder) { std::filesystem::create_directories(folder / "inner"); }, std::nullopt,
         Verification::missing()},
        {"the copy a link to an identical file",
         [&](const auto& folder) {
             // The target has the right bytes and lies inside the storage root, just one level
             // above the attachment's folder. The link is still refused, even though its digest
             // would match.
             writeCopy(folder.parent_path() / "outside.txt", bytes);
             std::filesystem::create_symlink(folder.parent_path() / "outside.txt", folder / "notes.txt");
         },
         SHA256::hex(bytes), Verification::missing()},
        {"the attachment folder a link",
         [&](const auto& folder) {
             const auto elsewhere = folder.parent_path().parent_path() / "elsewhere";
             writeCopy(elsewhere / "notes.txt", bytes);
             // The empty folder has to go first, because a link cannot be created under a name
             // that is taken.
             std::filesystem::remove(folder);
             std::filesystem::create_directory_symlink(elsewhere, folder);
         },
         SHA256::hex(bytes), Verification::missing()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case also keeps the files planted beside the attachment's folder
        // away from the next case.
        TemporaryFolder root;
        const UUID sessionID = UUID::random();
        KORVELAttachmentReference reference;
        reference.id = UUID::random();
        reference.contentSHA256 = c.recordedDigest;
        // The recorded size is not compared.
        reference.byteCount = 1;
        const auto folder = root.path() / "Sessions" / sessionID.uuidString() / "Attachments" / reference.id.uuidString();
        std::filesystem::create_directories(folder);
        c.prepare(folder);

        // Through the service: the check runs on its own executor.
        TestExecutor main;
        TestExecutor checks;
        StorageRootAttachmentImportService service(root.path(), checks);
        auto outcome = start(main, service.verifyManagedCopy(reference, sessionID, std::nullopt));
        main.runUntilIdle();
        // Running only the caller's executor must not produce a result. This proves that the
        // hashing was handed to `checks` and does not block the caller.
        EXPECT_FALSE(outcome.isDecided());
        checks.runUntilIdle();
        // The check has finished on its own executor, but the result is delivered on the caller's,
        // which needs another run.
        main.runUntilIdle();
        ASSERT_TRUE(outcome.isDecided());
        const Verification result = outcome.wait();
        EXPECT_EQ(result, c.expected);
        if (result.kind == Verification::Kind::verified) {
            // rfind with position 0 looks at the start only and so tests for a prefix; the size
            // after it differs from case to case.
            EXPECT_EQ(result.displayText().rfind("Managed file verified \u00B7 ", 0), 0u);
        }
        if (result.kind == Verification::Kind::missing) {
            EXPECT_EQ(result.displayText(), "Managed file is missing.");
        }
        if (result.kind == Verification::Kind::digestMismatch) {
            EXPECT_EQ(result.displayText(), "Managed file no longer matches its recorded SHA-256.");
        }
    }
}

TEST(ManagedAttachmentVerification, AFailingStorageRootIsUnavailableWithItsDescription) {
    const auto previous = KORVELManagedAttachmentStorage::replaceRootResolver(
        [](bool) -> std::filesystem::path { throw FileError("resolve the storage root", "/denied", EACCES); });
    KORVELAttachmentReference reference;
    reference.id = UUID::random();
    TestExecutor main;
    TestExecutor checks;
    // Without a root of its own the service asks the installed resolver, which throws here.
    StorageRootAttachmentImportService service(std::nullopt, checks);
    auto outcome = start(main, service.verifyManagedCopy(reference, UUID::random(), std::nullopt));
    main.runUntilIdle();
    checks.runUntilIdle();
    main.runUntilIdle();
    // Restored by hand before the first ASSERT, which would return from the test and leave the
    // failing resolver to later ones.
    KORVELManagedAttachmentStorage::replaceRootResolver(previous);
    ASSERT_TRUE(outcome.isDecided());
    const Verification result = outcome.wait();
    EXPECT_EQ(result.kind, Verification::Kind::unavailable);
    // The reason must be the same text that errorDescription gives for an equal error, so the
    // cause reaches the reader unchanged.
    EXPECT_EQ(result.reason, errorDescription(std::make_exception_ptr(FileError("resolve the storage root", "/denied", EACCES))));
    EXPECT_EQ(result.displayText(), "Managed file could not be verified: " + result.reason);
}

TEST(ManagedAttachmentVerification, UnreadableCopyIsUnavailable) {
    // File modes do not stop the superuser, so the copy below would be readable and the test would
    // fail for no good reason.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TemporaryFolder root;
    const UUID sessionID = UUID::random();
    KORVELAttachmentReference reference;
    reference.id = UUID::random();
    const auto file = root.path() / "Sessions" / sessionID.uuidString() / "Attachments" / reference.id.uuidString() / "notes.txt";
    writeCopy(file, "secret");
    ::chmod(file.c_str(), 0);
    // The synchronous form runs on the calling thread and takes the root as an argument, so no
    // executor is needed. An unreadable copy exists and is therefore unavailable, not missing.
    const Verification result = StorageRootAttachmentImportService::verifyManagedCopyNow(reference, sessionID, root.path());
    EXPECT_EQ(result.kind, Verification::Kind::unavailable);
    EXPECT_EQ(result.displayText(), "Managed file could not be verified: " + result.reason);
    EXPECT_FALSE(result.reason.empty());
}

TEST(ManagedAttachmentVerification, DisplayTexts) {
    // Sizes step by 1024 and drop a zero fraction: 1536 / 1024 gives "1.5 KB", while 1024 gives "1
    // KB". One byte is written in the singular.
    const std::vector<std::pair<Verification, std::string>> cases{
        {Verification::verified(1), "Managed file verified \u00B7 1 byte"},
        {Verification::verified(512), "Managed file verified \u00B7 512 bytes"},
        {Verification::verified(1024), "Managed file verified \u00B7 1 KB"},
        {Verification::verified(1536), "Managed file verified \u00B7 1.5 KB"},
        {Verification::verified(5 * 1024 * 1024), "Managed file verified \u00B7 5 MB"},
        {Verification::digestMismatch("ab"), "Managed file no longer matches its recorded SHA-256."},
        {Verification::unavailable("Permission denied"), "Managed file could not be verified: Permission denied"},
        {Verification::missing(), "Managed file is missing."},
    };
    for (const auto& [verification, text] : cases) EXPECT_EQ(verification.displayText(), text);
}
