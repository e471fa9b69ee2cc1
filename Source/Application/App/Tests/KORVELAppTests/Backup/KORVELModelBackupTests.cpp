#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupManifests.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/BackupTestText.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::invalid;
using test::shell;
using test::quoted;
using test::readFile;
using test::writeFile;

ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

std::vector<std::string> entryNames(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::map<std::string, std::string> defaultFiles{
    {"config.json", "{\"layers\": 2}"}, {"weights.bin", std::string(3000, 'w')}, {"tokenizer/vocab.txt", "a\nb\nc\n"}};

class KORVELModelBackupTests : public ::testing::Test {
protected:
    // Installs a model of `files` under the model root with its installation record and returns
    // the catalogue entry that lists exactly those files.
    CuratedModel install(const std::string& id, const std::map<std::string, std::string>& files = defaultFiles,
                         const std::string& recordRevision = "rev-1") {
        CuratedModel model{id, "korvel-test/" + id, "Model " + id, std::string("rev-1")};
        const fs::path directory = models / id;
        for (const auto& [path, bytes] : files) {
            writeFile(directory / path, bytes);
            fs::permissions(directory / path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
            model.files.push_back({path, static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)});
        }
        ManagedModelInstallationRecord record{1, id, model.repository, recordRevision, "2026-01-02T03:04:05Z"};
        writeFile(directory / "KORVELInstallation.json", toJSON(record).dump(2));
        return model;
    }
    KORVELArchiveBackupService service(KORVELBackupLimits limits = {}) {
        KORVELArchiveBackupService::Options options;
        options.applicationSupportRootOverride = folder / "Storage";
        options.temporaryRootOverride = folder / "Temporary";
        options.limits = limits;
        options.readCapacity = readCapacity;
        options.stepObserver = observer;
        return KORVELArchiveBackupService(std::move(options));
    }
    KORVELMaintenanceContext context() {
        return {[this](const KORVELMaintenanceProgress& progress) { reports.push_back(progress); }, {}};
    }
    void backUp(const CuratedModel& model, const fs::path& at, KORVELBackupLimits limits = {}) {
        service(limits).createModelBackup(model, models / model.id, at, context());
    }
    // No archive, and no staging folder beside the installations or the archive.
    void expectNothingLeft(const fs::path& at) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << at;
        for (const std::string& name : entryNames(models)) EXPECT_FALSE(name.starts_with(".KORVEL-Model-Backup")) << name;
        for (const std::string& name : entryNames(at.parent_path())) EXPECT_FALSE(name.starts_with(".KORVEL")) << name;
    }

    test::TemporaryFolder folder;
    fs::path models = folder / "Models";
    fs::path backups = folder / "Backups";
    std::vector<KORVELMaintenanceProgress> reports;
    KORVELArchiveBackupService::CapacityReader readCapacity;
    KORVELArchiveBackupService::StepObserver observer;
};

TEST_F(KORVELModelBackupTests, ABackupStoresTheLinkedFilesWithASortedCatalogueManifest) {
    const CuratedModel model = install("CM-a");
    std::map<std::string, std::string> before;
    for (const auto& [path, bytes] : defaultFiles) before[path] = readFile(models / "CM-a" / path);
    bool staged = false;
    observer = [&](std::string_view step) {
        if (step != "model staged CM-a") return;
        staged = true;
        std::vector<fs::path> stagings;
        for (const auto& entry : fs::directory_iterator(models)) {
            if (entry.path().filename().string().starts_with(".KORVEL-Model-Backup-")) stagings.push_back(entry.path());
        }
        ASSERT_EQ(stagings.size(), 1u);
        for (const std::string path : {"config.json", "weights.bin", "tokenizer/vocab.txt", "KORVELInstallation.json"}) {
            EXPECT_EQ(inodeOf(stagings[0] / "KORVEL-Model-Backup" / "Model" / path), inodeOf(models / "CM-a" / path)) << path;
        }
    };
    const fs::path at = backups / "model.zip";
    fs::create_directories(backups);
    backUp(model, at);
    EXPECT_TRUE(staged);

    const auto [listing, listed] = shell("unzip -v " + quoted(at));
    ASSERT_TRUE(listed);
    int members = 0;
    for (std::size_t start = listing.find("KORVEL-Model-Backup"); start != std::string::npos; start = listing.find("KORVEL-Model-Backup", start + 1)) {
        const std::size_t lineStart = listing.rfind('\n', start) + 1;
        const std::string line = listing.substr(lineStart, listing.find('\n', start) - lineStart);
        EXPECT_NE(line.find("Stored"), std::string::npos) << line;
        ++members;
        start = listing.find('\n', start);
        if (start == std::string::npos) break;
    }
    EXPECT_GE(members, 7);  // the root, "Model", its sub-folder, four files and the manifest

    const std::string text = shell("unzip -p " + quoted(at) + " KORVEL-Model-Backup/manifest.json").first;
    const auto manifest = [&] {
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        return decodeJSONText<KORVELModelBackupManifest>(text);
    }();
    EXPECT_EQ(manifest.kind, "KORVEL_MODEL_BACKUP");
    EXPECT_EQ(manifest.modelID, "CM-a");
    EXPECT_EQ(manifest.repository, "korvel-test/CM-a");
    EXPECT_EQ(manifest.revision, "rev-1");
    std::vector<std::string> paths;
    for (const auto& record : manifest.files) paths.push_back(record.relativePath);
    EXPECT_EQ(paths, (std::vector<std::string>{"Model/KORVELInstallation.json", "Model/config.json", "Model/tokenizer/vocab.txt",
                                                "Model/weights.bin"}));
    expectNothingLeft(backups / "absent.zip");
    EXPECT_EQ(entryNames(backups), std::vector<std::string>{"model.zip"});
    for (const auto& [path, bytes] : before) EXPECT_EQ(readFile(models / "CM-a" / path), bytes) << path;

    std::vector<std::string> phases;
    for (const auto& r : reports) {
        if (phases.empty() || phases.back() != r.phase) phases.push_back(r.phase);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"Scanning model", "Hashing model files", "Writing model archive", "Verifying written archive"}));
    EXPECT_EQ(reports.front().detail, "Model CM-a");
    std::uint64_t payload = 0;
    for (const auto& [path, bytes] : defaultFiles) payload += bytes.size();
    payload += readFile(models / "CM-a" / "KORVELInstallation.json").size();
    payload += text.size();  // the manifest is archived with the files
    std::uint64_t last = 0;
    for (const auto& r : reports) {
        if (r.phase != "Writing model archive") continue;
        EXPECT_EQ(r.total, payload);
        EXPECT_LE(*r.completed, payload);
        EXPECT_GE(*r.completed, last);
        last = *r.completed;
    }
}

TEST_F(KORVELModelBackupTests, ARefusedBackupLeavesNoArchiveAndNoStagingFolder) {
    fs::create_directories(backups);
    fs::create_symlink(models, folder / "LinkedModels");
    struct Case {
        const char* name;
        std::function<CuratedModel()> prepare;
        fs::path at;
        std::string error;
        KORVELBackupLimits limits{};
    };
    const std::vector<Case> cases{
        {"no revision",
         [&] {
             CuratedModel model = install("CM-r");
             model.revision.reset();
             return model;
         },
         backups / "r.zip", invalid("Model revision is unavailable.")},
        {"archive inside the installation", [&] { return install("CM-i"); }, models / "CM-i" / "in.zip",
         KORVELBackupError::unsafeBackupDestination().description()},
        {"inside through a link", [&] { return install("CM-l"); }, folder / "LinkedModels" / "CM-l" / "sub" / "in.zip",
         KORVELBackupError::unsafeBackupDestination().description()},
        {"symbolic link",
         [&] {
             CuratedModel model = install("CM-s");
             fs::create_symlink("config.json", models / "CM-s" / "tokenizer" / "alias.json");
             return model;
         },
         backups / "s.zip", KORVELBackupError::unsupportedEntry("tokenizer/alias.json").description()},
        {"extra file",
         [&] {
             CuratedModel model = install("CM-x");
             writeFile(models / "CM-x" / "extra.bin", "x");
             return model;
         },
         backups / "x.zip", invalid("The model file inventory does not match the controlled catalogue.")},
        {"renamed file",
         [&] {
             CuratedModel model = install("CM-n");
             fs::rename(models / "CM-n" / "weights.bin", models / "CM-n" / "weights2.bin");
             return model;
         },
         backups / "n.zip", KORVELBackupError::integrityFailure("Model/weights.bin").description()},
        {"record of another revision", [&] { return install("CM-v", defaultFiles, "rev-0"); }, backups / "v.zip",
         invalid("The managed model installation record does not match the catalogue.")},
        {"entry count 3", [&] { return install("CM-e"); }, backups / "e.zip",
         KORVELBackupError::limitExceeded("Backup entry count").forBackup().description(),
         KORVELBackupLimits{.entryCount = 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CuratedModel model = c.prepare();
        EXPECT_EQ(errorOf([&] { backUp(model, c.at, c.limits); }), c.error);
        expectNothingLeft(c.at);
    }

    // A file that may be executed is staged and zipped, but the written archive's proof refuses it.
    const CuratedModel model = install("CM-m");
    fs::permissions(models / "CM-m" / "weights.bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                         fs::perms::others_read | fs::perms::others_exec);
    const std::string error = errorOf([&] { backUp(model, backups / "m.zip"); });
    EXPECT_TRUE(error.starts_with(KORVELBackupError::unsupportedEntry("").description())) << error;
    EXPECT_NE(error.find("weights.bin"), std::string::npos) << error;
    expectNothingLeft(backups / "m.zip");
}

TEST_F(KORVELModelBackupTests, PayloadRecordsAreCheckedAgainstTheCatalogue) {
    CuratedModel model{"CM-c", "korvel-test/CM-c", "C", std::string("rev-1")};
    model.files = {{"a.bin", 1, SHA256::hex("a")}, {"b/c.bin", 1, SHA256::hex("c")}};
    const std::vector<KORVELBackupFileRecord> good{{"Model/KORVELInstallation.json", 10, SHA256::hex("r")},
                                                   {"Model/a.bin", 1, SHA256::hex("a")},
                                                   {"Model/b/c.bin", 1, SHA256::hex("c")}};
    const auto with = [&](std::function<void(std::vector<KORVELBackupFileRecord>&)> edit) {
        auto records = good;
        edit(records);
        return records;
    };
    CuratedModel upper = model;
    for (auto& file : upper.files) std::transform(file.sha256.begin(), file.sha256.end(), file.sha256.begin(), ::toupper);
    struct Case {
        const char* name;
        const CuratedModel* model;
        std::vector<KORVELBackupFileRecord> records;
        std::string error;
    };
    const std::vector<Case> cases{
        {"matching", &model, good, ""},
        {"upper-case catalogue digest", &upper, good, ""},
        {"no installation record", &model, with([](auto& r) { r[0].relativePath = "Model/other.json"; }),
         invalid("The managed model installation record is missing.")},
        {"a path twice", &model, with([](auto& r) { r[2] = r[1]; }), invalid("Duplicate model file record.")},
        {"one record fewer", &model, with([](auto& r) { r.pop_back(); }), invalid("The model file inventory does not match the controlled catalogue.")},
        {"another size", &model, with([](auto& r) { r[1].byteCount = 2; }), KORVELBackupError::integrityFailure("Model/a.bin").description()},
        {"another digest", &model, with([](auto& r) { r[2].sha256 = SHA256::hex("x"); }),
         KORVELBackupError::integrityFailure("Model/b/c.bin").description()},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { service().validateModelPayloadRecords(c.records, *c.model); }), c.error) << c.name;
}

TEST_F(KORVELModelBackupTests, ThePreflightNeedsBothPayloadsAndOverheadsPlusTheHeadroom) {
    const CuratedModel a = install("CM-a");
    const CuratedModel b = install("CM-b", {{"one.bin", std::string(5000, '1')}});
    fs::create_directories(backups);
    // Payload and overhead of one model: its file sizes, and jsonBytes + 8192 plus 512 + 2 × the
    // path's bytes per entry, folders included.
    const auto need = [&](const std::string& id) {
        const KORVELBackupLimits limits;
        std::uint64_t total = limits.jsonBytes + 8192;
        for (const auto& entry : fs::recursive_directory_iterator(models / id)) {
            const std::string relative = entry.path().lexically_relative(models / id).generic_string();
            total += 512 + 2 * relative.size();
            if (entry.is_regular_file()) total += entry.file_size();
        }
        return total;
    };
    const std::uint64_t required = need("CM-a") + need("CM-b") + KORVELBackupLimits{}.freeSpaceHeadroom;
    std::vector<fs::path> asked;
    std::int64_t available = static_cast<std::int64_t>(required);
    readCapacity = [&](const fs::path& path, KORVELVolumeCapacityKey) -> std::optional<std::int64_t> {
        asked.push_back(path);
        return available;
    };
    const std::vector<KORVELModelInstallation> both{{a, models / "CM-a"}, {b, models / "CM-b"}};
    EXPECT_EQ(errorOf([&] { service().preflightModelBackups(both, backups); }), "");
    available -= 1;
    EXPECT_EQ(errorOf([&] { service().preflightModelBackups(both, backups); }),
              KORVELBackupError::insufficientBackupSpace(required, required - 1).description());

    fs::create_directories(models / "CM-b" / "inner");
    fs::create_directory_symlink(models / "CM-b", folder / "toB");
    for (const fs::path& inside : {models / "CM-b", models / "CM-b" / "inner", folder / "toB" / "inner"}) {
        EXPECT_EQ(errorOf([&] { service().preflightModelBackups(both, inside); }), KORVELBackupError::unsafeBackupDestination().description())
            << inside;
    }
    fs::remove(models / "CM-b" / "inner");
    writeFile(folder / "file", "x");
    EXPECT_EQ(errorOf([&] { service().preflightModelBackups(both, folder / "file"); }),
              KORVELBackupError::commandFailed("Choose a writable backup folder.").description());
    asked.clear();
    EXPECT_EQ(errorOf([&] { service().preflightModelBackups({}, folder / "file"); }), "");
    EXPECT_TRUE(asked.empty());

    // One backup: room at the destination but none for the staging overhead on the model volume.
    readCapacity = [&](const fs::path& path, KORVELVolumeCapacityKey) -> std::optional<std::int64_t> {
        return path == models ? 0 : std::int64_t{1} << 50;
    };
    EXPECT_EQ(errorOf([&] { backUp(a, backups / "a.zip"); }),
              KORVELBackupError::modelStagingUnavailable("Free space on the model installation volume, then try again.").description());
    expectNothingLeft(backups / "a.zip");
}

TEST_F(KORVELModelBackupTests, AnInstalledModelIsProvedAgainstABackupManifest) {
    const CuratedModel model = install("CM-a");
    KORVELModelBackupManifest manifest;
    manifest.modelID = model.id;
    manifest.repository = model.repository;
    manifest.revision = *model.revision;
    manifest.files.push_back({"Model/KORVELInstallation.json", 1, SHA256::hex("old record")});
    for (const auto& file : model.files) manifest.files.push_back({"Model/" + file.path, static_cast<std::uint64_t>(file.sizeBytes), file.sha256});
    const auto verify = [&] { service().verifyInstalledModel(models / "CM-a", manifest, model, context()); };

    ManagedModelInstallationRecord later{1, model.id, model.repository, "rev-1", "2027-05-06T07:08:09Z"};
    writeFile(models / "CM-a" / "KORVELInstallation.json", toJSON(later).dump());
    EXPECT_EQ(errorOf(verify), "");
    EXPECT_EQ(reports.back().operation, KORVELMaintenanceOperation::modelRestore);

    std::string weights = readFile(models / "CM-a" / "weights.bin");
    weights[100] ^= 1;
    writeFile(models / "CM-a" / "weights.bin", weights);
    EXPECT_EQ(errorOf(verify), KORVELBackupError::integrityFailure("weights.bin").description());
    weights[100] ^= 1;
    writeFile(models / "CM-a" / "weights.bin", weights);

    writeFile(models / "CM-a" / "tokenizer" / "extra.txt", "x");
    const std::string extra = errorOf(verify);
    EXPECT_TRUE(extra.starts_with(KORVELBackupError::invalidManifest("").description())) << extra;
    EXPECT_NE(extra.find("extra.txt"), std::string::npos) << extra;
    fs::remove(models / "CM-a" / "tokenizer" / "extra.txt");

    ManagedModelInstallationRecord other = later;
    other.revision = "rev-2";
    writeFile(models / "CM-a" / "KORVELInstallation.json", toJSON(other).dump());
    EXPECT_EQ(errorOf(verify), KORVELBackupError::integrityFailure("KORVELInstallation.json").description());
}

}  // namespace
}  // namespace korvel
