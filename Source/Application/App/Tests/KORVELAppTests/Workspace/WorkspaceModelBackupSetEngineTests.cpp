/*
 * Runs the workspace's backup and restore with the production engine on real files, and checks the
 * results with the external unzip and zip tools. The single test is one long chain in which every
 * stage uses what the one before it left: two models are installed, a set is published, its
 * archives are verified, and the set is previewed. One model is then removed and restored from the
 * set. Last, the other model's archive is unpacked, altered and repacked to provoke refusals.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupSetManifestFile.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "Support/MaintenanceFixture.h"

namespace korvel {
namespace {

using test::describe;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Keys are paths relative to the folder and values are whole contents, so two maps are equal only
// when both trees hold the same files with the same bytes. Empty directories leave no trace in the
// map.
Files contentsOf(const fs::path& folder) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).generic_string()] = test::readFile(entry.path());
    }
    return files;
}

// std::system returns a wait status, not an exit code. A shell ended by a signal has no exit code,
// so WIFEXITED has to be checked before WEXITSTATUS means anything.
bool succeeds(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The workspace's backup sets and model restores on the production engine over real files.
class WorkspaceModelBackupSetEngineTests : public ::testing::Test, public test::MaintenanceFixture {
protected:
    // An installed catalogue model whose entry lists exactly these files, with its record.
    CuratedModel installReal(const std::string& id, const Files& files) {
        localModels->addInstalled(id, "rev-" + id);
        // This refers to the entry inside the catalogue, so the name and file list set below
        // change the catalogue itself. The caller gets a copy of the finished entry.
        CuratedModel& entry = localModels->catalogueValue->models.back();
        entry.displayName = "Model " + id;
        for (const auto& [path, bytes] : files) {
            test::writeFile(modelRoot / id / path, bytes);
            // Size and digest come from the same bytes that were just written, so the catalogue
            // and the disk agree.
            entry.files.push_back({path, static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)});
        }
        // The record lies in the model's folder but is not added to entry.files, so contentsOf
        // finds one file more than the catalogue lists.
        const ManagedModelInstallationRecord record{1, id, entry.repository, *entry.revision, "2026-01-02T03:04:05Z"};
        test::writeFile(modelRoot / id / "KORVELInstallation.json", toJSON(record).dump(2));
        return entry;
    }
};

TEST_F(WorkspaceModelBackupSetEngineTests, ASetIsPublishedPreviewedAndRestoresARemovedModelByteForByte) {
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", storageRoot.c_str());
    installReal("m1", {{"weights.bin", std::string(40000, '1')}, {"tokenizer/vocab.txt", "a b c"}});
    installReal("m2", {{"weights.bin", std::string(20000, '2')}});
    auto c = maintenanceCollaborators();
    // With the factory cleared, the workspace falls back to its default engine.
    c.backupServiceFactory = {};
    auto& model = makeLoadedWith(std::move(c));
    const Files original = contentsOf(modelRoot / "m1");

    KORVELSystemSettingsSnapshot snapshot;
    snapshot.appearance = "Dark";
    const fs::path set = run(model.backUpMaintenanceSet(backups, snapshot, {"m1", "m2"}, recorder()));
    EXPECT_TRUE(set.filename().string().starts_with("KORVEL-Backup-")) << set;
    const auto manifest = KORVELBackupSetManifestFile::load(set);
    ASSERT_TRUE(manifest.has_value());
    // Two model archives and one for the settings.
    ASSERT_EQ(manifest->archives.size(), 3u);
    KORVELArchiveBackupService engine;
    for (const auto& archive : manifest->archives) {
        // The fingerprint is computed again from the published file, so an archive that differs
        // from its manifest record fails here.
        EXPECT_EQ(engine.fingerprint(set / archive.filename, archive.kind), archive) << archive.filename;
        // unzip -t reads the entries through and checks their CRCs, which shows that a tool other
        // than the engine accepts the archive.
        EXPECT_TRUE(succeeds("unzip -tq '" + (set / archive.filename).string() + "' >/dev/null")) << archive.filename;
    }
    // Nothing with this prefix may stay behind in the model library once the set is published.
    for (const auto& entry : fs::directory_iterator(modelRoot)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".KORVEL-Model-Backup")) << entry.path();
    }
    // The settings archive is found by its kind, so the test does not depend on the order of
    // archives in the manifest.
    const auto settings = std::find_if(manifest->archives.begin(), manifest->archives.end(),
                                       [](const auto& archive) { return archive.kind == KORVELBackupSetManifest::Kind::settings; });
    ASSERT_NE(settings, manifest->archives.end());
    EXPECT_EQ(run(model.loadSystemSettingsBackup(set / settings->filename, *settings, {})), snapshot);

    auto inventory = run(model.previewModelRestore(set));
    EXPECT_TRUE(inventory.issues.empty());
    ASSERT_EQ(inventory.models.size(), 2u);
    for (const auto& choice : inventory.models) {
        // The expected size is the sum of the files listed in the inner manifest plus the size of
        // that manifest, which is measured separately with unzip and wc.
        std::uint64_t expanded = 0;
        for (const auto& record : choice.manifest.files) expanded += record.byteCount;
        const fs::path listed = set / choice.archive.filename();
        const std::string inner = "unzip -p '" + listed.string() + "' KORVEL-Model-Backup/manifest.json | wc -c > '" + (folder / "n").string() + "'";
        ASSERT_TRUE(succeeds(inner));
        // std::stoull skips leading blanks and stops at the newline, so padded output from wc
        // still parses.
        expanded += std::stoull(test::readFile(folder / "n"));
        EXPECT_EQ(choice.expandedBytes, expanded) << choice.model.id;
        EXPECT_TRUE(choice.alreadyInstalled);
        EXPECT_TRUE(choice.fingerprint.has_value());
    }

    // m1 has to go from the disk and from the installed list, so that both agree it is absent. m2
    // stays installed and is left out by the filter below.
    fs::remove_all(modelRoot / "m1");
    localModels->installed.erase("m1");
    // The earlier choices still say alreadyInstalled for m1, so the preview is taken again.
    inventory = run(model.previewModelRestore(set));
    std::vector<KORVELModelRestoreChoice> chosen;
    for (const auto& choice : inventory.models) {
        if (choice.model.id == "m1") chosen.push_back(choice);
    }
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_FALSE(chosen[0].alreadyInstalled);
    const auto restored = run(model.restoreModelBackups(chosen, recorder()));
    EXPECT_EQ(restored.restoredCount, 1);
    // The comparison includes KORVELInstallation.json, so the installation record with its
    // original date must come back unchanged as well.
    EXPECT_EQ(contentsOf(modelRoot / "m1"), original);

    // The root check comes before the manifest's; a model archive of another schema is refused.
    EXPECT_EQ(describe(failureOf(model.restoreModelBackup(set / "KORVEL-System-Settings-Backup.zip", {}))),
              "The backup manifest is invalid: Expected archive root is missing.");
    // m2's archive is unpacked once, and both altered archives are made from that tree.
    const fs::path work = folder / "rewrite";
    const fs::path m2 = chosen[0].archive.parent_path() / "KORVEL-Model-m2-rev-m2.zip";
    ASSERT_TRUE(succeeds("mkdir -p '" + work.string() + "' && cd '" + work.string() + "' && unzip -q '" + m2.string() + "'"));
    JSON inner = JSON::parse(test::readFile(work / "KORVEL-Model-Backup" / "manifest.json"));
    inner["schemaVersion"] = 2;
    test::writeFile(work / "KORVEL-Model-Backup" / "manifest.json", inner.dump(2));
    const fs::path schema2 = folder / "schema2.zip";
    // The cd makes entry names begin with KORVEL-Model-Backup, the root the engine expects;
    // without it the missing root would be reported instead of the schema.
    ASSERT_TRUE(succeeds("cd '" + work.string() + "' && /usr/bin/zip -q -0 -r -X '" + schema2.string() + "' KORVEL-Model-Backup"));
    EXPECT_EQ(describe(failureOf(model.restoreModelBackup(schema2, {}))),
              "The backup manifest is invalid: Unsupported model-backup schema or kind.");
    // The manifest is read through the engine, and the reader's error passes through.
    test::writeFile(work / "KORVEL-Model-Backup" / "manifest.json", "{ not json");
    // A new file name is needed because zip updates an archive that already exists.
    const fs::path broken = folder / "broken.zip";
    ASSERT_TRUE(succeeds("cd '" + work.string() + "' && /usr/bin/zip -q -0 -r -X '" + broken.string() + "' KORVEL-Model-Backup"));
    const std::exception_ptr decoding = failureOf(model.restoreModelBackup(broken, {}));
    EXPECT_EQ(describe(decoding), "The data couldn’t be read because it isn’t in the correct format.");
    // Neither the successful restore nor the refused ones may leave a working folder in the
    // library.
    for (const auto& entry : fs::directory_iterator(modelRoot)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("KORVEL-Backup-Restore")) << entry.path();
    }
}

}  // namespace
}  // namespace korvel
