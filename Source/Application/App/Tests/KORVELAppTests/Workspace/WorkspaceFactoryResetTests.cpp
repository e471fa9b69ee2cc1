#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Backup/KORVELBackupSetManifestFile.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"
#include "Support/ScriptedRuntimeServing.h"

namespace korvel {
namespace {

using test::describe;
namespace fs = std::filesystem;
using Request = WorkspaceModel::FactoryResetRequest;

class WorkspaceFactoryResetTests : public ::testing::Test, public test::MaintenanceFixture {
protected:
    WorkspaceModel& makeModel() {
        for (const char* id : {"m1", "m2", "m3"}) {
            localModels->addInstalled(id, std::string("rev-") + id);
            test::writeFile(modelRoot / id / "weights.bin", id);
        }
        defaults->setInteger("maxMemoryLocalGB", 12);
        defaults->setBoolean("localMemoryBudgetExtendedCeilingEnabled", true);
        defaults->setText("readerVoice", "calm");
        auto c = maintenanceCollaborators();
        c.runtimeClient = shared;
        auto& model = makeLoadedWith(std::move(c));
        onMain([&] {
            model.selectedContextStrategy.set(KORVELContextStrategy::fullContext);
            model.maxOutputTokens.set(512);
        });
        return model;
    }
    Request request() {
        Request r;
        r.defaults = defaults;
        r.defaultsDomainName = "app.korvel.Tessary";
        return r;
    }
    bool everyModelInstalled() {
        for (const char* id : {"m1", "m2", "m3"}) {
            if (!fs::exists(modelRoot / id / "weights.bin") || !localModels->installed.contains(id)) return false;
        }
        return true;
    }
    void expectReleased(WorkspaceModel& model) {
        EXPECT_FALSE(localModels->factoryLease.has_value());
        EXPECT_FALSE(onMain([&] { return model.isFactoryResetInProgress(); }));
    }

    std::shared_ptr<test::ScriptedRuntimeServing> shared = std::make_shared<test::ScriptedRuntimeServing>();
};

TEST_F(WorkspaceFactoryResetTests, WithoutBackupsEveryModelGoesAndThePreferencesReturnToTheirFactoryValues) {
    auto& model = makeModel();
    EXPECT_EQ(run(model.resetToFactorySettings(request(), recorder())), std::nullopt);
    EXPECT_TRUE(localModels->installed.empty());
    EXPECT_TRUE(fs::is_empty(modelRoot));
    EXPECT_EQ(defaults->text("readerVoice"), std::nullopt);
    EXPECT_EQ(defaults->boolean("localMemoryBudgetExtendedCeilingEnabled"), std::nullopt);
    EXPECT_EQ(defaults->integer("maxMemoryLocalGB"), 4);
    EXPECT_EQ(onMain([&] { return model.selectedContextStrategy(); }), KORVELContextStrategy::summaryPlusRecent);
    EXPECT_EQ(onMain([&] { return model.maxOutputTokens(); }), 0);
    EXPECT_EQ(shared->count("configureMemory"), 1u);
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].phase, "Releasing loaded models");
    EXPECT_EQ(reports[0].detail, std::optional<std::string>("Waiting for every Local model worker to exit"));
    EXPECT_EQ(reports[1].phase, "Removing managed models");
    EXPECT_EQ(reports[3].completed, 2u);
    EXPECT_EQ(reports[4].phase, "Factory settings restored");
    for (const auto& report : reports) EXPECT_EQ(report.operation, KORVELMaintenanceOperation::factoryReset);
    expectReleased(model);
}

TEST_F(WorkspaceFactoryResetTests, ABackupSetHoldsWhatTheRequestNames) {
    auto& model = makeModel();
    Request settingsOnly = request();
    settingsOnly.systemSettingsBackupURL = backups / "settings.zip";
    settingsOnly.systemSettingsSnapshot = KORVELSystemSettingsSnapshot{};
    settingsOnly.backupSetDestination = backups;
    const auto folder = run(model.resetToFactorySettings(settingsOnly, recorder()));
    ASSERT_TRUE(folder.has_value());
    const auto manifest = KORVELBackupSetManifestFile::load(*folder);
    ASSERT_TRUE(manifest.has_value());
    ASSERT_EQ(manifest->archives.size(), 1u);
    EXPECT_EQ(manifest->archives[0].kind, KORVELBackupSetManifest::Kind::settings);
    EXPECT_EQ(reports.front().phase, "Pre-reset backup \u2014 Checking backup disk space");
}

TEST_F(WorkspaceFactoryResetTests, AModelFolderWithoutASelectionBacksUpEveryInstalledModel) {
    auto& model = makeModel();
    Request everything = request();
    everything.modelBackupDirectory = backups;
    everything.backupSetDestination = backups;
    const auto folder = run(model.resetToFactorySettings(everything, recorder()));
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(KORVELBackupSetManifestFile::load(*folder)->archives.size(), 3u);
    EXPECT_TRUE(localModels->installed.empty());
}

TEST_F(WorkspaceFactoryResetTests, RefusalsBeforeAnyRemovalKeepEveryModelAndSetting) {
    struct Case {
        const char* name;
        std::function<void(Request&, WorkspaceModel&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"models chosen without a folder", [](Request& r, WorkspaceModel&) { r.selectedModelIDs = std::set<std::string>{"m1"}; },
         "Select at least one backup category."},
        {"settings without a snapshot", [this](Request& r, WorkspaceModel&) { r.systemSettingsBackupURL = backups / "s.zip"; },
         "The backup manifest is invalid: The requested pre-reset System Settings snapshot is unavailable."},
        {"a changed inventory", [](Request& r, WorkspaceModel&) { r.confirmedInstalledModelIDs = std::set<std::string>{"m1", "m2"}; },
         "The installed model list changed. Review the model selection and confirm again."},
        {"an unreleased worker", [this](Request&, WorkspaceModel& m) { onMain([&] { m.loadedModelIDs.set({"m1"}); }); },
         "KORVEL could not release every loaded model. No managed model files were removed."},
    };
    for (const auto& c : cases) {
        auto& model = makeModel();
        Request r = request();
        c.arrange(r, model);
        EXPECT_EQ(describe(failureOf(model.resetToFactorySettings(r, recorder()))), c.expected) << c.name;
        EXPECT_TRUE(everyModelInstalled()) << c.name;
        EXPECT_EQ(defaults->integer("maxMemoryLocalGB"), 12) << c.name;
        expectReleased(model);
        localModels = std::make_shared<test::FakeLocalModels>();
        localModels->modelRoot = modelRoot;
    }
}

TEST_F(WorkspaceFactoryResetTests, AFailedRemovalReportsHowManyModelsWentAndLeavesThePreferences) {
    auto& model = makeModel();
    localModels->hook = [](const std::string& point) {
        if (point == "remove m2") throw MessageError("The model folder is busy.");
    };
    EXPECT_EQ(describe(failureOf(model.resetToFactorySettings(request(), recorder()))),
              "Factory reset stopped after removing 1 managed model installation(s). Removed models were not restored automatically. "
              "Preferences were not reset. Reason: The model folder is busy.");
    EXPECT_EQ(localModels->installed, (std::set<std::string>{"m2", "m3"}));
    EXPECT_EQ(defaults->integer("maxMemoryLocalGB"), 12);
    expectReleased(model);
}

}  // namespace
}  // namespace korvel
