#pragma once

#include "KORVELModels/KVCache.h"

namespace korvel::models {

// The cache of a sliding-window attention layer of window W: it keeps the last W positions.
// A step of L new positions returns the keys and values of the (up to) W − 1 positions before
// it followed by the L new ones, in position order, which is all that any of the step's queries
// may see; `makeMask` hides from the query at position i every key at or before i − W.
//
// Positions are kept in order in a buffer with room for W − 1 + `KVCacheSimple::step` positions:
// new positions are written in place after the last, and when the room runs out the last W − 1
// are moved to the front (once per `step` single-position steps). Returned arrays are views of
// the buffer and show other elements once the buffer is written again.
class RotatingKVCache final : public KVCache {
public:
    // ModelError unless maxSize ≥ 1. Keys and values are stored in `storage` when given (as in
    // KVCacheSimple), otherwise in the dtype of their first update.
    explicit RotatingKVCache(std::int64_t maxSize, std::optional<mx::Dtype> storage = std::nullopt);

    std::int64_t offset() const override { return offset_; }
    std::optional<std::int64_t> maxSize() const override { return maxSize_; }
    std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;
    void prefetchUpdate(std::int64_t count) const override;

    // [keys, values] of the held positions (at most W), or nothing. Setting two arrays keeps
    // their last W positions and sets the offset to their length; the meta state
    // {"<W>", "<offset>"} then restores the offset of a longer sequence.
    std::vector<mx::Array> state() const override;
    void setState(std::vector<mx::Array> state) override;
    std::vector<std::string> metaState() const override;
    void setMetaState(const std::vector<std::string>& metaState) override;

    // Trimmable while it has dropped nothing (the offset equals the held count).
    bool isTrimmable() const override { return offset_ == end_ - start_; }
    std::int64_t trim(std::int64_t n) override;

    mx::fast::AttentionMask makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const override;
    std::shared_ptr<KVCache> copy() const override;

    // Positions the cache holds now.
    std::int64_t heldCount() const { return end_ - start_; }
    std::optional<mx::Dtype> storage() const { return storage_; }

private:
    // Makes room for `count` new positions after the held ones that the step returns.
    void makeRoom(std::int64_t before, std::int64_t count, const mx::Array& keys, const mx::Array& values);

    std::int64_t maxSize_;
    std::optional<mx::Dtype> storage_;
    mx::Array keys_;
    mx::Array values_;
    std::int64_t offset_ = 0;
    // Buffer rows [start_, end_) hold the last end_ − start_ positions, in order.
    std::int64_t start_ = 0;
    std::int64_t end_ = 0;
    // Rows the cache may write into; 0 while the buffers are a caller's arrays from `setState`.
    std::int64_t capacity_ = 0;
};

}  // namespace korvel::models
