/*
 * Checks how a WorkspaceModel previews a folder of backup archives and restores models from it.
 * Tests set up catalogue models and fake archives, run `previewModelRestore`, and pass the entries
 * it returns to `restoreModelBackups`; `restoreModelBackup` takes an archive path directly. The
 * preview lists an unusable archive as an issue and goes on, whereas a restore fails with an
 * error. The engine's call log shows what was extracted, the recorder collects the phases shown to
 * the user, and the folders on disk show what a refusal or a cancel left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Backup/KORVELBackupSetManifestFile.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"

namespace korvel {
namespace {

using test::describe;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Installed copies and archives are built from the same `files(id)`, so an installed model matches
// its archive unless a test changes one of them.
class WorkspaceModelRestoreTests : public ::testing::Test, public test::MaintenanceFixture {
protected:
    // A catalogue model; installed when `installed`, with these files in its folder.
    CuratedModel catalogueModel(const std::string& id, bool installed) {
        CuratedModel model = localModels->addInstalled(id, "rev-" + id);
        model.displayName = "Model " + id;
        // The returned model is a copy, so the name is set in the catalogue entry as well.
        // `back()` is the right entry because `addInstalled` has just appended it.
        localModels->catalogueValue->models.back().displayName = model.displayName;
        if (installed) {
            // `substr(6)` drops the six characters of "Model/", so "Model/weights.bin" is written
            // to `modelRoot / id / "weights.bin"`, where an installed model keeps it.
            for (const auto& [path, bytes] : files(id)) test::writeFile(modelRoot / id / path.substr(6), bytes);
        } else {
            // The model stays in the catalogue and just loses its installed mark, so an archive of
            // it can be matched and restored as new.
            localModels->installed.erase(id);
        }
        return model;
    }
    static Files files(const std::string& id) {
        return {{"Model/KORVELInstallation.json", "{\"modelID\":\"" + id + "\"}"}, {"Model/weights.bin", "weights of " + id}};
    }
    fs::path archiveFor(const CuratedModel& model, const std::string& name) {
        const fs::path at = backups / name;
        // The manifest and the archive contents get the same files, so the archive is consistent;
        // a test that needs a mismatch changes the model or the manifest.
        test::writeFakeModelBackup(at, test::fakeModelManifest(model, files(model.id)), files(model.id));
        return at;
    }
    bool batchFolderLeft() const { return fs::exists(modelRoot / ".KORVEL-Model-Batch-Restore"); }
    std::size_t extractionsIn(const fs::path& folder) const {
        std::size_t count = 0;
        // Counts extraction folders left on disk directly inside `folder`, judged by name prefix.
        // `extractions()` instead counts the calls made, including those whose folder has since
        // been removed.
        for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().filename().string().starts_with("KORVEL-Backup-Restore") ? 1 : 0;
        return count;
    }
    std::size_t extractions() const {
        std::size_t count = 0;
        for (const auto& call : engine->callLog()) count += call.starts_with("securelyExtract") ? 1 : 0;
        return count;
    }
};

TEST_F(WorkspaceModelRestoreTests, ALooseFolderListsVisibleArchivesInFileManagerOrder) {
    auto& model = makeLoadedWith(maintenanceCollaborators());
    auto empty = run(model.previewModelRestore(backups));
    EXPECT_TRUE(empty.models.empty() && empty.settingsArchives.empty() && empty.issues.empty() && empty.settingsFingerprints.empty());
    // The free space is reported even when nothing was found; 1 << 40 bytes is 1 TiB.
    EXPECT_EQ(empty.availableBytes, std::optional<std::uint64_t>(1ULL << 40));

    for (const char* name : {"s10.zip", "S2.ZIP", ".hidden.zip"}) run(model.createSystemSettingsBackup({}, backups / name, {}));
    test::writeFile(backups / "notes.txt", "not an archive");
    const auto inventory = run(model.previewModelRestore(backups));
    // Numbers in names are compared as numbers, so 2 comes before 10; a case-blind comparison by
    // character would put "s10" first, as '1' sorts before '2'. The upper-case extension is
    // accepted, while the hidden archive and the text file are left out without an issue.
    EXPECT_EQ(inventory.settingsArchives, (std::vector<fs::path>{backups / "S2.ZIP", backups / "s10.zip"}));
    EXPECT_TRUE(inventory.settingsFingerprints.empty());
    EXPECT_TRUE(inventory.issues.empty());
}

TEST_F(WorkspaceModelRestoreTests, ASetArchiveThatWentMissingOrChangedBecomesOneIssue) {
    const CuratedModel m1 = catalogueModel("m1", true);
    const CuratedModel m2 = catalogueModel("m2", true);
    auto& model = makeLoadedWith(maintenanceCollaborators());
    const fs::path set = run(model.backUpMaintenanceSet(backups, KORVELSystemSettingsSnapshot{}, {"m1", "m2"}, {}));
    // The two kinds of damage differ: one listed archive is gone, the other is still there but no
    // longer has the content recorded for the set.
    fs::remove(set / "KORVEL-Model-m1-rev-m1.zip");
    test::writeFile(set / "KORVEL-System-Settings-Backup.zip", "{\"kind\":\"settings\",\"snapshot\":{\"changed\":true}}");
    const auto inventory = run(model.previewModelRestore(set));
    ASSERT_EQ(inventory.issues.size(), 2u);
    // Just the file name prefix is compared for the missing archive; the integrity message below
    // is compared in full.
    EXPECT_TRUE(inventory.issues[0].starts_with("KORVEL-Model-m1-rev-m1.zip: ")) << inventory.issues[0];
    EXPECT_EQ(inventory.issues[1],
              "KORVEL-System-Settings-Backup.zip: Backup integrity verification failed for KORVEL-System-Settings-Backup.zip.");
    ASSERT_EQ(inventory.models.size(), 1u);
    // The bad archives don't spoil the rest of the set: "m2" is still offered, marked as installed
    // and with a fingerprint for the restore to check.
    EXPECT_EQ(inventory.models[0].model.id, "m2");
    EXPECT_TRUE(inventory.models[0].alreadyInstalled);
    EXPECT_TRUE(inventory.models[0].fingerprint.has_value());
}

TEST_F(WorkspaceModelRestoreTests, AnUnknownRevisionIsAnIssueAndAnUndecodableManifestFailsThePreview) {
    CuratedModel stranger = catalogueModel("m1", false);
    // Changes the local copy alone. The catalogue still lists "rev-m1", so the archive names a
    // known model at a revision the catalogue doesn't have.
    stranger.revision = "other-revision";
    archiveFor(stranger, "stranger.zip");
    auto& model = makeLoadedWith(maintenanceCollaborators());
    const auto inventory = run(model.previewModelRestore(backups));
    EXPECT_EQ(inventory.issues,
              std::vector<std::string>{"stranger.zip: This model backup does not match an exact model revision in the controlled catalogue."});
    EXPECT_TRUE(inventory.models.empty());

    // A file of this name makes the folder a backup set. If it can't be read there is no list to
    // work from, so the whole preview fails instead of adding an issue.
    test::writeFile(backups / "KORVEL-Backup-Set.json", "{ not json");
    EXPECT_EQ(describe(failureOf(model.previewModelRestore(backups))),
              "The backup manifest is invalid: The backup set manifest could not be decoded.");
}

TEST_F(WorkspaceModelRestoreTests, ABatchVerifiesInstalledCopiesAndPublishesOnlyNewModels) {
    const CuratedModel present = catalogueModel("present", true);
    const CuratedModel fresh = catalogueModel("fresh", false);
    archiveFor(present, "present.zip");
    archiveFor(fresh, "fresh.zip");
    auto& model = makeLoadedWith(maintenanceCollaborators());
    const auto inventory = run(model.previewModelRestore(backups));
    ASSERT_EQ(inventory.models.size(), 2u);

    const auto result = run(model.restoreModelBackups(inventory.models, recorder()));
    // The first number counts newly published models, here "fresh"; the second counts installed
    // ones that were verified, here "present".
    EXPECT_EQ(result, (KORVELBatchModelRestoreResult{1, 1}));
    EXPECT_EQ(test::readFile(modelRoot / "fresh" / "weights.bin"), "weights of fresh");
    EXPECT_TRUE(localModels->installed.contains("fresh"));
    EXPECT_FALSE(batchFolderLeft());
    const auto shown = phases();
    // Per-model phases start with the display name set in `catalogueModel`; the verification phase
    // checked next is compared without one.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Model fresh \u2014 Inspecting archive"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Verifying installed model"), shown.end());
    EXPECT_EQ(shown.back(), "Publishing verified models");
    // The archive lease, the operation count and the maintenance flag must all be given back, or
    // later model operations would find the workspace still busy.
    EXPECT_FALSE(localModels->archiveLease.has_value());
    EXPECT_EQ(onMain([&] { return model.activeModelManagementOperations(); }), 0);
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));
}

TEST_F(WorkspaceModelRestoreTests, InstalledChoicesOnlyNeedNoSpaceAndExtractNothing) {
    const CuratedModel a = catalogueModel("a", true);
    const CuratedModel b = catalogueModel("b", true);
    archiveFor(a, "a.zip");
    archiveFor(b, "b.zip");
    // The free space is now unknown. The restore still succeeds, because with nothing new to
    // unpack it doesn't depend on that figure; installed copies are verified where they are.
    engine->availableBytes.reset();
    auto& model = makeLoadedWith(maintenanceCollaborators());
    const auto inventory = run(model.previewModelRestore(backups));
    EXPECT_EQ(run(model.restoreModelBackups(inventory.models, recorder())), (KORVELBatchModelRestoreResult{0, 2}));
    EXPECT_EQ(extractions(), 0u);
}

TEST_F(WorkspaceModelRestoreTests, BatchRefusalsLeaveTheLibraryAsItWas) {
    const CuratedModel fresh = catalogueModel("fresh", false);
    const fs::path archive = archiveFor(fresh, "fresh.zip");
    auto& model = makeLoadedWith(maintenanceCollaborators());
    const auto inventory = run(model.previewModelRestore(backups));
    ASSERT_EQ(inventory.models.size(), 1u);
    const std::uint64_t expanded = inventory.models[0].expandedBytes;

    // The same entry twice stands for two archives of one model, which is refused before any
    // extraction.
    EXPECT_EQ(describe(failureOf(model.restoreModelBackups({inventory.models[0], inventory.models[0]}, {}))),
              "The backup manifest is invalid: Select only one archive per installed model.");

    // The need is the expanded size plus 1 GiB, and this is one byte short. For an expanded size
    // of 100 bytes the need is 1,073,741,924 and 1,073,741,923 are available.
    engine->availableBytes = expanded + (1ULL << 30) - 1;
    const auto space = failureOf(model.restoreModelBackups(inventory.models, {}));
    EXPECT_TRUE(test::holds<KORVELBackupError>(space));
    EXPECT_TRUE(describe(space).starts_with("The selected models need ")) << describe(space);

    // A valid archive of the same model, written after the preview.
    engine->availableBytes = expanded + (1ULL << 30);
    // With the space now exactly enough, the fingerprint check is what fails. The later creation
    // date changes the archive's bytes while model and files stay the same, and the entry still
    // carries the fingerprint taken at preview.
    KORVELModelBackupManifest later = test::fakeModelManifest(fresh, files("fresh"));
    later.createdAt = Date{700000001};
    fs::remove(archive);
    test::writeFakeModelBackup(archive, later, files("fresh"));
    EXPECT_EQ(describe(failureOf(model.restoreModelBackups(inventory.models, {}))), "Backup integrity verification failed for fresh.zip.");
    // Covers all three refusals above: none of them got as far as unpacking an archive.
    EXPECT_EQ(extractions(), 0u);
    EXPECT_FALSE(localModels->installed.contains("fresh"));
    EXPECT_FALSE(batchFolderLeft());
}

TEST_F(WorkspaceModelRestoreTests, TheSpaceCheckPassesAtExactlyTheNeed) {
    const CuratedModel fresh = catalogueModel("fresh", false);
    archiveFor(fresh, "fresh.zip");
    auto& model = makeLoadedWith(maintenanceCollaborators());
    const auto inventory = run(model.previewModelRestore(backups));
    // The counterpart of the one-byte-short case: having exactly the expanded size plus 1 GiB is
    // enough, so the comparison is inclusive.
    engine->availableBytes = inventory.models[0].expandedBytes + (1ULL << 30);
    EXPECT_EQ(run(model.restoreModelBackups(inventory.models, {})), (KORVELBatchModelRestoreResult{1, 0}));
}

TEST_F(WorkspaceModelRestoreTests, ACancelWhileStagingLeavesNoBatchFolderAndNoNewModel) {
    const CuratedModel first = catalogueModel("first", false);
    const CuratedModel second = catalogueModel("second", false);
    archiveFor(first, "first.zip");
    archiveFor(second, "second.zip");
    auto& model = makeLoadedWith(maintenanceCollaborators());
    const auto inventory = run(model.previewModelRestore(backups));
    std::stop_source caller;
    // The stop is requested from inside the batch, when the engine reaches the second archive. The
    // hook captures `caller` by reference, so `caller` must live until the outcome is decided.
    engine->hook = [&](const std::string& point) {
        if (point == "securelyExtract second.zip") caller.request_stop();
    };
    auto outcome = start(executor, model.restoreModelBackups(inventory.models, {}), caller.get_token());
    EXPECT_THROW(test::driveUntilDecided(executor, outcome), CancellationError);
    EXPECT_FALSE(batchFolderLeft());
    // "first" comes earlier in the batch than the archive that triggers the stop, yet it must not
    // appear: models are published together after staging, not one by one.
    EXPECT_FALSE(localModels->installed.contains("first"));
    EXPECT_FALSE(fs::exists(modelRoot / "first"));
}

TEST_F(WorkspaceModelRestoreTests, ASingleRestoreRefusesWhatItCannotInstallAndLeavesNoExtraction) {
    const CuratedModel present = catalogueModel("present", true);
    CuratedModel unknown = catalogueModel("unknown", false);
    unknown.revision = "not-in-catalogue";
    const fs::path wrongKind = backups / "wrong.zip";
    KORVELModelBackupManifest manifest = test::fakeModelManifest(present, files("present"));
    // Everything else in this archive is valid, so the kind alone causes the refusal. Its model is
    // also installed already, which shows that the manifest is judged before the installed state.
    manifest.kind = "KORVEL_SOMETHING_ELSE";
    test::writeFakeModelBackup(wrongKind, manifest, files("present"));
    struct Case {
        fs::path archive;
        std::string expected;
    };
    // `archiveFor` writes its archives while this list is being built. The last case differs from
    // a batch, where an installed model is verified and counted instead of refused.
    const std::vector<Case> cases = {
        {wrongKind, "The backup manifest is invalid: Unsupported model-backup schema or kind."},
        {archiveFor(unknown, "unknown.zip"), "This model backup does not match an exact model revision in the controlled catalogue."},
        {archiveFor(present, "present.zip"), "This exact managed model revision is already installed."},
    };
    auto& model = makeLoadedWith(maintenanceCollaborators());
    for (const auto& c : cases) {
        EXPECT_EQ(describe(failureOf(model.restoreModelBackup(c.archive, {}))), c.expected) << c.archive;
        EXPECT_EQ(extractionsIn(modelRoot), 0u) << c.archive;
        // The cases share one model, so a lease kept after one refusal would still be held when
        // the next restore starts.
        EXPECT_FALSE(localModels->archiveLease.has_value());
    }
    // Added after the model was loaded and after three refusals: the same workspace can still
    // restore, and it finds the new catalogue entry.
    CuratedModel fresh = catalogueModel("fresh", false);
    run(model.restoreModelBackup(archiveFor(fresh, "fresh.zip"), recorder()));
    EXPECT_TRUE(localModels->installed.contains("fresh"));
    EXPECT_EQ(phases().back(), "Installing verified model");
}

}  // namespace
}  // namespace korvel
