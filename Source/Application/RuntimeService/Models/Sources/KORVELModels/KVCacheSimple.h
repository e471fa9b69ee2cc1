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
    // Hands out the rows of position `offset()` in the buffers, grown first where they are full
    // or are a caller's arrays from `setState`.
    std::optional<KVCacheStepRows> beginStep(std::int64_t heads, std::int64_t keyDimensions, std::int64_t valueDimensions,
                                             mx::Dtype dtype) override;
    std::pair<mx::Array, mx::Array> commitStep() override;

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
    // Buffers with room for `positions`, for keys and values of the shapes (B, H and D) and, for a
    // cache that is empty and keeps no storage of its own, the dtypes given.
    void reserve(std::int64_t positions, const mx::Shape& keys, mx::Dtype keyType, const mx::Shape& values, mx::Dtype valueType);

    std::optional<mx::Dtype> storage_;
    mx::Array keys_;
    mx::Array values_;
    std::int64_t offset_ = 0;
    // Positions of the buffers this cache may write into; 0 while the buffers are arrays a
    // caller handed over in `setState` (which it may still read, so they are never written).
    std::int64_t capacity_ = 0;
    // Whether `beginStep` handed out the rows of position offset_ since the contents last changed.
    bool stepBegun_ = false;
    // Where the buffers this cache made for one sequence keep each position's rows: kept when
    // they are made, so that a step's rows are handed out without reading the arrays (which a
    // decode step finds cold in cache). No keys while the buffers are none such.
    struct StepLayout {
        std::byte* keys = nullptr;  // position 0 of head 0
        std::byte* values = nullptr;
        std::int64_t keyHeadBytes = 0, valueHeadBytes = 0;
        std::int64_t keyRowBytes = 0, valueRowBytes = 0;
        std::int64_t heads = 0, keyFeatures = 0, valueFeatures = 0;
        mx::Dtype keyType = mx::Dtype::float32, valueType = mx::Dtype::float32;
    };
    StepLayout layout_;
};

}  // namespace korvel::models
