/*
 * Gives the defaults for caches that do not support trimming, meta state or split steps, and
 * builds the attention masks. `makeAttentionMask` lets a cache decide on its own mask and
 * otherwise treats the sequence as starting at position 0.
 */
#include "KORVELModels/KVCache.h"

#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Movement.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

void KVCache::setMetaState(const std::vector<std::string>& metaState) {
    if (!metaState.empty()) throw ModelError("This cache keeps no meta state.");
}

std::int64_t KVCache::trim(std::int64_t) { return 0; }

// None sends the caller to `update`, so a cache that keeps this default is never asked to commit.
std::optional<KVCacheStepRows> KVCache::beginStep(std::int64_t, std::int64_t, std::int64_t, mx::Dtype) { return std::nullopt; }

std::pair<mx::Array, mx::Array> KVCache::commitStep() { throw ModelError("This cache hands out no rows to commit."); }

mx::fast::AttentionMask causalAttentionMask(std::int64_t n, std::int64_t keysBefore, std::optional<std::int64_t> windowSize) {
    if (n < 0 || keysBefore < 0) throw ModelError("An attention mask needs a non-negative query count and offset.");
    if (windowSize && *windowSize < 1) throw ModelError("An attention window must hold at least one position.");
    const std::int64_t keyCount = keysBefore + n;
    // The last query is the furthest from key 0; if its window reaches key 0, no window hides anything.
    if (!windowSize || keyCount <= *windowSize) {
        mx::fast::AttentionMask mask;
        // A single query is the newest position and may see every key, so it needs not even the
        // causal flag.
        mask.causal = n > 1;
        return mask;
    }
    const mx::Array queryPositions = mx::reshape(mx::arange(keysBefore, keyCount, 1, mx::int32), {n, 1});
    const mx::Array keyPositions = mx::reshape(mx::arange(0, keyCount, 1, mx::int32), {1, keyCount});
    // A column of queries against a row of keys broadcasts to [n, keyCount]. With n = 2,
    // keysBefore = 3 and a window of 2, query 3 sees keys 2 and 3, and query 4 sees keys 3 and 4.
    const mx::Array seen = mx::logical_and(mx::less_equal(keyPositions, queryPositions),
                                           mx::greater(keyPositions, mx::subtract(queryPositions, *windowSize)));
    return {false, seen};
}

std::optional<mx::Dtype> sixteenBitCacheStorage(mx::Dtype checkpointDtype) {
    if (checkpointDtype == mx::Dtype::bfloat16 || checkpointDtype == mx::Dtype::float16) return checkpointDtype;
    return std::nullopt;
}

mx::fast::AttentionMask makeAttentionMask(std::int64_t n, const KVCache* cache, std::optional<std::int64_t> windowSize) {
    if (cache != nullptr) return cache->makeMask(n, windowSize);
    return causalAttentionMask(n, 0, windowSize);
}

}  // namespace korvel::models
