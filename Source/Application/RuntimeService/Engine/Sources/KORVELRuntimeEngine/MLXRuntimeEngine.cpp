/*
 * Sets the array library's memory and cache limits and keeps the engine's bookkeeping of warm
 * models, running loads and cache leases. The public calls here do their work through `runOn` on
 * one strand, so they change that state one at a time without a lock. The private helpers touch
 * the state directly and expect to be on the strand already. Leases and warm models feed back into
 * the allocator: either can hold the cache limit at zero when limits are next configured.
 */
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "KORVELArray/Memory.h"
#include "KORVELCore/Memory/LocalMLXMemoryPolicy.h"
#include "KORVELRuntimeEngine/MLXMemoryLog.h"
#include "KORVELRuntimeEngine/RuntimeModelIDs.h"

namespace korvel::runtime {

namespace {

// The array library takes limits as signed 64-bit counts at heart; a larger count means "no
// limit" and is passed as the largest one.
std::size_t arrayLimit(std::uint64_t bytes) {
    // For example, 2^64 - 1 is passed as 2^63 - 1, while 4 GiB goes through unchanged.
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// A null registry gives an empty model map instead of failing, so such an engine starts with no
// approved models.
MLXRuntimeEngine::MLXRuntimeEngine(Executor& executor, const RuntimeModelRegistry* registry, MLXModelLoaders loaders,
                                   ChatSessionFactory chatSessions)
    : MLXRuntimeEngine(executor, registry ? registry->modelsByID() : ModelMap{}, std::move(loaders), std::move(chatSessions)) {}

// An empty chat session factory is replaced by the library's own.
MLXRuntimeEngine::MLXRuntimeEngine(Executor& executor, ModelMap approvedModels, MLXModelLoaders loaders,
                                   ChatSessionFactory chatSessions)
    : strand_(executor),
      approvedModels_(std::move(approvedModels)),
      memoryLogger_(MLXMemoryLog::allocatorLogger()),
      loaders_(std::move(loaders)),
      chatSessions_(chatSessions ? std::move(chatSessions) : libraryChatSessions()) {
    // The engine starts at the smallest worker limit, which stays in force until
    // `configureAllocator` works out a larger one. The cache limit is capped by the memory limit.
    const std::uint64_t memoryLimit = LocalMLXMemoryPolicy::minimumWorkerLimitBytes;
    mx::set_memory_limit(arrayLimit(memoryLimit));
    mx::set_cache_limit(arrayLimit(std::min(memoryLimit, LocalMLXMemoryPolicy::cacheLimitBytes(memoryLimit))));
}

MLXRuntimeEngine::~MLXRuntimeEngine() = default;

Task<std::uint64_t> MLXRuntimeEngine::configureAllocator(std::uint64_t modelEnvelopeBytes,
                                                         std::uint64_t requestReservationBytes,
                                                         std::uint64_t transientAllowanceBytes,
                                                         std::uint64_t configuredMaximumBytes) {
    // The arguments are captured by value because the lambda may run after this call has returned.
    return runOn(strand_, [=, this] {
        const std::optional<std::uint64_t> workerLimit = LocalMLXMemoryPolicy::workerLimitBytes(
            modelEnvelopeBytes, requestReservationBytes, transientAllowanceBytes, configuredMaximumBytes);
        // Thrown before any limit or cached buffer is touched, so a refused configuration leaves
        // the earlier limits in force.
        if (!workerLimit) throw EngineError(EngineError::Case::allocatorConfigurationInvalid);

        // An open lease counts even when neither model is warm, so reconfiguring the allocator
        // during a lease cannot turn the cache back on.
        const bool cacheDisabled = warmModels_.contains(RuntimeModelIDs::nemotron) ||
                                   warmModels_.contains(RuntimeModelIDs::brightArc) ||
                                   !nemotronCachePolicyLeases_.empty();
        const std::uint64_t cacheBound = cacheDisabled ? 0 : LocalMLXMemoryPolicy::cacheLimitBytes(configuredMaximumBytes);

        mx::set_memory_limit(arrayLimit(*workerLimit));
        mx::set_cache_limit(arrayLimit(std::min(*workerLimit, cacheBound)));
        // Runs after the new limits are set, so buffers cached under the old limit are dropped and
        // later ones fall under the new one.
        reclaimCache("allocatorConfigured");
        // The worker limit is never below 4 GiB, so the bound is the cache limit just applied.
        MLXMemoryLog::logMemorySnapshot(memoryLogger_, "allocatorConfigured", *workerLimit, cacheBound);
        return *workerLimit;
    });
}

Task<std::optional<UUID>> MLXRuntimeEngine::beginNemotronCachePolicy(std::string modelID) {
    return runOn(strand_, [this, modelID = std::move(modelID)] { return openCachePolicyLease(modelID); });
}

// Must run on the strand, as it edits the lease set directly. A model that keeps the array cache
// gets no lease, and nothing changes for it.
std::optional<UUID> MLXRuntimeEngine::openCachePolicyLease(const std::string& modelID) {
    if (!RuntimeModelIDs::disablesArrayCache(modelID)) return std::nullopt;
    const UUID lease = UUID::random();
    nemotronCachePolicyLeases_.insert(lease);
    mx::set_cache_limit(0);
    reclaimCache("nemotronCacheDisabled");
    return lease;
}

// Only forgets the lease: the cache limit stays at zero until another call, such as
// `configureAllocator`, sets it. Ending a lease that is not in the set does nothing.
Task<void> MLXRuntimeEngine::endNemotronCachePolicy(UUID lease) {
    return runOn(strand_, [this, lease] { nemotronCachePolicyLeases_.erase(lease); });
}

void MLXRuntimeEngine::reclaimCache(std::string_view reason) const { MLXMemoryLog::reclaimCache(memoryLogger_, reason); }

Task<MLXRuntimeEngine::State> MLXRuntimeEngine::stateForTesting() {
    // All fields are copied in a single turn on the strand, so they describe the same moment.
    // Running loads are reduced to their model IDs.
    return runOn(strand_, [this] {
        State state;
        state.warmModels = warmModels_;
        state.personaDeliveryModes = personaDeliveryModes_;
        for (const auto& [modelID, load] : inFlightLoads_) state.inFlightLoadIDs.insert(modelID);
        state.nemotronCachePolicyLeases = nemotronCachePolicyLeases_;
        state.cancelledGenerationRequestIDs = cancelledGenerationRequestIDs_;
        state.useOrdinal = useOrdinal_;
        return state;
    });
}

Task<void> MLXRuntimeEngine::placeWarmModelForTesting(std::string modelID, WarmModel model) {
    return runOn(strand_, [this, modelID = std::move(modelID), model = std::move(model)]() mutable {
        warmModels_.insert_or_assign(std::move(modelID), std::move(model));
    });
}

Task<void> MLXRuntimeEngine::placeInFlightLoadForTesting(std::string modelID, std::function<Task<WarmModel>()> body) {
    return runOn(strand_, [this, modelID = std::move(modelID), body = std::move(body)]() mutable {
        startInFlightLoad(modelID, std::move(body));
    });
}

// Must run on the strand. An entry already held under the same model ID is overwritten, and the
// returned reference points into the map, so it must not be used once the entry is removed.
MLXRuntimeEngine::InFlightLoad& MLXRuntimeEngine::startInFlightLoad(const std::string& modelID,
                                                                    std::function<Task<WarmModel>()> body) {
    std::stop_source stop;
    // The body is kept alive by the coroutine frame that runs it.
    auto run = [](std::function<Task<WarmModel>()> body) -> Task<WarmModel> { co_return co_await body(); };
    // The task gets its token before the stop source is moved into the entry. Both share one stop
    // state, so a request made through the entry still reaches the running body.
    SharedTask<WarmModel> task(strand_, run(std::move(body)), stop.get_token());
    task.start();
    // The serial rises with each start, which lets a load be told from a later one under the same
    // model ID.
    auto [entry, inserted] =
        inFlightLoads_.insert_or_assign(modelID, InFlightLoad{std::move(task), std::move(stop), ++loadSerial_});
    return entry->second;
}

void MLXRuntimeEngine::modifyWarmModelOnStrandForTesting(const std::string& modelID,
                                                         const std::function<void(WarmModel&)>& change) {
    assert(strand_.isCurrent() && "only from the engine's strand");
    // The change runs at once, without another hop to the strand. A model that is not warm makes
    // `at` throw std::out_of_range.
    change(warmModels_.at(modelID));
}

}  // namespace korvel::runtime
