#pragma once

#include <vector>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Driving.h"
#include "Support/ScriptedProviderClient.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceDoubles.h"

namespace korvel::test {

// A workspace model on a TestExecutor with doubles for its collaborators. The repositories'
// strand runs on the same executor, so a test decides every interleaving by driving it. Build
// the collaborators first, then call `make`; `onMain` and `run` enter the model's executor.
class WorkspaceFixture {
public:
    TestExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<RecordingRepository> repository = std::make_shared<RecordingRepository>();
    std::shared_ptr<FakeLocalModels> localModels = std::make_shared<FakeLocalModels>();
    std::shared_ptr<FakeProviders> providers = std::make_shared<FakeProviders>();
    std::shared_ptr<FakePrivateMode> privateMode = std::make_shared<FakePrivateMode>();
    std::shared_ptr<ScriptedProviderClient> providerClient = std::make_shared<ScriptedProviderClient>();
    std::shared_ptr<ProviderPrivacyGate> privacyGate = std::make_shared<ProviderPrivacyGate>(false);
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    Date clock = Date{800000000};
    std::unique_ptr<WorkspaceModel> model;

    // Collaborators with the doubles above; tests change them before `make`.
    WorkspaceModel::Collaborators collaborators() {
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = defaults;
        c.repository = repository;
        c.localModels = localModels;
        c.providers = providers;
        c.providerClient = providerClient;
        c.privateModePreferences = privateMode;
        c.providerPrivacyGate = privacyGate;
        c.wallClock = [this] { return clock; };
        c.background = &executor;
        c.startsUp = false;
        // Each Session's worker is a scripted runtime that answers every command.
        c.sessionRuntimeClientFactory = [](const UUID&) -> std::shared_ptr<RuntimeServing> {
            return std::make_shared<ScriptedRuntimeServing>();
        };
        return c;
    }

    WorkspaceModel& make() { return make(collaborators()); }
    WorkspaceModel& make(WorkspaceModel::Collaborators c) {
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        return *model;
    }

    ~WorkspaceFixture() {
        // Let queued writes end before the model goes.
        if (model) executor.runUntilIdle();
    }

    // Runs `work` as a job of the main executor and returns its result.
    template <class F>
    auto onMain(F work) -> std::invoke_result_t<F&> {
        return runAsJob(executor, std::move(work));
    }

    // Starts `task` on the main executor and drives it to its end.
    template <class T>
    T run(Task<T> task) {
        auto outcome = start(executor, std::move(task));
        if constexpr (std::is_void_v<T>) {
            driveUntilDecided(executor, outcome);
        } else {
            return driveUntilDecided(executor, outcome);
        }
    }

    // The model after a successful load of an empty store.
    WorkspaceModel& makeLoaded() {
        auto& m = make();
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
        });
        return m;
    }
};

// An enabled, implemented feature that needs `capabilities`.
inline FeatureRecord implementedFeature(FeatureID id, std::vector<std::string> capabilities = {}) {
    FeatureRecord record;
    record.id = std::move(id);
    record.enabled = true;
    record.availability = FeatureRecord::Availability::implemented;
    record.requiredCapabilities = std::move(capabilities);
    return record;
}

// A feature catalogue that enables Local inference on the "mlx" capability.
inline FeatureCatalogue localInferenceFeatureCatalogue() {
    FeatureCatalogue catalogue;
    catalogue.features = {implementedFeature(FeatureID::providerLocalMLX, {"mlx"})};
    return catalogue;
}

// A five-character text attachment ("hello") with a fixed content digest.
inline KORVELAcceptedAttachment textAttachment(const std::string& name) {
    KORVELAcceptedAttachment value;
    value.id = UUID::random();
    value.displayName = name;
    value.byteCount = 5;
    value.extractedCharacterCount = 5;
    value.contentSHA256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    value.extractedText = "hello";
    return value;
}

// A Session with fixed fields for tests.
inline KORVELSession sampleSession(const std::string& title, Date createdAt) {
    KORVELSession session;
    session.id = UUID::random();
    session.title = title;
    session.createdAt = createdAt;
    session.updatedAt = createdAt;
    return session;
}

inline KORVELTurn sampleTurn(KORVELTurnRole role, Date createdAt, std::string text = "text") {
    KORVELTurn turn;
    turn.id = UUID::random();
    turn.requestID = UUID::random();
    turn.role = role;
    turn.text = std::move(text);
    turn.createdAt = createdAt;
    return turn;
}

}  // namespace korvel::test
