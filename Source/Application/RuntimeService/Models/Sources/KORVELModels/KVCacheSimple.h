#pragma once

#include "KORVELModels/KVCache.h"

namespace korvel::models {

// The growing cache of a full-attention layer. Keys and values [B, H, T, D] (values may have
// their own D) are stored in `storage` when one is given (a 16-bit network keeps them in its
// checkpoint's bfloat16 or float16: half the bytes a decode step reads, and attention widens
// them in registers), otherwise in the dtype of their first update, in buffers that grow in blocks of
// `step` positions. New positions are written into the buffers in place, so a step costs only
// its own positions, and `update` and `state` return views of the buffers that attention reads
// without a copy.
//
// The views stay valid as values of what they showed until positions they cover are written
// again: after `trim`, the next update overwrites the trimmed positions, and views taken before
// show the new elements. Views never see later growth.
class KVCacheSimple final : public KVCache {
public:
    static constexpr std::int64_t step = 256;

    explicit KVCacheSimple(std::optional<mx::Dtype> storage = std::nullopt) : storage_(storage) {}

    std::int64_t offset() const override { return offset_; }
    std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;
    void prefetchUpdate(std::int64_t count) const override;

    // [keys, values] up to the offset, or nothing when empty. Setting takes two arrays [B, H, T, D]
    // (or none, which empties the cache): the contents become them and the offset T.
    std::vector<mx::Array> state() const override;
    void setState(std::vector<mx::Array> state) override;

    bool isTrimmable() const override { return true; }
    std::int64_t trim(std::int64_t n) override;

    mx::fast::AttentionMask makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const override;
    std::shared_ptr<KVCache> copy() const override;

    // Positions the buffers have room for (a multiple of `step` once the cache has grown).
    std::int64_t capacity() const { return capacity_; }
    std::optional<mx::Dtype> storage() const { return storage_; }

private:
    void reserve(std::int64_t positions, const mx::Array& keys, const mx::Array& values);

    std::optional<mx::Dtype> storage_;
    mx::Array keys_;
    mx::Array values_;
    std::int64_t offset_ = 0;
    // Positions of the buffers this cache may write into; 0 while the buffers are arrays a
    // caller handed over in `setState` (which it may still read, so they are never written).
    std::int64_t capacity_ = 0;
};

}  // namespace korvel::models
