#include "Application/Workspace/WorkspaceModelDefaults.h"

#include "Providers/StoredPrivateModePreferences.h"

#include "Application/RuntimeClient.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELCore/Memory/LocalHostMemorySampler.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "LocalModels/LocalModelLibraryError.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderKeychain.h"
#include "Providers/ProviderURLError.h"
#include "Providers/StoredPrivateModePreferences.h"
#include "Providers/StoredProviderConnectionStore.h"

namespace korvel::WorkspaceModelDefaults {

namespace {

class NoLocalModels final : public LocalModelLibrary {
public:
    const std::optional<CuratedModelCatalogue>& catalogue() const override { return catalogue_; }
    bool isInstalled(const std::string&) const override { return false; }
    const std::set<std::string>& disabledModelIDs() const override { return disabled_; }
    std::vector<CuratedModel> installedModels() const override { return {}; }
    std::vector<CuratedModel> enabledInstalledModels() const override { return {}; }
    std::optional<CuratedModel> preferredInstalledSessionModel() const override { return std::nullopt; }
    std::optional<CuratedModel> protectedFallbackInstalledModel() const override { return std::nullopt; }
    // Nothing is installed, so nothing qualifies.
    void designateProtectedFallback(const CuratedModel&) override { throw LocalModelLibraryError::invalidFallbackCandidate(); }
    std::optional<CuratedModel> selectedInstalledModel() const override { return std::nullopt; }
    void select(const CuratedModel&) override {}
    std::optional<CuratedModel> activeDownloadModel() const override { return std::nullopt; }
    std::optional<CuratedModel> resolvedFallbackInstalledModel(const std::optional<std::string>&,
                                                               const std::set<KORVELModelInputModality>&) const override {
        return std::nullopt;
    }
    bool automaticModelCaching() const override { return false; }
    void setLocalMemoryBudgetGiBProvider(std::function<std::int64_t()>) override {}
    void setAutomaticModelCaching(bool) override {}
    std::optional<ModelManagementProtection> managementProtection(const CuratedModel&) const override { return std::nullopt; }
    void setModelEnabled(bool, const CuratedModel&) override {}
    // Nothing is installed, so nothing can be removed.
    Task<std::int64_t> removeManaged(CuratedModel, bool) override { co_return 0; }

private:
    std::optional<CuratedModelCatalogue> catalogue_;
    std::set<std::string> disabled_;
};

class NoTransfers final : public ProviderHTTPClient {
public:
    Task<ProviderGenerationOutcome> generate(ProviderConnection, std::optional<std::string>, std::string, std::string,
                                             std::vector<ProviderImagePayload>, std::int64_t, UUID, std::optional<std::string>,
                                             ProviderPrivacyPermit, TextHandler) override {
        throw ProviderURLError(ProviderURLError::Code::cannotConnectToHost);
        co_return ProviderGenerationOutcome{};
    }
    void cancel(const UUID&) override {}
};


}  // namespace

std::shared_ptr<SessionRepository> sessionRepository() {
    return std::make_shared<CoreDataSessionRepository>(KORVELStoragePaths::databaseURL(), false);
}

std::shared_ptr<RuntimeServing> sharedRuntimeClient() { return RuntimeClient::make(); }

std::uint64_t machineMemoryBytes() { return physicalMemoryBytes().value_or(0); }

std::shared_ptr<SessionWorkerMemorySupervisor> sessionWorkerMemorySupervisor(std::uint64_t machineMemoryBytes, Executor& background) {
    SessionWorkerMemorySupervisor::Options options;
    options.strandExecutor = &background;
    options.ledgerExecutor = &background;
    options.machineMemoryBytes = machineMemoryBytes;
    options.configuredMaxBytes = LocalMemoryBudgetPolicy::defaultBytes;
    options.catalogueData = ApplicationResources::contents("PublicCuratedModels", "json");
    return std::make_shared<SessionWorkerMemorySupervisor>(std::move(options));
}

std::shared_ptr<LocalModelLibrary> localModelLibrary() { return std::make_shared<NoLocalModels>(); }

std::filesystem::path providerConnectionsFile() { return KORVELStoragePaths::root() / "Client" / "Connections.json"; }

std::string providerCredentialService() { return "app.korvel." + KORVELStoragePaths::directoryName() + ".provider-credentials"; }

std::shared_ptr<ProviderConnectionStore> providerConnectionStore(Executor& mainExecutor) {
    return std::make_shared<StoredProviderConnectionStore>(mainExecutor, providerConnectionsFile(),
                                                           std::make_shared<ProviderKeychain>(providerCredentialService()));
}

std::shared_ptr<ProviderHTTPClient> providerHTTPClient() { return std::make_shared<NoTransfers>(); }

std::shared_ptr<PrivateModePreferences> privateModePreferences(std::shared_ptr<ProviderPrivacyGate> gate, std::shared_ptr<UserDefaults> defaults) {
    if (gate == ProviderPrivacyGate::shared()) {
        static const std::shared_ptr<PrivateModePreferences> process = std::make_shared<StoredPrivateModePreferences>(gate, defaults);
        return process;
    }
    return std::make_shared<StoredPrivateModePreferences>(std::move(gate), std::move(defaults));
}

}  // namespace korvel::WorkspaceModelDefaults
