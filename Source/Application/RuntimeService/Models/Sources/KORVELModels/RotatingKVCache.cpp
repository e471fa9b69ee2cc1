/*
 * Holds a sliding window as the row range [start_, end_) of two parallel buffers, while offset_
 * counts positions over the whole sequence. An update appends at end_, first calling makeRoom when
 * the rows would pass capacity_, then advances start_ so that at most W positions stay held.
 * Restoring takes setState before setMetaState, because the former resets the offset to the length
 * of its arrays.
 */
#include "KORVELModels/RotatingKVCache.h"

#include <algorithm>
#include <charconv>

#include "KORVELArray/Movement.h"
#include "KORVELModels/CacheArrays.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

namespace {

constexpr const char* cacheName = "rotating key/value cache";

// The whole text must be digits of a value that fits: from_chars stops at the first character it
// cannot use, so "12a" fails on the end check and an empty text on the error code.
std::int64_t parseCount(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        throw ModelError("A rotating key/value cache's meta state holds \"" + text + "\" where it needs a count.");
    }
    return value;
}

}  // namespace

RotatingKVCache::RotatingKVCache(std::int64_t maxSize, std::optional<mx::Dtype> storage) : maxSize_(maxSize), storage_(storage) {
    if (maxSize < 1) throw ModelError("A rotating key/value cache must hold at least one position.");
}

std::pair<mx::Array, mx::Array> RotatingKVCache::update(const mx::Array& keys, const mx::Array& values) {
    detail::checkKeysAndValues(keys, values, keys_, values_, cacheName);
    const std::int64_t count = keys.shape(2);
    // With W = 4, four positions held and two new ones, `before` is 3: the step returns 5
    // positions, and afterwards the last 4 are held.
    const std::int64_t before = std::min(end_ - start_, maxSize_ - 1);
    if (!keys_.valid() || end_ + count > capacity_) makeRoom(before, count, keys, values);
    detail::writePositions(keys_, keys, end_);
    detail::writePositions(values_, values, end_);
    // Computed only now, since makeRoom may have changed end_.
    const std::int64_t first = end_ - before;
    end_ += count;
    offset_ += count;
    start_ = std::max(start_, end_ - maxSize_);
    return {detail::positions(keys_, first, end_), detail::positions(values_, first, end_)};
}

void RotatingKVCache::prefetchUpdate(std::int64_t count) const {
    // Only while the rows go after the held ones; a step that moves them first writes elsewhere.
    if (!keys_.valid() || end_ + count > capacity_) return;
    detail::prefetchPositions(keys_, end_, count);
    detail::prefetchPositions(values_, end_, count);
}

// Leaves the `before` kept positions at rows [0, before) and the range set to match, so the caller
// can append at end_. The offset is untouched, as moving rows does not change how many positions
// were seen.
void RotatingKVCache::makeRoom(std::int64_t before, std::int64_t count, const mx::Array& keys, const mx::Array& values) {
    const std::int64_t needed = before + count;
    if (keys_.valid() && capacity_ > 0 && needed <= capacity_) {
        // Move the positions the step still needs to the front of the buffer.
        detail::writePositions(keys_, detail::positions(keys_, end_ - before, end_), 0);
        detail::writePositions(values_, detail::positions(values_, end_ - before, end_), 0);
    } else {
        const std::int64_t step = KVCacheSimple::step;
        // Rounded up to a whole number of steps. If the step were 256, W = 1000 and one new
        // position would give 1255, rounded up to 1280 rows.
        const std::int64_t capacity = (std::max(needed, maxSize_ - 1 + step) + step - 1) / step * step;
        // Without a set storage dtype, a regrown buffer keeps the dtype of the old one, so later
        // updates in another dtype do not change it.
        const mx::Dtype keyType = storage_.value_or(keys_.valid() ? keys_.dtype() : keys.dtype());
        const mx::Dtype valueType = storage_.value_or(values_.valid() ? values_.dtype() : values.dtype());
        const mx::Array keptKeys = keys_.valid() ? detail::positions(keys_, end_ - before, end_) : mx::Array();
        const mx::Array keptValues = values_.valid() ? detail::positions(values_, end_ - before, end_) : mx::Array();
        // Both buffers are built before either member is replaced, so a failure while growing
        // leaves the cache as it was.
        mx::Array grownKeys = detail::grownBuffer(keys, keyType, capacity, keptKeys, before);
        mx::Array grownValues = detail::grownBuffer(values, valueType, capacity, keptValues, before);
        keys_ = std::move(grownKeys);
        values_ = std::move(grownValues);
        capacity_ = capacity;
    }
    start_ = 0;
    end_ = before;
}

std::vector<mx::Array> RotatingKVCache::state() const {
    // Also the case after everything was trimmed, when the buffers still exist but hold no
    // position.
    if (end_ == start_) return {};
    return {detail::positions(keys_, start_, end_), detail::positions(values_, start_, end_)};
}

void RotatingKVCache::setState(std::vector<mx::Array> state) {
    if (state.empty()) {
        keys_ = {};
        values_ = {};
        offset_ = start_ = end_ = capacity_ = 0;
        return;
    }
    if (state.size() != 2) throw ModelError("A rotating key/value cache's state is two arrays, keys and values.");
    detail::checkKeysAndValues(state[0], state[1], {}, {}, cacheName);
    const std::int64_t length = state[0].shape(2);
    keys_ = std::move(state[0]);
    values_ = std::move(state[1]);
    offset_ = end_ = length;
    // Six positions given to a cache of W = 4 leave rows 2 to 5 held and the offset at 6, so the
    // cache is not trimmable.
    start_ = std::max<std::int64_t>(0, length - maxSize_);
    // Zero sends the next update to makeRoom's growing branch, which copies the kept rows into a
    // buffer of the cache's own instead of writing into the arrays given here.
    capacity_ = 0;
}

std::vector<std::string> RotatingKVCache::metaState() const {
    return {std::to_string(maxSize_), std::to_string(offset_)};
}

void RotatingKVCache::setMetaState(const std::vector<std::string>& metaState) {
    if (metaState.size() != 2) throw ModelError("A rotating key/value cache's meta state is its size and its offset.");
    const std::int64_t size = parseCount(metaState[0]);
    const std::int64_t offset = parseCount(metaState[1]);
    if (size != maxSize_) {
        throw ModelError("A rotating key/value cache of " + std::to_string(maxSize_) + " positions cannot take the meta state of one of " +
                         metaState[0] + ".");
    }
    // The offset counts dropped positions too, so it may exceed the held count but not fall below
    // it.
    if (offset < end_ - start_) throw ModelError("A rotating key/value cache's offset cannot be less than the positions it holds.");
    offset_ = offset;
}

std::int64_t RotatingKVCache::trim(std::int64_t n) {
    // Once positions have been dropped, going back would leave a window with its oldest entries
    // missing, so nothing is taken.
    if (!isTrimmable()) return 0;
    const std::int64_t taken = std::clamp<std::int64_t>(n, 0, end_ - start_);
    // The trimmed rows stay in the buffer until the next update writes over them.
    end_ -= taken;
    offset_ -= taken;
    return taken;
}

mx::fast::AttentionMask RotatingKVCache::makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const {
    const std::int64_t window = windowSize ? std::min(*windowSize, maxSize_) : maxSize_;
    // Uses the same W − 1 limit as update, so the mask covers as many keys as that step will
    // return; it must therefore be made before the step's update changes the held count.
    return causalAttentionMask(n, std::min(end_ - start_, maxSize_ - 1), window);
}

std::shared_ptr<KVCache> RotatingKVCache::copy() const {
    auto copied = std::make_shared<RotatingKVCache>(maxSize_, storage_);
    copied->offset_ = offset_;
    if (end_ > start_) {
        // Only the held rows are duplicated, and they start at row 0 of the new buffers, so start_
        // keeps its default.
        copied->keys_ = mx::copy(detail::positions(keys_, start_, end_));
        copied->values_ = mx::copy(detail::positions(values_, start_, end_));
        copied->end_ = end_ - start_;
        // The duplicated arrays have no spare rows, so the copy's next update has to make room
        // first.
        copied->capacity_ = copied->end_;
    }
    return copied;
}

}  // namespace korvel::models
