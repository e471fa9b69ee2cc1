#pragma once

#include <cstdint>
#include <memory>

#include "Support/ScriptedProviderClient.h"
#include "Support/WorkspaceDoubles.h"
#include "Support/WorkspaceFixture.h"

namespace korvel::test {

// What a workspace under the setup assistant's views is made of: the defaults and the Local model
// library given, doubles for the Session store and the providers, a machine of `machineBytes`,
// blocking work on `background`, no start-up. The caller adds the runtime: one shared client, or
// Session workers.
inline WorkspaceModel::Collaborators setupWorkspaceCollaborators(std::shared_ptr<UserDefaults> defaults,
                                                                 std::shared_ptr<LocalModelLibrary> localModels, std::uint64_t machineBytes,
                                                                 Executor& background) {
    WorkspaceModel::Collaborators c;
    c.reasoningDefaults = std::move(defaults);
    c.repository = std::make_shared<RecordingRepository>();
    c.localModels = std::move(localModels);
    c.providers = std::make_shared<FakeProviders>();
    c.providerClient = std::make_shared<ScriptedProviderClient>();
    c.privateModePreferences = std::make_shared<FakePrivateMode>();
    c.providerPrivacyGate = std::make_shared<ProviderPrivacyGate>(false);
    c.machineMemoryBytes = machineBytes;
    c.background = &background;
    c.startsUp = false;
    return c;
}

}  // namespace korvel::test
