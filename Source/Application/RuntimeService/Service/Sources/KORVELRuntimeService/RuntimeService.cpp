/*
 * Builds and tears down the runtime service and reacts to memory pressure. Construction settles
 * the executor first, then the registry, the engine, the per-model tables, the ledger and the
 * scheduler that shares it, and starts the pressure monitor last; destruction begins with the
 * monitor and the owned pools. A pressure report becomes a detached task that updates the
 * scheduler, unloads idle models and returns their commitments to the ledger.
 */
#include "KORVELRuntimeService/RuntimeService.h"

#include "KORVELCore/Memory/LocalHostMemorySampler.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/FileManager.h"
#include "KORVELPlatform/SystemUptime.h"
#include "KORVELRuntimeService/RuntimeLog.h"

namespace korvel::runtime {

namespace {

// Sizes of the pools the service creates when its options name no executor; a pool that is not
// needed is never created.
constexpr std::size_t ownedWorkThreads = 4;
constexpr std::size_t ownedBlockingThreads = 2;

RuntimeServiceOptions processOptions() {
    RuntimeServiceOptions options;
    // An unreadable memory size becomes 0.
    options.machineMemoryBytes = physicalMemoryBytes().value_or(0);
    options.watchesMemoryPressure = true;
    return options;
}

}  // namespace

// Pools the service made for itself because its owner gave none.
struct RuntimeService::OwnedExecutors {
    std::unique_ptr<ThreadPool> work;
    std::unique_ptr<ThreadPool> blocking;
};

RuntimeService::RuntimeService() : RuntimeService(processOptions()) {}

// The work pool is created inside the initialiser of modelLoadCoordinator_, which needs an
// executor before the body runs. This relies on owned_ and executor_ being declared ahead of it in
// the class.
RuntimeService::RuntimeService(RuntimeServiceOptions options)
    : owned_(std::make_unique<OwnedExecutors>()),
      executor_(options.executor),
      uptime_(options.uptime ? std::move(options.uptime) : std::function<double()>(systemUptime)),
      now_(options.now ? std::move(options.now) : std::function<Date()>(Date::now)),
      leaseWait_(options.leaseWait),
      modelLoadCoordinator_(executor_ ? *executor_ : *(owned_->work = std::make_unique<ThreadPool>(ownedWorkThreads))),
      memoryLogger_(runtimeLogger("MemoryAdmission")) {
    // Still null when the options gave no executor; from here on executor_ points at the owned
    // pool, and the engine and pressure tasks can use it.
    if (!executor_) executor_ = owned_->work.get();

    const std::optional<RuntimeModelRegistry> registry = loadRuntimeRegistry(options.catalogue);

    MLXModelLoaders loaders;
    if (options.loaders) {
        loaders = std::move(*options.loaders);
    } else {
        // The blocking executor matters only for the production loaders, so a caller that supplies
        // loaders gets no blocking pool.
        Executor* blocking = options.blockingExecutor;
        if (!blocking) {
            owned_->blocking = std::make_unique<ThreadPool>(ownedBlockingThreads);
            blocking = owned_->blocking.get();
        }
        loaders = MLXModelLoaders::production(*blocking);
    }
    // Without a registry the engine is still built, with a null pointer in its place, and the
    // three tables below stay empty.
    engine_ = std::make_unique<MLXRuntimeEngine>(*executor_, registry ? &*registry : nullptr, std::move(loaders));

    if (registry) {
        approvedEnvelopes_ = registry->envelopesByID();
        for (const auto& [modelID, model] : registry->modelsByID()) {
            // A model without a runtime profile gets no entry here; one whose profile names no
            // allowance gets the default of 2147483648 bytes.
            if (model.runtimeProfile) {
                transientAllowancesByModelID_.emplace(
                    modelID, model.runtimeProfile->transientRequestAllowanceBytes.value_or(defaultTransientAllowanceBytes));
            }
            if (model.reasoningOutputContract) reasoningContractsByModelID_.emplace(modelID, *model.reasoningOutputContract);
        }
    }

    memoryManager_ = std::make_shared<LocalMemorySafetyManager>(options.machineMemoryBytes, configuredDefaultBytes,
                                                                protectedSystemReserveBytes, LocalMemoryPressure::normal,
                                                                LocalMemorySafetyManager::HostMemorySampler{}, uptime_);
    // The scheduler is given the same ledger object, so admissions and commitment releases work on
    // one set of figures.
    requestScheduler_ = std::make_unique<LocalRequestAdmissionScheduler>(memoryManager_, reservedHeadroomBytes);

    // Last, so that no pressure report reaches a half-built service.
    if (options.watchesMemoryPressure) {
        // The handler captures this unowned, which is why the destructor drops the monitor before
        // anything else.
        pressureSource_ = std::make_unique<LocalMemoryPressureMonitor>(
            options.pressureMonitor, [this](LocalMemoryPressure level) { handleMemoryPressure(level); });
    }
}

RuntimeService::~RuntimeService() {
    // Goes first so that its handler does not start a task on a pool about to be destroyed.
    pressureSource_.reset();
    // Stop the service's own threads before the objects their jobs reach go.
    owned_->work.reset();
    owned_->blocking.reset();
}

std::optional<RuntimeModelRegistry> RuntimeService::loadRuntimeRegistry(const std::optional<CuratedModelCatalogue>& given) {
    const Logger registryLogger = runtimeLogger("RuntimeRegistry");
    try {
        if (given) {
            // A catalogue passed in is validated explicitly, while the shipped one comes from the
            // loader's decode; a throw from either ends in the catch below.
            given->validate();
            return RuntimeModelRegistry(*given);
        }
        const auto url = ApplicationResources::url("PublicCuratedModels", "json");
        if (!url) {
            registryLogger.fault("CuratedModels.json is missing; model loading is disabled.");
            return std::nullopt;
        }
        const std::string bytes = FileManager::defaultManager().contents(*url);
        return RuntimeModelRegistry(CuratedModelCatalogueLoader::decode(bytes));
    } catch (...) {
        // Catches everything, so a bad catalogue costs the service its approved models and does
        // not make the constructor throw.
        registryLogger.fault("CuratedModels.json is invalid; model loading is disabled: " +
                             runtimeErrorDescription(std::current_exception()));
        return std::nullopt;
    }
}

void RuntimeService::handleMemoryPressure(LocalMemoryPressure level) { detach(*executor_, applyMemoryPressure(level)); }

Task<void> RuntimeService::applyMemoryPressure(LocalMemoryPressure level) {
    try {
        // The scheduler learns the level before the unloading is awaited, so its decisions need
        // not wait for models to go. An error here does not stop the unloading.
        requestScheduler_->setPressureAndReevaluate(level);
    } catch (...) {
    }
    std::vector<WarmIdentity> unloaded;
    try {
        Task<std::vector<WarmIdentity>> unloading = engine_->unloadEligibleIdleModels(level);
        // If this throws, the list stays empty and no commitment is released.
        unloaded = co_await std::move(unloading);
    } catch (...) {
    }
    // Runs after the engine has reported the unloads, so the ledger does not offer a model's
    // memory while the engine may still hold it.
    for (const WarmIdentity& identity : unloaded) memoryManager_->releaseCommitment(identity.modelID);
}

}  // namespace korvel::runtime
