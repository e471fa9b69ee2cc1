#pragma once

// The per-layer, per-request cache of a sparse-attention layer: the layer's keys and values in
// the model library's simple cache, plus the indexer's per-token keys and their positions. One
// forward pass at a time uses it; nothing is locked. A call that breaks its contract throws
// mx::ArrayError and leaves the cache as it was.
//
// Like the simple cache, the indexer history grows in buffers of its own (by half again when
// full), new entries written in place; its views stay correct until the entries they show are
// written again (after `trim`). Arrays handed to `setState` are never written into.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KORVELModels/KVCacheSimple.h"

namespace korvel::brightarc {

class Qwen4ExpQSAKVCache final : public models::KVCache {
public:
    // All three above zero (mx::ArrayError otherwise). The runtime uses block size 4 and the
    // configuration's indexer budget and compression ratio.
    Qwen4ExpQSAKVCache(std::int64_t blockSize, std::int64_t budget, std::int64_t compressRatio);

    // Appends the indexer keys ([B, tokens, width], or [B, 1, tokens, width]) and positions
    // ([B, tokens] or [sections, B, tokens]) of new tokens behind the stored ones.
    void updateIndexer(const mx::Array& keys, const mx::Array& positions);

    bool hasIndexerState() const { return indexerKeys_.valid(); }
    std::int64_t indexerTokenCount() const { return indexerCount_; }
    std::optional<mx::Array> indexerKeysView() const;
    std::optional<mx::Array> indexerPositionsView() const;
    std::int64_t blockSize() const { return blockSize_; }
    std::int64_t budget() const { return budget_; }
    std::int64_t compressRatio() const { return compressRatio_; }

    // The cache interface, in the order the network reads it.
    std::int64_t offset() const override { return offset_; }
    // The rotary offset: the number of positions taken in.
    std::int64_t ropeOffset() const override { return offset_; }
    std::optional<std::int64_t> maxSize() const override { return std::nullopt; }
    // All keys and values so far (views of the main cache's buffers).
    std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;
    // The main cache's keys and values (none when empty), then the indexer keys and positions
    // when present. Setting takes 2 arrays (the indexer is cleared) or 4.
    std::vector<mx::Array> state() const override;
    void setState(std::vector<mx::Array> state) override;
    // Kept, neither read nor checked; [""] for a new cache and a copy.
    std::vector<std::string> metaState() const override { return metaState_; }
    void setMetaState(const std::vector<std::string>& metaState) override { metaState_ = metaState; }
    bool isTrimmable() const override { return true; }
    // Takes up to n tokens off the end; the indexer loses as many entries, never more than it has.
    std::int64_t trim(std::int64_t n) override;
    mx::fast::AttentionMask makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const override;
    // An independent cache with the same block size, budget, ratio and contents; its metaState
    // starts as [""].
    std::shared_ptr<models::KVCache> copy() const override;
    // Batch preparation hooks of the cache interface; this cache needs neither.
    void prepare(const std::vector<std::int64_t>& lengths) override { static_cast<void>(lengths); }
    void prepare(const mx::Array& lengths) override { static_cast<void>(lengths); }
    void finalize() override {}
    // Every array the cache holds: the main cache's inner arrays, then the indexer's.
    std::vector<mx::Array> innerState() const override;

    // The indexer's pooled, normalised and turned keys of complete blocks, kept so that a step
    // computes only the blocks completed since the last one: `keys` [B, capacity, width] in the
    // indexer keys' dtype, a buffer of the cache's own that the indexer writes in place, its first
    // `count` blocks computed from the tokens stored now with the norm weight `source` (held, so
    // no other weight can take its place), at `compressRatio`. `trim` drops the blocks it cuts into, `setState` all of them; copies and
    // the state leave them out (they are derived).
    struct IndexerBlockKeys {
        mx::Array keys;
        std::int64_t count = 0;
        mx::Array source;
        std::int64_t compressRatio = 0;
    };
    IndexerBlockKeys& indexerBlockKeys() { return blockKeys_; }

private:
    std::int64_t offset_ = 0;
    std::vector<std::string> metaState_{""};
    std::int64_t blockSize_;
    std::int64_t budget_;
    std::int64_t compressRatio_;
    models::KVCacheSimple mainCache_;
    // The indexer history: buffers holding `indexerCount_` entries along the token axis (1 for the
    // keys, the last for the positions) in `indexerCapacity_` (0: arrays given to setState).
    mx::Array indexerKeys_;
    mx::Array indexerPositions_;
    std::int64_t indexerCount_ = 0;
    std::int64_t indexerCapacity_ = 0;
    IndexerBlockKeys blockKeys_;
};

}  // namespace korvel::brightarc
