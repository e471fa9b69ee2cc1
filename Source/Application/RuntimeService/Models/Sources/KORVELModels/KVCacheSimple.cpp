/*
 * Keeps keys and values in two buffers with spare room, where `offset_` marks the end of the
 * contents and `capacity_` the end of the writable part. New positions arrive either through
 * `update` or through `beginStep` followed by `commitStep`, and both call `reserve` when the room
 * runs out. `reserve` also records the row addresses that the split step works from. Whatever
 * changes the contents clears `stepBegun_`, so a commit always belongs to the rows last handed
 * out.
 */
#include "KORVELModels/KVCacheSimple.h"

#include <algorithm>

#include "KORVELArray/Movement.h"
#include "KORVELModels/CacheArrays.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

std::pair<mx::Array, mx::Array> KVCacheSimple::update(const mx::Array& keys, const mx::Array& values) {
    // Checked before anything changes, so arrays that do not fit leave the cache and a begun step
    // as they were.
    detail::checkKeysAndValues(keys, values, keys_, values_, "simple key/value cache");
    const std::int64_t end = offset_ + keys.shape(2);
    // This update takes the position a begun step was given, so that step can no longer be
    // committed.
    stepBegun_ = false;
    if (!keys_.valid() || end > capacity_) reserve(end, keys.shape(), keys.dtype(), values.shape(), values.dtype());
    detail::writePositions(keys_, keys, offset_);
    detail::writePositions(values_, values, offset_);
    offset_ = end;
    return {detail::positions(keys_, 0, end), detail::positions(values_, 0, end)};
}

std::optional<KVCacheStepRows> KVCacheSimple::beginStep(std::int64_t heads, std::int64_t keyDimensions, std::int64_t valueDimensions,
                                                        mx::Dtype dtype) {
    stepBegun_ = false;
    if (heads < 1 || keyDimensions < 1 || valueDimensions < 1) return std::nullopt;
    const mx::Shape keyShape{1, heads, 1, keyDimensions}, valueShape{1, heads, 1, valueDimensions};
    if (layout_.keys != nullptr) {
        // The dtype is not compared: the rows are handed out in the buffers' own types, and the
        // caller has to write those.
        if (layout_.heads != heads || layout_.keyFeatures != keyDimensions || layout_.valueFeatures != valueDimensions) return std::nullopt;
    } else if (keys_.valid()) {
        const auto continues = [](const mx::Array& held, const mx::Shape& shape) {
            return held.shape(0) == shape[0] && held.shape(1) == shape[1] && held.shape(3) == shape[3];
        };
        if (!continues(keys_, keyShape) || !continues(values_, valueShape)) return std::nullopt;
    }
    if (!keys_.valid() || offset_ + 1 > capacity_) reserve(offset_ + 1, keyShape, dtype, valueShape, dtype);
    // Buffers without a recorded layout end here, such as those of a copy. After a copy of 10
    // positions is trimmed to 9 there is room for one more, but no addresses to hand out.
    if (layout_.keys == nullptr) return std::nullopt;
    stepBegun_ = true;
    // Only the row of head 0 is addressed here. At offset 10, with 64 features of 2 bytes, it
    // starts 10 · 128 = 1280 bytes into the buffer.
    return KVCacheStepRows{layout_.keys + offset_ * layout_.keyRowBytes, layout_.values + offset_ * layout_.valueRowBytes, layout_.keyHeadBytes,
                           layout_.valueHeadBytes, layout_.keyType, layout_.valueType};
}

std::pair<mx::Array, mx::Array> KVCacheSimple::commitStep() {
    if (!stepBegun_) throw ModelError("A simple key/value cache has no step begun to commit.");
    stepBegun_ = false;
    offset_ += 1;
    // The views `positions` makes, from the kept layout rather than the arrays' own shapes.
    const auto leading = [&](const mx::Array& buffer, std::int64_t features) {
        // Strides count elements and follow the capacity, not the offset, because each head's
        // block includes its unused rows. With 8 heads, capacity 256 and 64 features they are
        // 131072, 16384, 64 and 1.
        return mx::Array::view(buffer, {1, layout_.heads, offset_, features}, {layout_.heads * capacity_ * features, capacity_ * features, features, 1},
                               0);
    };
    return {leading(keys_, layout_.keyFeatures), leading(values_, layout_.valueFeatures)};
}

void KVCacheSimple::prefetchUpdate(std::int64_t count) const {
    // Past the capacity, `update` would move to new buffers, so fetching rows of the present ones
    // would be wasted.
    if (!keys_.valid() || offset_ + count > capacity_) return;
    detail::prefetchPositions(keys_, offset_, count);
    detail::prefetchPositions(values_, offset_, count);
}

void KVCacheSimple::reserve(std::int64_t positions, const mx::Shape& keys, mx::Dtype keyType, const mx::Shape& values, mx::Dtype valueType) {
    // Rounds up to whole blocks: 256 positions give 256, 257 give 512.
    const std::int64_t capacity = (positions + step - 1) / step * step;
    // The cache's fixed storage wins, then the dtype already held, and only an empty cache takes
    // the dtype of the incoming arrays.
    keyType = storage_.value_or(keys_.valid() ? keys_.dtype() : keyType);
    valueType = storage_.value_or(values_.valid() ? values_.dtype() : valueType);
    // Both buffers are made before either is replaced, so a refused allocation changes nothing.
    mx::Array grownKeys = detail::grownBuffer(keys, keyType, capacity, keys_, offset_);
    mx::Array grownValues = detail::grownBuffer(values, valueType, capacity, values_, offset_);
    keys_ = std::move(grownKeys);
    values_ = std::move(grownValues);
    capacity_ = capacity;
    // The old addresses point into the buffers just replaced. The layout stays empty unless both
    // new buffers give out their rows, so keys and values are never addressed one without the
    // other.
    layout_ = {};
    const std::optional<detail::PositionRows> keyRows = detail::writablePosition(keys_, 0);
    const std::optional<detail::PositionRows> valueRows = detail::writablePosition(values_, 0);
    if (keyRows && valueRows) {
        layout_ = {keyRows->first, valueRows->first, keyRows->headBytes, valueRows->headBytes,
                   static_cast<std::int64_t>(keys_.itemsize()) * keys_.shape(3), static_cast<std::int64_t>(values_.itemsize()) * values_.shape(3),
                   keys_.shape(1), keys_.shape(3), values_.shape(3), keys_.dtype(), values_.dtype()};
    }
}

std::vector<mx::Array> KVCacheSimple::state() const {
    if (offset_ == 0) return {};
    return {detail::positions(keys_, 0, offset_), detail::positions(values_, 0, offset_)};
}

void KVCacheSimple::setState(std::vector<mx::Array> state) {
    stepBegun_ = false;
    layout_ = {};
    if (state.empty()) {
        keys_ = {};
        values_ = {};
        offset_ = 0;
        capacity_ = 0;
        return;
    }
    if (state.size() != 2) throw ModelError("A simple key/value cache's state is two arrays, keys and values.");
    // Compared with empty arrays, not with the present contents, since a new state may have other
    // dimensions than the one it replaces.
    detail::checkKeysAndValues(state[0], state[1], {}, {}, "simple key/value cache");
    offset_ = state[0].shape(2);
    keys_ = std::move(state[0]);
    values_ = std::move(state[1]);
    // With no writable room, the next new position exceeds the capacity and goes through `reserve`
    // into buffers of the cache's own.
    capacity_ = 0;
}

std::int64_t KVCacheSimple::trim(std::int64_t n) {
    // A negative n takes nothing, and 10 asked of 4 held takes 4. Only the offset moves; the
    // buffers and their capacity stay for later updates.
    const std::int64_t taken = std::clamp<std::int64_t>(n, 0, offset_);
    stepBegun_ = false;
    offset_ -= taken;
    return taken;
}

mx::fast::AttentionMask KVCacheSimple::makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const {
    return causalAttentionMask(n, offset_, windowSize);
}

std::shared_ptr<KVCache> KVCacheSimple::copy() const {
    auto copied = std::make_shared<KVCacheSimple>(storage_);
    if (offset_ > 0) {
        // Fresh buffers that only the copy holds, so it may write into them.
        copied->keys_ = mx::copy(detail::positions(keys_, 0, offset_));
        copied->values_ = mx::copy(detail::positions(values_, 0, offset_));
        copied->offset_ = offset_;
        // The copy is exactly full, so its next new position makes it grow unless it is trimmed
        // first.
        copied->capacity_ = offset_;
    }
    return copied;
}

}  // namespace korvel::models
