/*
 * Tests the restore side of KORVELArchiveBackupService with ZIP files that the fixture builds from
 * maps of paths to bytes. The tests follow the stages of a restore: recognise an archive by its
 * manifest, extract it into a staging folder, then hold the extracted files against the manifest's
 * records. Refusals are checked by their text, so rewording a message breaks these tests. The
 * fixture supplies both the free-space figure and the staging location, which lets a test feign a
 * full disk and look for leftovers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupManifests.h"
#include "Backup/KORVELBackupPayload.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/BackupTestText.h"
#include "Support/TestZipWriter.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::invalid;
using test::writeFile;
using Kind = KORVELRestoreArchiveContents::Kind;

// Size and digest come from the bytes passed in, not from disk, so a test can describe a file that
// is missing or holds something else.
KORVELBackupFileRecord recordOf(const std::string& path, const std::string& bytes) { return {path, bytes.size(), SHA256::hex(bytes)}; }

// Serves both manifest types. The date form must be in force while toJSON runs, so the scope
// object has to be a named local.
std::string encoded(const auto& manifest) {
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    return toJSON(manifest).dump();
}

// Services made here keep a pointer to the fixture through the capacity callback, so they must not
// outlive it. GoogleTest builds a new fixture for each test, which resets freeBytes and the
// archive counter.
class KORVELArchiveRestoreTests : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    int count = 0;

    KORVELArchiveBackupService service(KORVELBackupLimits limits = {}) {
        KORVELArchiveBackupService::Options options;
        options.limits = limits;
        options.temporaryRootOverride = folder / "Temporary";
        // Reads freeBytes at the time of the call, so changing the field also affects services
        // that already exist.
        options.readCapacity = [this](const fs::path&, KORVELVolumeCapacityKey) -> std::optional<std::int64_t> { return freeBytes; };
        return KORVELArchiveBackupService(std::move(options));
    }
    // 1 PiB, so space plays no part until a test lowers it. The cast precedes the shift because 1
    // << 50 doesn't fit a 32-bit int.
    std::int64_t freeBytes = std::int64_t{1} << 50;

    fs::path archiveOf(const std::map<std::string, std::string>& members, const std::string& name = "") {
        test::TestZipArchive archive;
        for (const auto& [path, bytes] : members) archive.members.push_back(test::zipMember(path, bytes));
        const fs::path at = folder / (name.empty() ? "archive-" + std::to_string(++count) + ".zip" : name);
        writeFile(at, archive.build());
        return at;
    }

    // A model backup archive whose manifest lists `files` below "Model/".
    fs::path modelArchive(const std::map<std::string, std::string>& files, std::map<std::string, std::string> extra = {}) {
        // Members in extra go into the archive but not into the manifest. The manifest and listed
        // files are assigned later, so they replace an extra member with the same path.
        KORVELModelBackupManifest manifest;
        manifest.modelID = "m1";
        for (const auto& [path, bytes] : files) manifest.files.push_back(recordOf(path, bytes));
        extra["KORVEL-Model-Backup/manifest.json"] = encoded(manifest);
        for (const auto& [path, bytes] : files) extra["KORVEL-Model-Backup/" + path] = bytes;
        return archiveOf(extra);
    }

    // The error_code form of the iterator turns a Temporary folder that doesn't exist yet into an
    // empty result; the plain form would throw.
    std::vector<fs::path> stagingFolders() {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder / "Temporary", error)) {
            if (entry.path().filename().string().starts_with("KORVEL-Backup-Restore-")) found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(KORVELArchiveRestoreTests, RecognitionReadsOnlyTheManifestAndItsInventory) {
    auto engine = service();
    const auto model = engine.inspectRestoreArchive(modelArchive({{"Model/w.bin", "weights"}, {"Model/config.json", "{}"}}));
    EXPECT_EQ(model.kind, Kind::model);
    ASSERT_TRUE(model.manifest.has_value());
    EXPECT_EQ(model.manifest->modelID, "m1");
    // The two payload files hold 7 + 2 = 9 bytes, and the manifest counts as well, so the total
    // must exceed 9.
    EXPECT_GT(model.expandedBytes, 9u);

    EXPECT_EQ(engine.inspectRestoreArchive(archiveOf({{"KORVEL-Data-Backup/manifest.json", "{}"}})).kind, Kind::other);
    EXPECT_EQ(errorOf([&] {
                  (void)engine.inspectRestoreArchive(
                      archiveOf({{"KORVEL-Model-Backup/manifest.json", "{}"}, {"KORVEL-System-Settings-Backup/manifest.json", "{}"}}));
              }),
              invalid("The archive has an ambiguous or oversized manifest."));
    EXPECT_EQ(errorOf([&] { (void)engine.inspectRestoreArchive(modelArchive({{"Model/w.bin", "w"}}, {{"KORVEL-Model-Backup/extra.txt", "x"}})); }),
              invalid("Unsupported model-backup schema or inventory."));
    EXPECT_EQ(errorOf([&] { (void)engine.inspectRestoreArchive(modelArchive({{"Other/w.bin", "w"}})); }),
              invalid("The ZIP member inventory differs from the model manifest."));

    KORVELSystemSettingsBackupManifest settings;
    settings.files = {recordOf("Settings/settings.json", "{}")};
    const std::map<std::string, std::string> settingsMembers = {{"KORVEL-System-Settings-Backup/manifest.json", encoded(settings)},
                                                               {"KORVEL-System-Settings-Backup/Settings/settings.json", "{}"}};
    EXPECT_EQ(engine.inspectRestoreArchive(archiveOf(settingsMembers)).kind, Kind::settings);
    // Only the version differs from the archive accepted just above, so it alone explains the
    // refusal. The manifest is encoded again because settingsMembers still holds the old text.
    settings.schemaVersion = 11;
    EXPECT_EQ(errorOf([&] {
                  (void)engine.inspectRestoreArchive(archiveOf({{"KORVEL-System-Settings-Backup/manifest.json", encoded(settings)},
                                                                {"KORVEL-System-Settings-Backup/Settings/settings.json", "{}"}}));
              }),
              invalid("Unsupported System Settings backup schema or inventory."));

    // Recognition decodes a picked archive's manifest with the nesting bound: within it, a real
    // manifest; past it, a refusal before the text becomes a document.
    std::string nested;
    // 300 levels are 44 more than the message allows. The braces balance, so the text is
    // well-formed and the error can't stem from bad syntax.
    for (int level = 0; level < 300; ++level) nested += "{\"a\":";
    nested += "1" + std::string(300, '}');
    for (const char* root : {"KORVEL-System-Settings-Backup", "KORVEL-Model-Backup"}) {
        EXPECT_EQ(errorOf([&] { (void)engine.inspectRestoreArchive(archiveOf({{std::string(root) + "/manifest.json", nested}})); }),
                  invalid("The manifest or settings file nests deeper than 256 levels."))
            << root;
    }
}

TEST_F(KORVELArchiveRestoreTests, ExtractionProvesTheFingerprintChecksSpaceAndReportsProgress) {
    const fs::path archive = modelArchive({{"Model/w.bin", std::string(70 << 20, 'w')}, {"Model/config.json", "{}"}}, {});
    auto engine = service();
    KORVELBackupSetManifest::Archive expected = engine.fingerprint(archive, KORVELBackupSetManifest::Kind::model);

    // Each change spoils one field of a correct fingerprint, and one must be enough. XOR with 1
    // alters the first digest character whatever it is; a fixed replacement could match by chance.
    for (const auto& change : std::vector<std::function<void(KORVELBackupSetManifest::Archive&)>>{
             [](auto& a) { a.filename = "other.zip"; }, [](auto& a) { a.archiveBytes += 1; }, [](auto& a) { a.manifestSHA256[0] ^= 1; }}) {
        KORVELBackupSetManifest::Archive wrong = expected;
        change(wrong);
        EXPECT_EQ(errorOf([&] { (void)engine.securelyExtract(archive, KORVELMaintenanceOperation::modelRestore, std::nullopt, wrong, {}); }),
                  "Backup integrity verification failed for " + archive.filename().string() + ".");
    }
    KORVELBackupSetManifest::Archive asSettings = expected;
    asSettings.kind = KORVELBackupSetManifest::Kind::settings;
    EXPECT_EQ(errorOf([&] { (void)engine.securelyExtract(archive, KORVELMaintenanceOperation::settingsRestore, std::nullopt, asSettings, {}); }),
              invalid("The archive does not contain the expected backup manifest."));
    EXPECT_TRUE(stagingFolders().empty());

    std::vector<KORVELMaintenanceProgress> reports;
    KORVELMaintenanceContext context;
    context.report = [&](const KORVELMaintenanceProgress& progress) { reports.push_back(progress); };
    const fs::path staging = engine.securelyExtract(archive, KORVELMaintenanceOperation::modelRestore, std::nullopt, expected, context);
    EXPECT_EQ(staging.parent_path(), folder / "Temporary");
    const fs::path root = KORVELBackupPayload::singlePayloadRoot(staging, "KORVEL-Model-Backup");
    EXPECT_EQ(fs::file_size(root / "Model" / "w.bin"), 70u << 20);
    ASSERT_GE(reports.size(), 3u);
    const std::uint64_t total = *reports.front().total;
    EXPECT_EQ(reports.front().completed, 0u);
    EXPECT_EQ(reports.front().phase, "Extracting archive");
    EXPECT_EQ(reports.front().detail, archive.filename().string());
    EXPECT_EQ(reports.back().completed, total);
    // The last gap is skipped because the final report covers whatever remains. For 70 MiB,
    // reports can fall near 0, 32 and 64 MiB and at the end, so the closing step may be about 6
    // MiB and there are at most four reports.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_GE(*reports[i].completed - *reports[i - 1].completed, 32u << 20) << "at most once per 32 MiB";
    }
    EXPECT_LE(reports.size(), 4u);
    fs::remove_all(staging);

    // Cancelled while extracting: the staging folder goes.
    std::stop_source stop;
    KORVELMaintenanceContext cancelling;
    cancelling.stopToken = stop.get_token();
    cancelling.report = [&](const KORVELMaintenanceProgress& progress) {
        // Waiting for the first bytes makes the stop arrive during extraction and not before it.
        // An empty optional compares less than any value, so a report without a figure doesn't
        // trigger the stop.
        if (progress.completed > 0u) stop.request_stop();
    };
    EXPECT_THROW((void)engine.securelyExtract(archive, KORVELMaintenanceOperation::dataRestore, std::nullopt, std::nullopt, cancelling),
                 CancellationError);
    EXPECT_TRUE(stagingFolders().empty());

    // Members declaring 10 GiB with 5 GiB free.
    freeBytes = std::int64_t{5} << 30;
    auto roomy = service();
    const fs::path big = folder / "big.zip";
    {
        test::TestZipArchive tenGiB;
        // Ten members declare 1 GiB each, though their deflated data expands to nothing. The
        // refusal therefore rests on the declared sizes, not on the bytes present.
        for (int i = 0; i < 10; ++i) {
            test::TestZipMember member;
            member.name = "part" + std::to_string(i);
            member.method = 8;
            member.data = "";
            member.storedData = test::rawDeflate("");
            member.expandedBytes = 1ULL << 30;
            tenGiB.members.push_back(member);
        }
        writeFile(big, tenGiB.build());
    }
    EXPECT_EQ(errorOf([&] { (void)roomy.securelyExtract(big, KORVELMaintenanceOperation::dataRestore, std::nullopt, std::nullopt, {}); }),
              "There is insufficient available disk space for this backup or restore.");
    EXPECT_TRUE(stagingFolders().empty());

    // A hidden file beside the payload root.
    const fs::path extracted = folder / "extracted";
    // The expected root folder exists too, so the hidden file alone causes the refusal.
    writeFile(extracted / ".hidden", "x");
    fs::create_directories(extracted / "KORVEL-Model-Backup");
    EXPECT_EQ(errorOf([&] { (void)KORVELBackupPayload::singlePayloadRoot(extracted, "KORVEL-Model-Backup"); }),
              invalid("Expected archive root is missing."));
}

TEST_F(KORVELArchiveRestoreTests, FileRecordsProveExactlyThePayload) {
    const fs::path root = folder / "payload";
    writeFile(root / "manifest.json", "{}");
    writeFile(root / "a" / "one.txt", "one");
    writeFile(root / "two.txt", "two");
    // Neither the empty folders nor manifest.json has a record, yet validation passes: they don't
    // count as unexpected.
    fs::create_directories(root / "empty" / "deeper");
    const std::vector<KORVELBackupFileRecord> records = {recordOf("a/one.txt", "one"), recordOf("two.txt", "two")};
    auto engine = service();
    std::vector<KORVELMaintenanceProgress> reports;
    KORVELMaintenanceContext context;
    context.report = [&](const KORVELMaintenanceProgress& progress) { reports.push_back(progress); };
    // An empty result means nothing was thrown. Each call builds its own service to apply its
    // limits, but the calls share one context, so reports keeps growing until it is cleared.
    const auto validate = [&](const std::vector<KORVELBackupFileRecord>& list, KORVELBackupLimits limits = {}) {
        return errorOf([&] { service(limits).validateFileRecords(list, root, KORVELMaintenanceOperation::dataRestore, context); });
    };
    EXPECT_EQ(validate(records), "");
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.phase, "Validating files");
        EXPECT_LE(*report.completed, *report.total);
        EXPECT_EQ(report.total, 6u);
    }
    EXPECT_EQ(reports.back().completed, 6u);

    writeFile(root / "x.txt", "stray");
    EXPECT_EQ(validate(records), invalid("The payload inventory differs from the manifest. Missing: []. Unexpected: [x.txt]."));
    writeFile(root / "a" / "b.txt", "stray");
    EXPECT_EQ(validate({records[1]}), invalid("The payload inventory differs from the manifest. Missing: []. Unexpected: [a/b.txt, a/one.txt, x.txt]."));
    fs::remove(root / "x.txt");
    fs::remove(root / "a" / "b.txt");

    const auto missing = validate({recordOf("gone.txt", "g")});
    // The system's text for a missing file is expected, not the inventory message, so listed files
    // are looked up before the inventories are compared.
    EXPECT_NE(missing.find(std::strerror(ENOENT)), std::string::npos) << missing;
    reports.clear();
    // The repeat is refused only when its turn comes, after the 3 bytes of the first record were
    // reported.
    EXPECT_EQ(validate({records[0], records[0]}), invalid("Duplicate file record."));
    EXPECT_EQ(reports.back().completed, 3u) << "the first file was hashed whole";

    KORVELBackupLimits few;
    few.entryCount = 1;
    // Neither path exists, so a limit error in place of a missing-file error shows that records
    // are counted before files are touched.
    EXPECT_EQ(validate({recordOf("nowhere/1", "1"), recordOf("nowhere/2", "2")}, few),
              "The backup exceeds the permitted manifest entry count limit. Existing application data has not been restored.");
    KORVELBackupLimits small;
    small.memberBytes = 2;
    EXPECT_EQ(validate(records, small), KORVELBackupError::limitExceeded("Manifest member").description());

    writeFile(root / "changed.txt", "abc");
    fs::create_directories(root / "dir.txt");
    fs::create_symlink(root / "two.txt", root / "link.txt");
    KORVELBackupFileRecord upper = recordOf("two.txt", "two");
    for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each list names one file, which leaves others in the payload unexpected, yet the integrity
    // error comes first. The cases are equal length with another digest (abc against abd), the
    // right digest in capitals, a symbolic link whose target matches, and a folder recorded as an
    // empty file.
    for (const auto& [record, path] : std::vector<std::pair<KORVELBackupFileRecord, std::string>>{
             {recordOf("changed.txt", "abd"), "changed.txt"}, {upper, "two.txt"}, {recordOf("link.txt", "two"), "link.txt"},
             {KORVELBackupFileRecord{"dir.txt", 0, SHA256::hex("")}, "dir.txt"}}) {
        EXPECT_EQ(validate({record}), "Backup integrity verification failed for " + path + ".") << path;
    }

    const fs::path bare = folder / "bare";
    writeFile(bare / "manifest.json", "{}");
    fs::create_directories(bare / "Empty");
    EXPECT_EQ(errorOf([&] { engine.validateFileRecords({}, bare, KORVELMaintenanceOperation::dataRestore, context); }), "");

    EXPECT_EQ(engine.relativePath(root / "a" / "one.txt", root), "a/one.txt");
    // The root itself is refused; it doesn't come back as an empty path or a dot.
    EXPECT_EQ(errorOf([&] { (void)engine.relativePath(root, root); }), "The backup contains an unsafe path: " + root.string());
}

}  // namespace
}  // namespace korvel
