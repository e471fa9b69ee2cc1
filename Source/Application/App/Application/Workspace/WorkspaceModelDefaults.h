#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "KORVELCore/Stores/SessionRepository.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/UserDefaults.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderConnectionStore.h"
#include "Providers/ProviderHTTPClient.h"
#include "Providers/ProviderPrivacyGate.h"
#include "Runtime/RuntimeServing.h"
#include "Runtime/SessionWorkerMemorySupervisor.h"

namespace korvel {

// The collaborators the workspace model builds for itself when none is given. Each lives here,
// in one place, so that the subsystem that builds the real service swaps in its own default.
namespace WorkspaceModelDefaults {

// The SQLite session store over "Database/KORVEL.sqlite" under the storage root; it opens lazily.
std::shared_ptr<SessionRepository> sessionRepository();
// The shared runtime service client with the default lifecycle policy.
std::shared_ptr<RuntimeServing> sharedRuntimeClient();
// The machine's physical memory (MemTotal capped by the cgroup limit); 0 when unreadable.
std::uint64_t machineMemoryBytes();
// The worker memory ledger over this machine: the default budget (4 GiB) as its maximum, and the
// envelopes and transient allowances of the packaged "PublicCuratedModels" catalogue, none when
// that resource is missing or invalid.
// Its strand and ledger calls run on `background`, the model's background executor.
std::shared_ptr<SessionWorkerMemorySupervisor> sessionWorkerMemorySupervisor(std::uint64_t machineMemoryBytes, Executor& background);
// The curated Local model library over "Models" under the storage root, its keys in
// `standardDefaults` (the workspace model's reasoning defaults, the standard user defaults),
// bound to `mainExecutor`, installing on `background`, and watching the network path.
std::shared_ptr<LocalModelLibrary> localModelLibrary(std::shared_ptr<UserDefaults> standardDefaults, Executor& mainExecutor,
                                                     Executor& background);
// "Client/Connections.json" under the storage root: the registry of Client connections.
std::filesystem::path providerConnectionsFile();
// The keyring service of Client credentials: "app.korvel." + the storage directory name +
// ".provider-credentials".
std::string providerCredentialService();

// The Client connection store over providerConnectionsFile(), with credentials in the keyring
// under providerCredentialService(), confined to `mainExecutor`. Loads the registry now.
std::shared_ptr<ProviderConnectionStore> providerConnectionStore(Executor& mainExecutor);
// The libcurl client of Client requests over `gate`.
std::shared_ptr<ProviderHTTPClient> providerHTTPClient(std::shared_ptr<ProviderPrivacyGate> gate);
// The Private Mode preference over `gate`, stored in `defaults`. Over the shared gate it is the
// process's one preference, made at the first call (on the main thread); over any other gate a
// fresh one.
std::shared_ptr<PrivateModePreferences> privateModePreferences(std::shared_ptr<ProviderPrivacyGate> gate, std::shared_ptr<UserDefaults> defaults);

}  // namespace WorkspaceModelDefaults

}  // namespace korvel
