#include "KORVELModels/KVCacheSimple.h"

#include <algorithm>

#include "KORVELArray/Movement.h"
#include "KORVELModels/CacheArrays.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

std::pair<mx::Array, mx::Array> KVCacheSimple::update(const mx::Array& keys, const mx::Array& values) {
    detail::checkKeysAndValues(keys, values, keys_, values_, "simple key/value cache");
    const std::int64_t end = offset_ + keys.shape(2);
    if (!keys_.valid() || end > capacity_) reserve(end, keys, values);
    detail::writePositions(keys_, keys, offset_);
    detail::writePositions(values_, values, offset_);
    offset_ = end;
    return {detail::positions(keys_, 0, end), detail::positions(values_, 0, end)};
}

void KVCacheSimple::prefetchUpdate(std::int64_t count) const {
    if (!keys_.valid() || offset_ + count > capacity_) return;
    detail::prefetchPositions(keys_, offset_, count);
    detail::prefetchPositions(values_, offset_, count);
}

void KVCacheSimple::reserve(std::int64_t positions, const mx::Array& keys, const mx::Array& values) {
    const std::int64_t capacity = (positions + step - 1) / step * step;
    const mx::Dtype keyType = storage_.value_or(keys_.valid() ? keys_.dtype() : keys.dtype());
    const mx::Dtype valueType = storage_.value_or(values_.valid() ? values_.dtype() : values.dtype());
    // Both buffers are made before either is replaced, so a refused allocation changes nothing.
    mx::Array grownKeys = detail::grownBuffer(keys, keyType, capacity, keys_, offset_);
    mx::Array grownValues = detail::grownBuffer(values, valueType, capacity, values_, offset_);
    keys_ = std::move(grownKeys);
    values_ = std::move(grownValues);
    capacity_ = capacity;
}

std::vector<mx::Array> KVCacheSimple::state() const {
    if (offset_ == 0) return {};
    return {detail::positions(keys_, 0, offset_), detail::positions(values_, 0, offset_)};
}

void KVCacheSimple::setState(std::vector<mx::Array> state) {
    if (state.empty()) {
        keys_ = {};
        values_ = {};
        offset_ = 0;
        capacity_ = 0;
        return;
    }
    if (state.size() != 2) throw ModelError("A simple key/value cache's state is two arrays, keys and values.");
    detail::checkKeysAndValues(state[0], state[1], {}, {}, "simple key/value cache");
    offset_ = state[0].shape(2);
    keys_ = std::move(state[0]);
    values_ = std::move(state[1]);
    capacity_ = 0;
}

std::int64_t KVCacheSimple::trim(std::int64_t n) {
    const std::int64_t taken = std::clamp<std::int64_t>(n, 0, offset_);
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
        copied->capacity_ = offset_;
    }
    return copied;
}

}  // namespace korvel::models
