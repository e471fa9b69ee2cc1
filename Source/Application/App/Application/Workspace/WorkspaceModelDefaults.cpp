/*
 * Supplies the workspace model's default services, wiring concrete stores, clients and model
 * libraries to the app's storage paths and bundled resources. Callers pass in the executors,
 * preferences and privacy gate, and get the services back as shared pointers. The private-mode
 * preferences for the shared gate are kept for the life of the process.
 */
#include "Application/Workspace/WorkspaceModelDefaults.h"

#include <utility>

#include "KORVELCore/Memory/LocalHostMemorySampler.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "LocalModels/CuratedLocalModelLibrary.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/ProviderKeychain.h"
#include "Providers/StoredPrivateModePreferences.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Runtime/RuntimeClient.h"

namespace korvel::WorkspaceModelDefaults {

std::shared_ptr<SessionRepository> sessionRepository() {
    return std::make_shared<CoreDataSessionRepository>(KORVELStoragePaths::databaseURL(), false);
}

std::shared_ptr<RuntimeServing> sharedRuntimeClient() { return RuntimeClient::make(); }

// A size that cannot be read becomes 0 rather than an error.
std::uint64_t machineMemoryBytes() { return physicalMemoryBytes().value_or(0); }

std::shared_ptr<SessionWorkerMemorySupervisor> sessionWorkerMemorySupervisor(std::uint64_t machineMemoryBytes, Executor& background) {
    SessionWorkerMemorySupervisor::Options options;
    // Both roles share one executor, held by address and not copied, so it has to outlive the
    // supervisor's use of it.
    options.strandExecutor = &background;
    options.ledgerExecutor = &background;
    options.machineMemoryBytes = machineMemoryBytes;
    options.configuredMaxBytes = LocalMemoryBudgetPolicy::defaultBytes;
    options.catalogueData = ApplicationResources::contents("PublicCuratedModels", "json");
    return std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
}

std::shared_ptr<LocalModelLibrary> localModelLibrary(std::shared_ptr<UserDefaults> standardDefaults, Executor& mainExecutor,
                                                     Executor& background) {
    CuratedLocalModelLibrary::Options options;
    options.standardDefaults = std::move(standardDefaults);
    return std::make_shared<CuratedLocalModelLibrary>(mainExecutor, background, std::move(options));
}

std::filesystem::path providerConnectionsFile() { return KORVELStoragePaths::root() / "Client" / "Connections.json"; }

// The storage directory's name is part of the service name, so a directory called Test gives
// app.korvel.Test.provider-credentials and keeps its credentials apart from those of other
// directories.
std::string providerCredentialService() { return "app.korvel." + KORVELStoragePaths::directoryName() + ".provider-credentials"; }

std::shared_ptr<ProviderConnectionStore> providerConnectionStore(Executor& mainExecutor) {
    // The connections file and the credential store are handed over separately, both derived from
    // the same storage paths.
    return std::make_shared<StoredProviderConnectionStore>(mainExecutor, providerConnectionsFile(),
                                                           std::make_shared<ProviderKeychain>(providerCredentialService()));
}

std::shared_ptr<ProviderHTTPClient> providerHTTPClient(std::shared_ptr<ProviderPrivacyGate> gate) {
    return std::make_shared<CurlProviderHTTPClient>(std::move(gate));
}

std::shared_ptr<PrivateModePreferences> privateModePreferences(std::shared_ptr<ProviderPrivacyGate> gate, std::shared_ptr<UserDefaults> defaults) {
    // The shared gate gets a single preferences object, while any other gate gets a new one at
    // each call.
    if (gate == ProviderPrivacyGate::shared()) {
        // Initialised once, and safely across threads, from the first call's arguments; the
        // defaults passed by later calls for the shared gate are ignored.
        static const std::shared_ptr<PrivateModePreferences> process = std::make_shared<StoredPrivateModePreferences>(gate, defaults);
        return process;
    }
    return std::make_shared<StoredPrivateModePreferences>(std::move(gate), std::move(defaults));
}

}  // namespace korvel::WorkspaceModelDefaults
