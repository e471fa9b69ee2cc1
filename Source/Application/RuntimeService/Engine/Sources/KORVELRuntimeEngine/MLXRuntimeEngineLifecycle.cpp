// The warm-model lifecycle: identity rules, use stamps, cancellation, unloading, retention and
// eviction under memory pressure. None of these operations waits, so each sees and leaves one
// consistent table of warm models.

#include <utility>

#include "KORVELCore/Memory/WarmModelRetentionPolicy.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"

namespace korvel::runtime {

// Answers questions about the warm models and changes them, each public operation running as one
// lambda on strand_. resolve and stamp touch the table directly, so their callers must already be
// on that strand. resolve hands out a copy of the record, whose shared pointers keep a model
// usable after its entry is erased. Cancelling therefore cannot rely on the table alone: it also
// goes through cancelledGenerationRequestIDs_ and the flash flag, which a running generation can
// still see once the entry is gone.
std::pair<std::string, WarmModel> MLXRuntimeEngine::resolve(const std::optional<std::string>& modelID,
                                                            const std::optional<std::string>& revision) const {
    if (modelID) {
        const auto warm = warmModels_.find(*modelID);
        if (warm == warmModels_.end()) throw EngineError(EngineError::Case::modelNotLoaded);
        // The revision is compared only when the caller gives one; an ID alone accepts whichever
        // revision is warm.
        if (revision && *revision != warm->second.revision) throw EngineError(EngineError::Case::revisionMismatch);
        return {warm->first, warm->second};
    }
    // A revision without an ID is refused even when a single model is warm, because revisions are
    // only meaningful under an ID.
    if (revision) throw EngineError(EngineError::Case::modelIdentityRequired);
    if (warmModels_.empty()) throw EngineError(EngineError::Case::modelNotLoaded);
    // With no identity at all the choice must be unambiguous: one warm model is taken, while two
    // raise modelIdentityRequired instead of picking the first in the table.
    if (warmModels_.size() > 1) throw EngineError(EngineError::Case::modelIdentityRequired);
    return {warmModels_.begin()->first, warmModels_.begin()->second};
}

void MLXRuntimeEngine::stamp(const std::string& modelID) {
    const auto warm = warmModels_.find(modelID);
    // The model may have been unloaded since the caller last saw it, so a missing entry is ignored
    // and uses up no ordinal.
    if (warm == warmModels_.end()) return;
    // The ordinal is a counter shared with loadOnStrand, not a clock: if it stands at 7, this use
    // gets 8 and ranks as more recent than every earlier stamp.
    ++useOrdinal_;
    warm->second.lastUsedOrdinal = useOrdinal_;
}

Task<std::pair<std::string, WarmModel>> MLXRuntimeEngine::resolveWarmModel(std::optional<std::string> modelID,
                                                                           std::optional<std::string> revision) {
    return runOn(strand_, [this, modelID = std::move(modelID), revision = std::move(revision)] {
        return resolve(modelID, revision);
    });
}

Task<void> MLXRuntimeEngine::markUsed(std::string modelID) {
    return runOn(strand_, [this, modelID = std::move(modelID)] { stamp(modelID); });
}

Task<std::optional<WarmIdentity>> MLXRuntimeEngine::loadedIdentity() { return loadedIdentity(std::nullopt, std::nullopt); }

Task<std::optional<WarmIdentity>> MLXRuntimeEngine::loadedIdentity(std::optional<std::string> modelID,
                                                                   std::optional<std::string> revision) {
    return runOn(strand_, [this, modelID = std::move(modelID), revision = std::move(revision)]() -> std::optional<WarmIdentity> {
        // Every identity error becomes an empty result, so the caller cannot tell "nothing warm"
        // from "several warm" or "other revision".
        try {
            auto [key, warm] = resolve(modelID, revision);
            return WarmIdentity{std::move(key), std::move(warm.revision)};
        } catch (const EngineError&) {
            return std::nullopt;
        }
    });
}

Task<std::vector<WarmIdentity>> MLXRuntimeEngine::warmIdentities() {
    return runOn(strand_, [this] {
        std::vector<WarmIdentity> identities;
        identities.reserve(warmModels_.size());
        for (const auto& [modelID, warm] : warmModels_) identities.push_back({modelID, warm.revision});
        return identities;
    });
}

Task<bool> MLXRuntimeEngine::cancelGeneration(UUID requestID) {
    return runOn(strand_, [this, requestID] {
        for (auto& [modelID, warm] : warmModels_) {
            // The active flag is tested as well as the ID, so a request ID left on an idle record
            // does not match. A request that no warm model is generating yields false and is not
            // remembered.
            if (!warm.generationActive || warm.activeGenerationRequestID != requestID) continue;
            warm.generationCancelled = true;
            if (warm.flashCancellation) warm.flashCancellation->cancel();
            cancelledGenerationRequestIDs_.insert(requestID);
            return true;
        }
        return false;
    });
}

Task<std::optional<std::string>> MLXRuntimeEngine::unload(std::string modelID, std::string revision) {
    return runOn(strand_, [this, modelID = std::move(modelID), revision = std::move(revision)]() -> std::optional<std::string> {
        const auto warm = warmModels_.find(modelID);
        // Unloading a model that is not warm is no error, so repeating the call is harmless and
        // returns an empty result.
        if (warm == warmModels_.end()) return std::nullopt;
        if (warm->second.revision != revision) throw EngineError(EngineError::Case::revisionMismatch);
        // A single unload never interrupts a generation; unloadAll is the operation that cancels
        // running ones.
        if (warm->second.generationActive) throw EngineError(EngineError::Case::generationAlreadyActive);
        // The entry goes before the cache is reclaimed, so the table no longer holds the model's
        // memory at that point.
        warmModels_.erase(warm);
        reclaimCache("modelUnloaded");
        return modelID;
    });
}

Task<std::vector<std::string>> MLXRuntimeEngine::unloadAll() {
    return runOn(strand_, [this] {
        std::vector<std::string> unloaded;
        unloaded.reserve(warmModels_.size());
        // Cancellation has to be signalled while the records still exist, since the clear below
        // discards the flags and request IDs read here.
        for (auto& [modelID, warm] : warmModels_) {
            unloaded.push_back(modelID);
            warm.generationCancelled = warm.generationActive;
            if (warm.flashCancellation) warm.flashCancellation->cancel();
            if (warm.activeGenerationRequestID) cancelledGenerationRequestIDs_.insert(*warm.activeGenerationRequestID);
        }
        // Running generations hold copies of their records; they see the request among the
        // cancelled ones (and the BrightArc flag) at their next check.
        warmModels_.clear();
        for (auto& [modelID, load] : inFlightLoads_) load.stop.request_stop();
        // Emptying the table lets a later load of the same ID start afresh. Waiters of the old
        // load compare serials in loadOnStrand, so they leave the newer entry alone.
        inFlightLoads_.clear();
        reclaimCache("allModelsUnloaded");
        return unloaded;
    });
}

Task<void> MLXRuntimeEngine::configureRetention(std::string modelID, std::string revision, bool keepInMemory) {
    return runOn(strand_, [this, modelID = std::move(modelID), revision = std::move(revision), keepInMemory] {
        const auto warm = warmModels_.find(modelID);
        if (warm == warmModels_.end()) throw EngineError(EngineError::Case::modelNotLoaded);
        if (warm->second.revision != revision) throw EngineError(EngineError::Case::revisionMismatch);
        // The flag lives in the warm record and loadModel does not set it, so a model loaded again
        // starts from the record's default.
        warm->second.keepInMemory = keepInMemory;
    });
}

Task<void> MLXRuntimeEngine::configureProtectedFallback(std::optional<std::string> modelID,
                                                        std::optional<std::string> revision) {
    return runOn(strand_, [this, modelID = std::move(modelID), revision = std::move(revision)]() mutable {
        // The pair is replaced as a whole without checking that the model is warm, so it can be
        // set before the load, and two empty values clear the protection.
        protectedFallbackModelID_ = std::move(modelID);
        protectedFallbackRevision_ = std::move(revision);
    });
}

Task<std::vector<WarmIdentity>> MLXRuntimeEngine::unloadEligibleIdleModels(LocalMemoryPressure pressure) {
    return runOn(strand_, [this, pressure] {
        std::vector<WarmModelRetentionRecord> records;
        records.reserve(warmModels_.size());
        for (const auto& [modelID, warm] : warmModels_) {
            // Protection needs both ID and revision to match: an ID configured without a revision
            // protects nothing. An empty ID compares unequal to any model, but the revision must
            // be tested before it is dereferenced.
            const bool isProtectedFallback = protectedFallbackModelID_ == modelID && protectedFallbackRevision_ &&
                                             *protectedFallbackRevision_ == warm.revision;
            records.push_back({modelID, warm.revision, warm.keepInMemory, isProtectedFallback, warm.generationActive,
                               warm.lastUsedOrdinal});
        }
        std::vector<WarmIdentity> evicted;
        // The policy alone decides, from records that include generationActive; nothing here
        // filters its answer. Since the lambda does not wait, the snapshot still matches the table
        // while entries are erased.
        for (WarmModelRetentionRecord& candidate : WarmModelRetentionPolicy::unloadCandidates(records, pressure)) {
            // Erase by ID first, because the next statement moves the ID out of the candidate.
            warmModels_.erase(candidate.modelID);
            evicted.push_back({std::move(candidate.modelID), std::move(candidate.revision)});
        }
        if (!evicted.empty()) reclaimCache("pressureEviction");
        return evicted;
    });
}

}  // namespace korvel::runtime
