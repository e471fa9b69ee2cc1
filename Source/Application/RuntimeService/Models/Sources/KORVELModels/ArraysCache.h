#pragma once

#include "KORVELModels/KVCache.h"

namespace korvel::models {

// The cache of a recurrent layer: a fixed number of numbered slots, each empty or holding an
// array that the layer replaces as it goes (a convolution history, a recurrent state). Arrays read
// from a slot (through `operator[]`, `state` or a `copy`) or handed to it stay as they were: a
// layer that updates a slot in place asks for `exclusiveSlot`, which copies such an array once
// before anything is written. It holds no keys and values: `update` throws ModelError. Not
// trimmable, since a recurrent state cannot be taken back.
class ArraysCache : public KVCache {
public:
    // `leftPadding` [B] (integers): the padded positions at the start of each batch row, which
    // `makeMask` hides; a null array for none. ModelError unless slots ≥ 1.
    explicit ArraysCache(int slots, mx::Array leftPadding = {});

    int slotCount() const { return static_cast<int>(slots_.size()); }
    // The slot's array, null when empty. ModelError for a slot outside 0 … slotCount − 1.
    const mx::Array& operator[](int slot) const;
    void set(int slot, mx::Array value);

    // The slot's array as a contiguous float32 buffer of `shape` that no array outside this cache
    // shares, for a layer to update in place through `mutable_data()` (a recurrent state of
    // megabytes is then neither copied nor allocated per step). An empty slot starts at zeros; an
    // array that was set, read or copied since the cache made its buffer is first copied (and
    // converted to float32). ModelError when the slot holds another shape.
    mx::Array& exclusiveSlot(int slot, const mx::Shape& shape);

    // Positions taken in so far; `advance` counts n more and takes them off the left padding.
    std::int64_t offset() const override { return offset_; }
    void advance(std::int64_t n);
    const mx::Array& leftPadding() const { return leftPadding_; }

    std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;

    // Every slot in order (null arrays for empty slots), or nothing when all are empty. Setting
    // takes at most slotCount arrays for slots 0, 1, … and empties the rest.
    std::vector<mx::Array> state() const override;
    void setState(std::vector<mx::Array> state) override;
    // {"<slot count>"}, in decimal. Setting accepts only the same count.
    std::vector<std::string> metaState() const override;
    void setMetaState(const std::vector<std::string>& metaState) override;

    // Without left padding no mask array; with it a bool array [B, n], false at the padded
    // positions of each row.
    mx::fast::AttentionMask makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const override;
    std::shared_ptr<KVCache> copy() const override;

protected:
    void copyContentsTo(ArraysCache& other) const;

private:
    void shareAll() const;

    std::vector<mx::Array> slots_;
    // Per slot: whether its array is a buffer this cache made and has not handed out since.
    mutable std::vector<bool> exclusive_;
    mx::Array leftPadding_;
    std::int64_t offset_ = 0;
};

// The two-slot cache of a Mamba layer: slot 0 the convolution history, slot 1 the state-space
// state.
class MambaCache final : public ArraysCache {
public:
    explicit MambaCache(mx::Array leftPadding = {}) : ArraysCache(2, std::move(leftPadding)) {}

    const mx::Array& convolutionState() const { return (*this)[0]; }
    const mx::Array& stateSpaceState() const { return (*this)[1]; }

    std::shared_ptr<KVCache> copy() const override;
};

}  // namespace korvel::models
