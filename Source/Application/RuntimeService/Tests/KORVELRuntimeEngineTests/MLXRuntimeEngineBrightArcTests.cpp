// The BrightArc model through the engine on the executor's fixture checkpoint: loading, preflight,
// generation and unloading with the native executor.

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "KORVELBrightArcFixtures/BrightArcExecutorCheckpoint.h"
#include "KORVELBrightArcNative/KORVELFlashNativeExecutor.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::runtime::test {
namespace {

using Modality = KORVELModelInputModality;
using korvel::test::writeFile;

const std::string brightArc = "CM-QWEN38-BRIGHT-ARC-4B";

class BrightArcEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(KORVELStoragePaths::modelsRoot());
        const std::filesystem::path folder = KORVELStoragePaths::modelsRoot() / brightArc;
        pin_ = brightarc::fixtures::writeBrightArcExecutorCheckpoint(folder, options());
        entry_ = CuratedModel{brightArc, pin_.repository, "BrightArc", pin_.revision};
        entry_.inputModalities = {Modality::text, Modality::document, Modality::image, Modality::video};
        entry_.contextWindowTokens = 262144;
        writeFile(folder / "KORVELInstallation.json",
                  JSON{{"schemaVersion", 1}, {"modelID", brightArc}, {"repository", pin_.repository}, {"revision", pin_.revision}}.dump());
        MLXModelLoaders loaders;
        loaders.flashExecutor = MLXModelLoaders::nativeFlashExecutor(pin_);
        loaders.brightArcPin = pin_;
        MLXRuntimeEngine::ModelMap models;
        models.emplace(brightArc, entry_);
        harness_.emplace(std::move(models), std::move(loaders));
    }
    void TearDown() override {
        harness_.reset();
        std::filesystem::remove_all(KORVELStoragePaths::modelsRoot());
    }
    virtual brightarc::fixtures::BrightArcExecutorCheckpointOptions options() const { return {}; }

    // Loads the model and gives it a request-memory profile (the fixture's shapes are not the
    // pinned ones a profile is derived for).
    std::shared_ptr<brightarc::KORVELFlashExecutor> load() {
        harness_->await(harness_->engine.load(brightArc, pin_.revision));
        WarmModel warm = harness_->await(harness_->engine.stateForTesting()).warmModels.at(brightArc);
        warm.requestMemoryProfile = testMemoryProfile();
        harness_->await(harness_->engine.placeWarmModelForTesting(brightArc, warm));
        return warm.flash;
    }

    BrightArcPinnedModel pin_;
    CuratedModel entry_;
    std::optional<EngineHarness> harness_;
};

TEST_F(BrightArcEngineTest, TheFixtureLoadsMeasuresAndUnloadsThroughTheNativeExecutor) {
    std::weak_ptr<brightarc::KORVELFlashExecutor> held;
    {
        const auto flash = load();
        ASSERT_TRUE(flash);
        const auto native = std::dynamic_pointer_cast<brightarc::KORVELFlashNativeExecutor>(flash);
        ASSERT_TRUE(native);
        EXPECT_TRUE(native->native().isLoaded());
        held = flash;

        PreflightRequest request;
        request.modelID = brightArc;
        request.prompt = "How far is the moon?";
        const PreflightMeasurement measured = harness_->await(harness_->engine.measurePreflight(request));
        const auto prepared = harness_->await(flash->prepare(request.prompt, {}, std::nullopt, std::nullopt, std::nullopt, nullptr, {}));
        EXPECT_EQ(measured.exactPromptTokens, static_cast<std::int64_t>(prepared->tokens.size()));
        EXPECT_EQ(measured.validatedModelContextTokens, 262144);
    }
    EXPECT_EQ(harness_->await(harness_->engine.unloadAll()), std::vector<std::string>{brightArc});
    EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace korvel::runtime::test
