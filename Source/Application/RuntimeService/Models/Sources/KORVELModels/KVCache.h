#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELArray/Fast.h"

namespace korvel::models {

// Where the key and value rows of one new position of one sequence go, for a caller that writes
// them itself: head h's key row (its features in `keyType`, contiguous) starts at
// keys + h · keyHeadBytes, and its value row at values + h · valueHeadBytes.
struct KVCacheStepRows {
    std::byte* keys = nullptr;
    std::byte* values = nullptr;
    std::int64_t keyHeadBytes = 0;
    std::int64_t valueHeadBytes = 0;
    mx::Dtype keyType = mx::Dtype::float32;
    mx::Dtype valueType = mx::Dtype::float32;
};

// The per-layer state a network keeps between the steps of one generation: keys and values of
// attention layers, or the slotted arrays of recurrent layers. One network layer owns one cache
// per request and calls it from the thread that runs the forward pass; nothing here is locked, so
// one cache is used by one thread at a time. Caches are shared by pointer: batching code compares
// them by identity and a wrapper cache may hold another.
class KVCache {
public:
    virtual ~KVCache() = default;
    KVCache(const KVCache&) = delete;
    KVCache& operator=(const KVCache&) = delete;

    // Positions the cache has taken in so far (for a sliding window: all of them, not only those
    // it still holds).
    virtual std::int64_t offset() const = 0;
    // The offset rotary positions of the next update start from; the offset unless a cache
    // counts positions otherwise.
    virtual std::int64_t ropeOffset() const { return offset(); }
    // The most positions it holds at once; none for a cache that only grows.
    virtual std::optional<std::int64_t> maxSize() const { return std::nullopt; }

    // Takes the keys and values [B, H, L, D] of L new positions and returns the keys and values
    // attention reads for them (the new positions last). Throws ModelError on arrays that do not
    // fit what the cache holds.
    virtual std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) = 0;

    // Asks the memory system for the rows an `update` of `count` positions will write, so that a
    // caller about to compute them finds those rows in cache when it writes them (a decode step
    // writes a few rows that nothing has touched for a long while). Changes nothing; a cache that
    // does not know where they go does nothing.
    virtual void prefetchUpdate(std::int64_t count) const { static_cast<void>(count); }

    // The step of `update` split in two, for a caller that writes one new position of one sequence
    // itself, row by row as it computes them (on other threads, while the rows are in their
    // caches): `beginStep` makes room for keys [1, heads, 1, keyDimensions] and values
    // [1, heads, 1, valueDimensions] computed in `dtype`, as `update` would (growing, on the
    // calling thread), and answers where their rows go, in the dtypes `update` would store them
    // in; `commitStep`, once every row is written, takes the position in and returns what
    // `update` would. Until then the contents, the offset and the views handed out are as they
    // were, so a step abandoned (a product that threw) leaves the cache as it was. None where
    // this cache hands out no rows or those arrays would not continue what it holds: the caller
    // then uses `update`, which reports the mismatch.
    virtual std::optional<KVCacheStepRows> beginStep(std::int64_t heads, std::int64_t keyDimensions, std::int64_t valueDimensions,
                                                     mx::Dtype dtype);
    // ModelError unless `beginStep` handed out rows since the last update.
    virtual std::pair<mx::Array, mx::Array> commitStep();

    // The arrays that describe the contents (empty when the cache holds nothing), and the texts
    // that describe how to read them. Setting them replaces the contents; ModelError when the
    // form does not fit this kind of cache.
    virtual std::vector<mx::Array> state() const = 0;
    virtual void setState(std::vector<mx::Array> state) = 0;
    virtual std::vector<std::string> metaState() const { return {}; }
    virtual void setMetaState(const std::vector<std::string>& metaState);

    // Whether `trim` can take positions back off the end, and doing so: returns how many it took
    // (at most n, at most what it holds).
    virtual bool isTrimmable() const { return false; }
    virtual std::int64_t trim(std::int64_t n);

    // The attention mask for n new positions about to be added by `update`, whose keys are the
    // ones `update` will return. `windowSize` limits each query to the last windowSize positions
    // up to its own. No mask array when nothing is hidden (one new position that sees every key);
    // the causal flag when the plain causal rule is the whole story.
    virtual mx::fast::AttentionMask makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const = 0;

    // An independent cache with the same contents: later updates of either leave the other alone.
    virtual std::shared_ptr<KVCache> copy() const = 0;

    // Hooks around a batched step: `prepare` before it with each row's length (as a list or an
    // int32 array [B]), `finalize` after it. Caches without per-row bookkeeping do nothing.
    virtual void prepare(const std::vector<std::int64_t>& lengths) { static_cast<void>(lengths); }
    virtual void prepare(const mx::Array& lengths) { static_cast<void>(lengths); }
    virtual void finalize() {}

    // Every array the cache holds, for evaluating it as a whole; by default its state.
    virtual std::vector<mx::Array> innerState() const { return state(); }

protected:
    KVCache() = default;
};

using KVCacheList = std::vector<std::shared_ptr<KVCache>>;

// The dtype key/value caches store for a network whose checkpoint holds `checkpointDtype`: that
// dtype when it is bfloat16 or float16, otherwise none (caches keep the keys' own dtype).
std::optional<mx::Dtype> sixteenBitCacheStorage(mx::Dtype checkpointDtype);

// The mask for n queries at positions keysBefore … keysBefore + n − 1 over keys at positions
// 0 … keysBefore + n − 1 (the queries' own keys last), each query seeing the keys at or before
// its position and, with `windowSize`, fewer than windowSize positions behind it. Returns no
// array when every query sees every key, the causal flag when the window hides nothing more,
// and otherwise a bool array [n, keysBefore + n] (true = attend).
mx::fast::AttentionMask causalAttentionMask(std::int64_t n, std::int64_t keysBefore,
                                            std::optional<std::int64_t> windowSize = std::nullopt);

// The mask for n new positions of a layer with `cache` (or without one: a fresh sequence).
mx::fast::AttentionMask makeAttentionMask(std::int64_t n, const KVCache* cache,
                                          std::optional<std::int64_t> windowSize = std::nullopt);

}  // namespace korvel::models
