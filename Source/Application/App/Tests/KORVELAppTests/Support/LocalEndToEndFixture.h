#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELPlatform/LinuxMemoryFiles.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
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

// The live (not yet exited) Session worker processes this test process started whose command
// line names `session` (every one when it is empty).
inline std::vector<pid_t> liveSessionWorkerProcesses(const std::string& session) {
    std::vector<pid_t> found;
    // Processes come and go while /proc is walked: a file of one that has just exited fails to
    // read (ESRCH), which an ifstream would throw from; such a process is simply not listed.
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& entry = it->path();
        const std::string name = entry.filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto statText = readKernelFile(entry / "stat");
        if (!statText.ok()) continue;
        const std::string& stat = statText.value();
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid() || state == 'Z' || state == 'X') continue;
        const auto commandText = readKernelFile(entry / "cmdline");
        if (!commandText.ok()) continue;
        const std::string& command = commandText.value();
        if (command.find("--korvel-session-worker") == std::string::npos || command.find(session) == std::string::npos) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// A loaded workspace whose Session workers are real runtime processes serving an installed tiny
// Llama model, with its store file under the storage root and Local inference enabled. Skips
// the test where the runtime has no worker mode or no model fixtures exist.
class LocalEndToEndFixture : public ::testing::Test, public WorkspaceFixture {
protected:
    std::optional<TemporaryFolder> resources;
    std::optional<ResourceOverride> resourceOverride;
    runtime::fixtures::TinyLlamaInstallation tiny;
    // What the Session worker clients made from now on start and how they end their workers; a
    // test changes them before the worker client of a Session is made.
    std::filesystem::path workerExecutable;
    SessionWorkerLifecyclePolicy workerPolicy;

    // Changes the model's collaborators before it is made.
    virtual void configure(WorkspaceModel::Collaborators&) {}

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
        workerExecutable = runtimeExecutable();
        c.sessionRuntimeClientFactory = [this](const UUID& id) -> std::shared_ptr<RuntimeServing> {
            SessionWorkerRuntimeClient::Options options;
            options.lifecyclePolicy = workerPolicy;
            return SessionWorkerRuntimeClient::make(id, workerExecutable, options);
        };
        c.wallClock = [] { return Date::now(); };
        configure(c);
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

    // The Session's assistant answer so far: the text of its last turn once it has two or more.
    std::string answerText(const UUID& sessionID) {
        return onMain([&] {
            const KORVELSession* session = model->findSession(sessionID);
            return session != nullptr && session->turns.size() >= 2 ? session->turns.back().text : std::string();
        });
    }

    // Sends a prompt that makes the tiny model talk for seconds and drives until its first text
    // has arrived while the generation still runs.
    void streamUntilFirstText(const UUID& sessionID) {
        ASSERT_TRUE(send(sessionID, "Hello", 4096)) << onMain([&] { return model->errorMessage().value_or(""); });
        driveInRealTime(
            [&] {
                const auto pending = onMain([&] { return model->pendingSubmission(sessionID); });
                return !answerText(sessionID).empty() || (pending && pending->failureMessage);
            },
            std::chrono::seconds(120));
        ASSERT_FALSE(answerText(sessionID).empty()) << onMain([&] { return model->errorMessage().value_or(""); });
        ASSERT_TRUE(onMain([&] { return model->generationRequestIDsBySession().contains(sessionID); }))
            << "the generation ended before the test could act on it";
    }

    // Sends a short prompt and drives until its answer is final; the answer turn.
    KORVELTurn sendAndFinish(const UUID& sessionID, const std::string& prompt) {
        const std::size_t before = onMain([&] { return model->findSession(sessionID)->turns.size(); });
        EXPECT_TRUE(send(sessionID, prompt, 8)) << onMain([&] { return model->errorMessage().value_or(""); });
        driveInRealTime(
            [&] {
                return onMain([&] {
                    const KORVELSession* session = model->findSession(sessionID);
                    const auto pending = model->pendingSubmission(sessionID);
                    return (session != nullptr && session->turns.size() == before + 2 &&
                            session->turns.back().state != KORVELTurnState::streaming && !model->isRequestActive(sessionID)) ||
                           (pending && pending->failureMessage);
                });
            },
            std::chrono::seconds(120));
        const KORVELSession session = *onMain([&] { return model->session(sessionID); });
        if (session.turns.size() != before + 2) {
            ADD_FAILURE() << "no answer: " << onMain([&] { return model->errorMessage().value_or(""); });
            return KORVELTurn{};
        }
        return session.turns.back();
    }

    // The live (not yet exited) worker processes this test process started for the Session.
    static std::vector<pid_t> workerProcesses(const UUID& sessionID) { return liveSessionWorkerProcesses(sessionID.uuidString()); }

    // Whether the process runs: it exists and has not exited (a zombie waiting to be reaped does
    // not count).
    static bool processRuns(pid_t processID) {
        const auto statText = readKernelFile("/proc/" + std::to_string(processID) + "/stat");
        if (!statText.ok()) return false;
        const std::string& stat = statText.value();
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return false;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        fields >> state;
        return state != 0 && state != 'Z' && state != 'X';
    }

    LocalMemorySafetySnapshot ledger() {
        const auto snapshot = run(model->sessionWorkerMemorySupervisor()->snapshot());
        EXPECT_TRUE(snapshot);
        return snapshot.value_or(LocalMemorySafetySnapshot{});
    }

    void drivePersistenceToEnd() {
        driveInRealTime([&] { return onMain([&] { return model->pendingPersistenceCount() == 0; }); }, std::chrono::seconds(30));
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
