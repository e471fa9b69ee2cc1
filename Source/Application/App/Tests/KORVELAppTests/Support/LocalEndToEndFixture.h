#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Application/SessionWorkerRuntimeClient.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"
#include "Support/FakeWorker.h"
#include "Support/RuntimeExecutable.h"
#include "Support/WorkspaceFixture.h"

namespace korvel::test {

// Points the application's resources (and those of every worker it starts) at a folder.
struct ResourceOverride {
    explicit ResourceOverride(const std::filesystem::path& folder) { ::setenv(name().c_str(), folder.c_str(), 1); }
    ~ResourceOverride() { ::unsetenv(name().c_str()); }
    ResourceOverride(const ResourceOverride&) = delete;
    ResourceOverride& operator=(const ResourceOverride&) = delete;
    static std::string name() { return std::string(ApplicationResources::environmentOverride); }
};

// A loaded workspace whose Session workers are real runtime processes serving an installed tiny
// Llama model, with its store file under the storage root and Local inference enabled. Skips
// the test where the runtime has no worker mode or no model fixtures exist.
class LocalEndToEndFixture : public ::testing::Test, public WorkspaceFixture {
protected:
    std::optional<TemporaryFolder> resources;
    std::optional<ResourceOverride> resourceOverride;
    runtime::fixtures::TinyLlamaInstallation tiny;

    void SetUp() override {
        if (!runtimeWorkerModeAvailable()) GTEST_SKIP() << "the runtime executable has no worker mode in this build";
        if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
        resources.emplace();
        resourceOverride.emplace(resources->path());
        tiny = runtime::fixtures::installTinyLlama(KORVELStoragePaths::root(), resources->path());
        localModels->catalogueValue = CuratedModelCatalogue{};
        localModels->catalogueValue->models = {tiny.model};
        localModels->installed = {tiny.modelID};

        auto c = collaborators();
        c.repository = nullptr;  // the store file under the storage root
        c.sharedRuntimeClientOverride = std::make_shared<ScriptedRuntimeServing>();
        c.sessionRuntimeClientFactory = [](const UUID& id) -> std::shared_ptr<RuntimeServing> {
            return SessionWorkerRuntimeClient::make(id, runtimeExecutable());
        };
        c.wallClock = [] { return Date::now(); };
        auto& workspace = make(std::move(c));
        ASSERT_NE(workspace.sessionWorkerMemorySupervisor(), nullptr);
        onMain([&] {
            workspace.isSessionStoreLoaded.set(true);
            workspace.didLoadSessionStoreSuccessfully.set(true);
            FeatureCatalogue features;
            for (const FeatureID& id : {FeatureID::localInference, FeatureID::providerLocalMLX, FeatureID::sessionCreate}) {
                FeatureRecord record;
                record.id = id;
                record.enabled = true;
                record.availability = FeatureRecord::Availability::implemented;
                if (id != FeatureID::sessionCreate) record.requiredCapabilities = {"mlx"};
                features.features.push_back(record);
            }
            workspace.featureCatalogue.set(features);
            workspace.buildProfile.set(TessaryDevelopmentBuildProfile{});
            workspace.runtimeStatus.set(RuntimeStatus::available);
        });
    }

    // A new Session that selects the tiny model; none when creating it was refused.
    std::optional<UUID> createTinyModelSession() {
        return onMain([&] {
            const std::optional<UUID> id = model->createSession(true);
            if (id) model->assignSelectedModel(tiny.model, *id);
            return id;
        });
    }

    // Sends `prompt` to the Session; whether it was accepted.
    bool send(const UUID& sessionID, const std::string& prompt, std::int64_t maxOutputTokens) {
        return onMain([&] {
            return model->sendPrompt(prompt, sessionID, KORVELContextStrategy::fullContext, maxOutputTokens, {}, {},
                                     KORVELPDFProcessingMode::automatic, std::nullopt);
        });
    }

    // Runs the main executor with its clock following real time until `condition` holds.
    void driveInRealTime(const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            executor.runUntilIdle();
            if (condition()) return;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the condition did not come true in time";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto now = std::chrono::steady_clock::now();
            executor.advance(now - last);
            last = now;
        }
    }
};

}  // namespace korvel::test
