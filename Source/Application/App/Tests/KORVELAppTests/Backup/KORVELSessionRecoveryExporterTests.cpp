#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Backup/KORVELRestoreRecoveryError.h"
#include "Backup/KORVELSessionRecoveryExporter.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/BackupTestText.h"
#include "Support/MaintenanceRecords.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::readFile;
using test::sampleSession;
using test::writeFile;
using Manifest = KORVELSessionRecoveryExporter::Manifest;

const std::string sourceChangedText = KORVELRestoreRecoveryError::description(KORVELRestoreRecoveryError::Case::sourceChanged);
const std::string insideText =
    KORVELBackupError::invalidManifest("Choose a recovery destination outside KORVEL's application data folder.").description();

// Every file below `folder`, by relative path.
std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder).generic_string());
    }
    return files;
}

template <class T>
T decoded(const fs::path& file) {
    const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
    return decodeJSONText<T>(readFile(file));
}

class KORVELSessionRecoveryExporterTests : public ::testing::Test {
protected:
    KORVELSessionRecoveryExporterTests() {
        fs::create_directories(destination);
        writeFile(storeURL, "the store's bytes");
    }
    fs::path exportTo(const fs::path& to, const std::optional<KORVELDataStoreSnapshot>& unsaved = std::nullopt, std::stop_token stop = {}) {
        return KORVELSessionRecoveryExporter(observer).exportRecovery(storeURL, healthy, unsaved, "The store could not be read.", to, stop);
    }
    std::string attachmentPath(const UUID& session, const UUID& attachment, const std::string& name) {
        return "Sessions/" + session.uuidString() + "/Attachments/" + attachment.uuidString() + "/" + name;
    }
    // Writes a managed copy and returns its path below the root.
    std::string attachment(const UUID& session, const std::string& name, const std::string& bytes) {
        const UUID id = UUID::random();
        KORVELManagedAttachmentStorage::writeManagedCopy(root, session, id, name, bytes);
        return attachmentPath(session, id, name);
    }

    test::TemporaryFolder folder;
    fs::path root = folder / "Storage";
    fs::path storeURL = root / "Database" / "KORVEL.sqlite";
    fs::path destination = folder / "Chosen";
    KORVELDataStoreSnapshot healthy{{sampleSession("Readable", Date{1}), sampleSession("Also readable", Date{2})}, {test::sampleNotebook("N")}, {}};
    KORVELSessionRecoveryExporter::StepObserver observer;
};

TEST_F(KORVELSessionRecoveryExporterTests, TheExportHoldsVerifiedCopiesOfEverythingAndAManifestOfThemInOrder) {
    writeFile(storeURL.string() + "-wal", "the write-ahead log");
    const UUID first = UUID::random();
    const UUID second = UUID::random();
    const std::vector<std::string> attachments{attachment(first, "a.txt", "first a"), attachment(first, "b.pdf", "first b"),
                                               attachment(second, "c.bin", std::string("\0second c", 9))};
    const std::string transaction = "RestoreTransactions/" + UUID::random().uuidString();
    writeFile(root / transaction / "journal.json", "{\"phase\":\"staged\"}");
    writeFile(root / transaction / "New" / "Attachments" / "x" / "y.txt", "staged copy");

    const fs::path exported = exportTo(destination);
    EXPECT_EQ(exported.parent_path(), destination);
    EXPECT_TRUE(std::regex_match(exported.filename().string(),
                                 std::regex("KORVEL-Recovery-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    std::set<std::string> expected{"Original/Database/KORVEL.sqlite", "Original/Database/KORVEL.sqlite-wal", "ReadableRecords.json",
                                   "RecoveryManifest.json", "Original/" + transaction + "/journal.json",
                                   "Original/" + transaction + "/New/Attachments/x/y.txt"};
    for (const std::string& path : attachments) expected.insert("Original/" + path);
    EXPECT_EQ(filesBelow(exported), expected);
    for (const std::string& path : expected) {
        if (!path.starts_with("Original/")) continue;
        const std::string source = path.substr(9);
        EXPECT_EQ(readFile(exported / path), readFile(root / source)) << path;
    }
    struct stat status {};
    ASSERT_EQ(::stat(exported.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((exported / ("Original/" + attachments[0])).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const Manifest manifest = decoded<Manifest>(exported / "RecoveryManifest.json");
    EXPECT_EQ(manifest.schemaVersion, 1);
    EXPECT_EQ(manifest.kind, "KORVEL_SESSION_RECOVERY");
    EXPECT_EQ(manifest.readableSessionCount, 2);
    EXPECT_EQ(manifest.notice,
              "Recovery export; not an automatically restorable backup. Original database sidecars, managed attachments and pending restore "
              "journals are preserved where present. The store could not be read.");
    std::vector<std::string> order;
    for (const auto& record : manifest.files) {
        order.push_back(record.relativePath);
        EXPECT_EQ(record.byteCount, fs::file_size(exported / record.relativePath)) << record.relativePath;
        EXPECT_EQ(record.sha256, SHA256::hex(readFile(exported / record.relativePath))) << record.relativePath;
    }
    ASSERT_EQ(order.size(), expected.size() - 1);
    EXPECT_EQ(order[0], "Original/Database/KORVEL.sqlite");
    EXPECT_EQ(order[1], "Original/Database/KORVEL.sqlite-wal");
    EXPECT_TRUE(order[2].starts_with("Original/Sessions/") && order[4].starts_with("Original/Sessions/"));
    EXPECT_TRUE(order[5].starts_with("Original/RestoreTransactions/") && order[6].starts_with("Original/RestoreTransactions/"));
    EXPECT_EQ(order.back(), "ReadableRecords.json");
    const JSON raw = JSON::parse(readFile(exported / "RecoveryManifest.json"));
    EXPECT_TRUE(raw["createdAt"].is_number());
    EXPECT_TRUE(readFile(exported / "RecoveryManifest.json").find("\n  \"createdAt\"") != std::string::npos) << "pretty, keys sorted";
    EXPECT_EQ(decoded<KORVELDataStoreSnapshot>(exported / "ReadableRecords.json"), healthy);

    const KORVELDataStoreSnapshot unsaved{{sampleSession("Unsaved edit", Date{3})}, {}, {}};
    const fs::path withEdits = exportTo(destination, unsaved);
    EXPECT_NE(withEdits, exported);
    EXPECT_EQ(decoded<KORVELDataStoreSnapshot>(withEdits / "UnsavedEdits.json"), unsaved);
    const Manifest editsManifest = decoded<Manifest>(withEdits / "RecoveryManifest.json");
    EXPECT_EQ(editsManifest.files.back().relativePath, "UnsavedEdits.json");
    EXPECT_EQ(editsManifest.readableSessionCount, 2);
}

TEST_F(KORVELSessionRecoveryExporterTests, DestinationsInsideTheDataFolderAreRefusedAndMissingOnesFail) {
    fs::create_directories(root / "Inside");
    fs::create_symlink(root / "Inside", folder / "LinkedInside");
    fs::create_directories(folder / "Storage-other");
    for (const fs::path& refused : {root, root / "Inside", root / "Database" / ".." / "Inside", folder / "LinkedInside"}) {
        EXPECT_EQ(errorOf([&] { (void)exportTo(refused); }), insideText) << refused;
    }
    // A store reached through a link to the root is inside the same data folder.
    fs::create_symlink(root, folder / "LinkedRoot");
    EXPECT_EQ(errorOf([&] {
                  (void)KORVELSessionRecoveryExporter().exportRecovery(folder / "LinkedRoot" / "Database" / "KORVEL.sqlite", healthy,
                                                                       std::nullopt, "r", root / "Inside", {});
              }),
              insideText);
    EXPECT_TRUE(fs::is_empty(root / "Inside"));
    EXPECT_EQ(filesBelow(root), (std::set<std::string>{"Database/KORVEL.sqlite"}));

    const fs::path beside = exportTo(folder / "Storage-other");
    EXPECT_EQ(beside.parent_path(), folder / "Storage-other");

    try {
        (void)exportTo(folder / "Missing");
        ADD_FAILURE() << "a missing destination was accepted";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
    EXPECT_FALSE(fs::exists(folder / "Missing"));
}

TEST_F(KORVELSessionRecoveryExporterTests, AnythingButRestingFilesAndFoldersLeavesNoExport) {
    const std::string path = attachment(UUID::random(), "a.txt", "bytes");
    const auto refusedWith = [&](const std::string& expected) {
        EXPECT_EQ(errorOf([&] { (void)exportTo(destination); }), expected);
        EXPECT_TRUE(fs::is_empty(destination));
    };

    fs::create_symlink(root / path, root / "Sessions" / "link.txt");
    refusedWith(sourceChangedText);
    fs::remove(root / "Sessions" / "link.txt");

    // The attachments folder itself reached through a link.
    fs::rename(root / "Sessions", folder / "Moved");
    fs::create_symlink(folder / "Moved", root / "Sessions");
    refusedWith(sourceChangedText);
    fs::remove(root / "Sessions");
    fs::rename(folder / "Moved", root / "Sessions");

    fs::create_directories(root / "RestoreTransactions");
    ASSERT_EQ(::mkfifo((root / "RestoreTransactions" / "pipe").c_str(), 0600), 0);
    refusedWith(sourceChangedText);
    fs::remove(root / "RestoreTransactions" / "pipe");

    observer = [&](std::string_view step) {
        if (step == "copied Original/" + path) {
            std::ofstream(root / path, std::ios::app) << " and more";
        }
    };
    refusedWith(sourceChangedText);

    std::stop_source stop;
    observer = [&](std::string_view) { stop.request_stop(); };
    EXPECT_THROW((void)exportTo(destination, std::nullopt, stop.get_token()), CancellationError);
    EXPECT_TRUE(fs::is_empty(destination));
    observer = {};

    fs::remove(storeURL);
    try {
        (void)exportTo(destination);
        ADD_FAILURE() << "no store file was accepted";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
    EXPECT_TRUE(fs::is_empty(destination));

    // Only the store's sidecar, and neither "Sessions" nor "RestoreTransactions".
    fs::remove_all(root / "Sessions");
    fs::remove_all(root / "RestoreTransactions");
    writeFile(storeURL.string() + "-shm", "shared memory");
    const fs::path exported = exportTo(destination);
    EXPECT_EQ(filesBelow(exported),
              (std::set<std::string>{"Original/Database/KORVEL.sqlite-shm", "ReadableRecords.json", "RecoveryManifest.json"}));
}

}  // namespace
}  // namespace korvel
