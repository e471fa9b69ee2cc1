#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Application/SessionWorkerRuntimeClient.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"
#include "Support/FakeWorker.h"
#include "Support/RuntimeExecutable.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

// Points the application's resources (and those of every worker it starts) at a folder.
struct ResourceOverride {
    explicit ResourceOverride(const std::filesystem::path& folder) { ::setenv(name().c_str(), folder.c_str(), 1); }
    ~ResourceOverride() { ::unsetenv(name().c_str()); }
    ResourceOverride(const ResourceOverride&) = delete;
    ResourceOverride& operator=(const ResourceOverride&) = delete;
    static std::string name() { return std::string(ApplicationResources::environmentOverride); }
};

class WorkspaceLocalMessageEndToEndTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // Runs the main executor with its clock following real time until `condition` holds.
    void driveInRealTime(const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            executor.runUntilIdle();
            if (condition()) return;
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the message did not finish in time";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto now = std::chrono::steady_clock::now();
            executor.advance(now - last);
            last = now;
        }
    }
};

TEST_F(WorkspaceLocalMessageEndToEndTests, AMessageToATinyLocalModelStreamsIntoACompletedStoredTurn) {
    if (!test::runtimeWorkerModeAvailable()) GTEST_SKIP() << "the runtime executable has no worker mode in this build";
    if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
    const test::TemporaryFolder resources;
    const ResourceOverride resourceOverride(resources.path());
    const auto tiny = runtime::fixtures::installTinyLlama(KORVELStoragePaths::root(), resources.path());
    localModels->catalogueValue = CuratedModelCatalogue{};
    localModels->catalogueValue->models = {tiny.model};
    localModels->installed = {tiny.modelID};

    auto c = collaborators();
    c.repository = nullptr;  // the store file under the storage root
    c.sharedRuntimeClientOverride = std::make_shared<test::ScriptedRuntimeServing>();
    c.sessionRuntimeClientFactory = [](const UUID& id) -> std::shared_ptr<RuntimeServing> {
        return SessionWorkerRuntimeClient::make(id, test::runtimeExecutable());
    };
    c.wallClock = [] { return Date::now(); };
    auto& workspace = make(std::move(c));
    ASSERT_NE(workspace.sessionWorkerMemorySupervisor(), nullptr);

    std::vector<std::tuple<std::string, std::string, bool>> answers;
    const std::optional<UUID> created = onMain([&] {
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
        workspace.assistantTurnUpdateHandler = [&](const std::string& id, const std::string& text, bool streaming) {
            answers.emplace_back(id, text, streaming);
        };
        const std::optional<UUID> id = workspace.createSession(true);
        if (id) workspace.assignSelectedModel(tiny.model, *id);
        return id;
    });
    ASSERT_TRUE(created);
    const UUID sessionID = *created;
    ASSERT_TRUE(onMain([&] {
        return workspace.sendPrompt("Hello", sessionID, KORVELContextStrategy::fullContext, 256, {}, {}, KORVELPDFProcessingMode::automatic,
                                    std::nullopt);
    })) << onMain([&] { return workspace.errorMessage().value_or(""); });

    driveInRealTime(
        [&] {
            return onMain([&] {
                const KORVELSession* session = workspace.findSession(sessionID);
                const auto pending = workspace.pendingSubmission(sessionID);
                return (session != nullptr && session->turns.size() == 2 && session->turns[1].state != KORVELTurnState::streaming &&
                        !workspace.isRequestActive(sessionID)) ||
                       (pending && pending->failureMessage);
            });
        },
        std::chrono::seconds(120));
    ASSERT_EQ(onMain([&] { return workspace.pendingSubmission(sessionID); }), std::nullopt)
        << onMain([&] { return workspace.errorMessage().value_or(""); });

    const KORVELSession session = *onMain([&] { return workspace.session(sessionID); });
    ASSERT_EQ(session.turns.size(), 2u);
    const KORVELTurn& answer = session.turns[1];
    EXPECT_EQ(session.turns[0].text, "Hello");
    EXPECT_EQ(answer.state, KORVELTurnState::completed) << answer.errorMessage.value_or("");
    EXPECT_FALSE(answer.text.empty());
    ASSERT_TRUE(answer.generationMetrics);
    ASSERT_TRUE(answer.generationMetrics->exactGeneratedTokens);
    EXPECT_GT(*answer.generationMetrics->exactGeneratedTokens, 0);

    // The handler saw the answer grow, then its final form once.
    ASSERT_GE(answers.size(), 2u);
    EXPECT_TRUE(std::get<2>(answers.front()));
    EXPECT_FALSE(std::get<2>(answers.back()));
    EXPECT_EQ(std::get<1>(answers.back()), answer.finalAnswerText());
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_TRUE(std::get<2>(answers[i]));

    // Wait for the request's memory to be given back and every write to reach the store.
    driveInRealTime([&] { return onMain([&] { return workspace.pendingPersistenceCount() == 0; }); }, std::chrono::seconds(30));
    const auto snapshot = run(workspace.sessionWorkerMemorySupervisor()->snapshot());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->requestReservationBytes, 0u);

    CoreDataSessionRepository reader(KORVELStoragePaths::databaseURL(), false);
    const auto stored = reader.sessions();
    const auto found = std::find_if(stored.begin(), stored.end(), [&](const KORVELSession& s) { return s.id == sessionID; });
    ASSERT_NE(found, stored.end());
    ASSERT_EQ(found->turns.size(), 2u);
    EXPECT_EQ(found->turns[0].text, "Hello");
    EXPECT_EQ(found->turns[1].text, answer.text);
    EXPECT_EQ(found->turns[1].state, KORVELTurnState::completed);
}

}  // namespace
}  // namespace korvel
