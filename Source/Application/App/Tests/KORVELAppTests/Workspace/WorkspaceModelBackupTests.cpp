#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Application/Workspace/KORVELMaintenanceError.h"
#include "Backup/KORVELBackupError.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"

namespace korvel {
namespace {

using test::describe;
namespace fs = std::filesystem;

class WorkspaceModelBackupTests : public ::testing::Test, public test::MaintenanceFixture {
protected:
    CuratedModel install(const std::string& id, std::optional<std::string> revision) {
        CuratedModel model = localModels->addInstalled(id, revision.value_or(""));
        localModels->catalogueValue->models.back().revision = revision;
        model.revision = revision;
        fs::create_directories(modelRoot / id);
        return model;
    }
    std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(WorkspaceModelBackupTests, ArchiveNamesAreSanitisedAndNeverReuseAnExistingFile) {
    install("a/b c", std::nullopt);
    auto& model = makeLoadedWith(maintenanceCollaborators());
    test::writeFile(backups / "KORVEL-Model-a_b_c-unknown-2.zip", "someone else's");

    const auto first = run(model.writeInstalledModelBackups(backups, std::nullopt, recorder()));
    const auto second = run(model.writeInstalledModelBackups(backups, std::nullopt, recorder()));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].filename(), "KORVEL-Model-a_b_c-unknown.zip");
    EXPECT_EQ(second[0].filename(), "KORVEL-Model-a_b_c-unknown-3.zip");
    EXPECT_EQ(test::readFile(backups / "KORVEL-Model-a_b_c-unknown-2.zip"), "someone else's");
}

TEST_F(WorkspaceModelBackupTests, AnEmptySelectionStillChecksTheDestinationAndReportsZeroOfZero) {
    install("m1", "r1");
    auto& model = makeLoadedWith(maintenanceCollaborators());
    EXPECT_TRUE(run(model.writeInstalledModelBackups(backups, std::set<std::string>{}, recorder())).empty());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].phase, "Checking backup disk space");
    EXPECT_EQ(reports[1].phase, "Model backups verified");
    EXPECT_EQ(reports[1].completed, 0u);
    EXPECT_EQ(reports[1].total, 0u);
    EXPECT_EQ(describe(failureOf(model.writeInstalledModelBackups(modelRoot / "m1", std::set<std::string>{}, recorder()))),
              "Choose a backup folder outside KORVEL\u2019s managed model library.");
}

TEST_F(WorkspaceModelBackupTests, ASelectionNamingAModelNotInstalledFailsBeforeAnyFile) {
    install("m1", "r1");
    auto& model = makeLoadedWith(maintenanceCollaborators());
    EXPECT_EQ(describe(failureOf(model.writeInstalledModelBackups(backups, std::set<std::string>{"m1", "gone"}, recorder()))),
              "The installed model list changed. Review the model selection and confirm again.");
    EXPECT_TRUE(filesIn(backups).empty());
    EXPECT_TRUE(engine->callLog().empty());
}

TEST_F(WorkspaceModelBackupTests, AFailureStopsTheLoopAndKeepsTheArchivesWrittenBeforeIt) {
    for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) install(id, std::string("rev-") + id);
    engine->hook = [](const std::string& point) {
        if (point == "createModelBackup m3") throw KORVELBackupError::insufficientSpace();
    };
    auto& model = makeLoadedWith(maintenanceCollaborators());
    EXPECT_EQ(describe(failureOf(model.writeInstalledModelBackups(backups, std::nullopt, recorder()))),
              "There is insufficient available disk space for this backup or restore.");
    EXPECT_EQ(filesIn(backups), (std::vector<std::string>{"KORVEL-Model-m1-rev-m1.zip", "KORVEL-Model-m2-rev-m2.zip"}));
    std::vector<std::string> backingUp;
    for (const auto& report : reports) {
        EXPECT_NE(report.phase, "Model backups verified");
        if (report.phase == "Backing up models") backingUp.push_back(*report.detail + " " + std::to_string(*report.completed));
    }
    EXPECT_EQ(backingUp, (std::vector<std::string>{"m1 0", "m2 1", "m3 2"}));
}

}  // namespace
}  // namespace korvel
