#pragma once

#include <memory>

#include <cstdint>

#include "Application/RuntimeServing.h"
#include "Application/SessionWorkerMemorySupervisor.h"
#include "KORVELCore/Stores/SessionRepository.h"
#include "LocalModels/LocalModelLibrary.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderConnectionStore.h"
#include "Providers/ProviderHTTPClient.h"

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
std::shared_ptr<SessionWorkerMemorySupervisor> sessionWorkerMemorySupervisor(std::uint64_t machineMemoryBytes);
// Until the library exists: no catalogue, nothing installed, no download.
std::shared_ptr<LocalModelLibrary> localModelLibrary();
// Until the store exists: no connections.
std::shared_ptr<ProviderConnectionStore> providerConnectionStore();
// Until the client exists: nothing to cancel.
std::shared_ptr<ProviderHTTPClient> providerHTTPClient();
// Until the preference exists: Private Mode off.
std::shared_ptr<PrivateModePreferences> privateModePreferences();

}  // namespace WorkspaceModelDefaults

}  // namespace korvel
