/*
 * Runs whole backup sets against a temporary destination and checks what is left there. A set ends
 * as one visible folder holding its archives and a manifest; a refusal, a cancel or a clash of
 * names must leave the destination as it was. Each of those tests also checks that the model lease
 * and the operation counter have been given back. The set's identifier is injected, so the final
 * folder name is known beforehand.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "Backup/KORVELBackupSetManifestFile.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"

namespace korvel {
namespace {

using test::describe;
namespace fs = std::filesystem;

class WorkspaceBackupSetTests : public ::testing::Test, public test::MaintenanceFixture {
protected:
    WorkspaceModel& makeModel() {
        auto c = maintenanceCollaborators();
        // Every set of the test gets the fixture's identifier instead of a random one, which is
        // what lets published() foretell the folder name.
        c.backupSetIdentifier = [this] { return identifier; };
        return makeLoadedWith(std::move(c));
    }
    // Adds the model to the fake library and makes its folder on disk. The order of the calls is
    // the installed order that the archives follow.
    void install(const std::string& id) {
        localModels->addInstalled(id, "rev-" + id);
        fs::create_directories(modelRoot / id);
    }
    std::vector<std::string> entries(const fs::path& folder) {
        std::vector<std::string> names;
        // Hidden names are returned as well, so a staging folder left behind would show up in the
        // comparisons. The iterator's order is unspecified, hence the sort.
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Leases and the counter are back to idle.
    void expectReleased(WorkspaceModel& model) {
        EXPECT_FALSE(localModels->archiveLease.has_value());
        EXPECT_EQ(onMain([&] { return model.activeModelManagementOperations(); }), 0);
    }

    UUID identifier = UUID::random();
    std::string published() const { return "KORVEL-Backup-" + identifier.uuidString(); }
};

TEST_F(WorkspaceBackupSetTests, ASettingsOnlySetHoldsTheSettingsArchiveAndAValidManifest) {
    auto& model = makeModel();
    KORVELSystemSettingsSnapshot snapshot;
    snapshot.appearance = "Dark";
    const fs::path folder = run(model.backUpMaintenanceSet(backups, snapshot, {}, recorder()));
    EXPECT_EQ(folder, backups / published());
    EXPECT_EQ(entries(backups), std::vector<std::string>{published()});
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"KORVEL-Backup-Set.json", "KORVEL-System-Settings-Backup.zip"}));
    const auto manifest = KORVELBackupSetManifestFile::load(folder);
    ASSERT_TRUE(manifest.has_value());
    ASSERT_EQ(manifest->archives.size(), 1u);
    EXPECT_EQ(manifest->archives[0].kind, KORVELBackupSetManifest::Kind::settings);
    EXPECT_EQ(manifest->identifier, identifier);
    const auto shown = phases();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Checking backup disk space"), shown.end());
    EXPECT_EQ(shown.back(), "Publishing verified backup set");
    expectReleased(model);
}

TEST_F(WorkspaceBackupSetTests, RefusalsCreateNoFolder) {
    auto& model = makeModel();
    EXPECT_EQ(describe(failureOf(model.backUpMaintenanceSet(backups, std::nullopt, {}, recorder()))), "Select at least one backup category.");
    // The folder has to exist so that the refusal is about its place inside the model library, and
    // so that entries can list it afterwards.
    fs::create_directories(modelRoot / "inside");
    EXPECT_EQ(describe(failureOf(model.backUpMaintenanceSet(modelRoot / "inside", KORVELSystemSettingsSnapshot{}, {}, recorder()))),
              "Choose a backup folder outside KORVEL\u2019s managed model library.");
    EXPECT_TRUE(entries(backups).empty());
    EXPECT_TRUE(entries(modelRoot / "inside").empty());
    expectReleased(model);
}

TEST_F(WorkspaceBackupSetTests, ModelArchivesFollowTheInstalledOrderAndTheFilesEndWithTheManifest) {
    install("zeta");
    install("alpha");
    auto& model = makeModel();
    // The request names alpha first but zeta was installed first, so the expected order is neither
    // the requested nor the alphabetical one.
    const auto set = run(model.writeMaintenanceBackupSet(backups, std::nullopt, {"alpha", "zeta"}, recorder()));
    const fs::path folder = backups / published();
    EXPECT_EQ(set.folder, folder);
    EXPECT_EQ(set.files, (std::vector<fs::path>{folder / "KORVEL-Model-zeta-rev-zeta.zip", folder / "KORVEL-Model-alpha-rev-alpha.zip",
                                                folder / "KORVEL-Backup-Set.json"}));
    const auto manifest = KORVELBackupSetManifestFile::load(folder);
    ASSERT_TRUE(manifest.has_value());
    ASSERT_EQ(manifest->archives.size(), 2u);
    EXPECT_EQ(manifest->archives[0].filename, "KORVEL-Model-zeta-rev-zeta.zip");
    EXPECT_EQ(manifest->archives[1].kind, KORVELBackupSetManifest::Kind::model);
}

TEST_F(WorkspaceBackupSetTests, ACancelDuringTheSecondModelLeavesTheDestinationAsItWas) {
    for (const char* id : {"m1", "m2", "m3"}) install(id);
    test::writeFile(backups / "earlier.txt", "kept");
    auto& model = makeModel();
    std::stop_source caller;
    // The stop arrives as the engine reaches m2, after work on the set has begun and with m3 still
    // to come. The earlier file shows that the cleanup removes the set's own staging and not the
    // destination's other contents.
    engine->hook = [&](const std::string& point) {
        if (point == "createModelBackup m2") caller.request_stop();
    };
    auto outcome = start(executor, model.backUpMaintenanceSet(backups, std::nullopt, {"m1", "m2", "m3"}, recorder()), caller.get_token());
    EXPECT_THROW(test::driveUntilDecided(executor, outcome), CancellationError);
    EXPECT_EQ(entries(backups), std::vector<std::string>{"earlier.txt"});
    expectReleased(model);
}

TEST_F(WorkspaceBackupSetTests, ATakenFinalNameFailsWithEEXISTAndRemovesTheStaging) {
    auto& model = makeModel();
    fs::create_directories(backups / published());
    std::exception_ptr failure = failureOf(model.backUpMaintenanceSet(backups, KORVELSystemSettingsSnapshot{}, {}, recorder()));
    try {
        // A failure of another type is not caught here, leaves the test body and fails the test.
        std::rethrow_exception(failure);
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), EEXIST);
    }
    // The one entry is the folder that was there before, and it is still empty: nothing was merged
    // into it and no hidden staging folder stayed beside it.
    EXPECT_EQ(entries(backups), std::vector<std::string>{published()});
    EXPECT_TRUE(fs::is_empty(backups / published()));
    expectReleased(model);
}

}  // namespace
}  // namespace korvel
