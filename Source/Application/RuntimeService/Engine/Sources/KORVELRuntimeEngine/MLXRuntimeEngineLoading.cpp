// Loading a curated Local model: approval, the shared load task per model ID, and the families
// (BrightArc executor, vision-language with the Gemma 4 processors, the pinned Nemotron model,
// generic) through the loaders the engine was given.

#include <algorithm>
#include <exception>
#include <utility>

#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELRuntimeEngine/InstalledModelDirectory.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"
#include "KORVELRuntimeEngine/RuntimeModelIDs.h"

namespace korvel::runtime {

namespace {

using Modality = KORVELModelInputModality;

// The context window the BrightArc catalogue entry must declare.
constexpr std::int64_t brightArcContextWindowTokens = 262144;
// processor_config.json is read whole before the library decodes it.
constexpr std::uint64_t maximumProcessorConfigurationBytes = 16ull << 20;

bool within(const std::set<Modality>& modalities, std::initializer_list<Modality> allowed) {
    return std::ranges::all_of(modalities, [&](Modality m) { return std::ranges::find(allowed, m) != allowed.end(); });
}

EngineError unsupportedModelIdentity() { return EngineError(EngineError::Case::unsupportedModelIdentity); }

// A family whose loader the engine was not given cannot be loaded in this build.
template <class Loader>
const Loader& required(const Loader& loader) {
    if (!loader) throw unsupportedModelIdentity();
    return loader;
}

// Waits for a shared load whatever becomes of the waiting task: only the load's own stop source
// ends it, and every waiter settles the outcome it gets.
Task<WarmModel> outcomeOf(SharedTask<WarmModel> load) { co_return co_await load; }

}  // namespace

Task<void> MLXRuntimeEngine::load(std::string modelID, std::string revision) {
    return loadOnStrand(std::move(modelID), std::move(revision)).on(strand_);
}

Task<void> MLXRuntimeEngine::loadOnStrand(std::string modelID, std::string revision) {
    const auto approved = approvedModels_.find(modelID);
    if (approved == approvedModels_.end() || approved->second.revision != revision) throw unsupportedModelIdentity();
    if (const auto warm = warmModels_.find(modelID); warm != warmModels_.end()) {
        if (warm->second.revision == revision) co_return;
        throw EngineError(EngineError::Case::revisionMismatch);
    }

    const std::optional<UUID> lease = openCachePolicyLease(modelID);
    const auto running = inFlightLoads_.find(modelID);
    const InFlightLoad& load =
        running != inFlightLoads_.end()
            ? running->second
            : startInFlightLoad(modelID, [this, entry = approved->second, revision] { return loadModel(entry, revision); });
    const SharedTask<WarmModel> task = load.task;
    const std::uint64_t serial = load.serial;

    std::optional<WarmModel> loaded;
    std::exception_ptr failure;
    try {
        Task<WarmModel> outcome = outcomeOf(task).withStopToken(std::stop_token{});
        loaded = co_await std::move(outcome);
    } catch (...) {
        failure = std::current_exception();
    }

    // Other calls ran meanwhile: the in-flight entry may be gone (unloadAll) or belong to a newer
    // load, and an earlier waiter may have registered this result.
    if (const auto entry = inFlightLoads_.find(modelID); entry != inFlightLoads_.end() && entry->second.serial == serial) {
        inFlightLoads_.erase(entry);
    }
    if (lease) nemotronCachePolicyLeases_.erase(*lease);
    if (failure) {
        reclaimCache("modelLoadFailed");
        std::rethrow_exception(failure);
    }

    ++useOrdinal_;
    const auto warm = warmModels_.find(modelID);
    if (warm != warmModels_.end() && warm->second.revision == loaded->revision) {
        // Registered by an earlier waiter, and possibly generating by now: stamp it only.
        warm->second.lastUsedOrdinal = useOrdinal_;
    } else {
        loaded->lastUsedOrdinal = useOrdinal_;
        warmModels_.insert_or_assign(modelID, std::move(*loaded));
    }
    reclaimCache("modelLoadCompleted");
}

Task<WarmModel> MLXRuntimeEngine::loadModel(CuratedModel entry, std::string revision) {
    const std::string& modelID = entry.id;
    const std::filesystem::path directory =
        InstalledModelDirectory::validatedModelDirectory(modelID, entry.repository, revision);

    WarmModel model;
    model.revision = revision;
    model.inputModalities = entry.supportedInputModalities();
    const std::set<Modality>& modalities = model.inputModalities;

    if (modelID == RuntimeModelIDs::brightArc) {
        if (!within(modalities, {Modality::text, Modality::document, Modality::image, Modality::video}) ||
            entry.contextWindowTokens != brightArcContextWindowTokens) {
            throw unsupportedModelIdentity();
        }
        // Loader calls are named tasks, never temporaries inside a co_await: g++ 12 can destroy
        // such temporaries twice.
        Task<std::shared_ptr<brightarc::KORVELFlashExecutor>> making =
            required(loaders_.flashExecutor)(directory, entry.repository, revision);
        std::shared_ptr<brightarc::KORVELFlashExecutor> executor = co_await std::move(making);
        Task<void> loading = executor->load();
        co_await std::move(loading);
        model.modelContextTokens = executor->contextLimit();
        model.flash = std::move(executor);
    } else {
        const bool isNemotron = modelID == RuntimeModelIDs::nemotron;
        if (isNemotron && !within(modalities, {Modality::text, Modality::document})) throw unsupportedModelIdentity();

        std::shared_ptr<models::ModelContainer> container;
        if (modalities.contains(Modality::image) || modalities.contains(Modality::audio) ||
            modalities.contains(Modality::video)) {
            Task<std::shared_ptr<models::ModelContainer>> loading = required(loaders_.visionLanguage)(directory);
            container = co_await std::move(loading);
            if (modelID == RuntimeModelIDs::gemma4Unified) {
                Task<std::shared_ptr<const models::UserInputProcessor>> making =
                    required(loaders_.gemma4UnifiedProcessor)(directory, container->tokenizer());
                container->setProcessor(co_await std::move(making));
            } else if (modelID == RuntimeModelIDs::gemma4MixtureOfExperts || modelID == RuntimeModelIDs::gemma4Dense) {
                std::optional<std::string> configuration =
                    models::readModelFile(directory, "processor_config.json", maximumProcessorConfigurationBytes);
                if (!configuration) {
                    throw models::ModelLoadingError(models::ModelLoadingError::Kind::fileUnreadable, "processor_config.json");
                }
                Task<std::shared_ptr<const models::UserInputProcessor>> making =
                    required(loaders_.gemma4FrameVideoProcessor)(std::move(*configuration), container->tokenizer());
                container->setProcessor(co_await std::move(making));
            }
        } else if (isNemotron) {
            Task<std::shared_ptr<models::ModelContainer>> loading =
                required(loaders_.nemotron)(directory, entry.repository, revision);
            container = co_await std::move(loading);
        } else {
            Task<std::shared_ptr<models::ModelContainer>> loading = required(loaders_.generic)(directory);
            container = co_await std::move(loading);
        }

        const std::optional<std::int64_t> contextWindow = InstalledModelDirectory::contextWindowTokens(directory);
        if (isNemotron && (!contextWindow || !entry.contextWindowTokens || *contextWindow != *entry.contextWindowTokens)) {
            throw unsupportedModelIdentity();
        }
        model.modelContextTokens = contextWindow;
        model.container = std::move(container);
    }

    // A model without a profile still loads; preflight refuses it later.
    if (const std::optional<std::string> configuration = InstalledModelDirectory::configurationBytes(directory)) {
        model.requestMemoryProfile =
            LocalRequestMemoryProfile::derived(*configuration, modelID, revision, loaders_.brightArcPin);
    }
    co_return model;
}

}  // namespace korvel::runtime
