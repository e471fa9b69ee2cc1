/*
 * Keeps an indexer history of keys and positions beside a simple key/value cache. The first
 * `updateIndexer` stores its arrays as given with a capacity of 0; a later one moves them into
 * buffers with spare room and writes new entries in place behind `indexerCount_`. Readers go
 * through the two views, which cut the buffers to that count, and `trim` shortens the history by
 * lowering it. `offset_` mirrors the main cache and is read back after each change to it. Block
 * keys are derived from the stored tokens, so dropping or replacing tokens cuts or clears them
 * too.
 */
#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"

#include <algorithm>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Keys as [B, tokens, width]: rank 3 as they are, rank 4 with a second axis of 1 removed.
Array indexerKeysOf(const Array& keys) {
    if (keys.ndim() == 3) return keys;
    // Removing the axis of 1 puts the tokens on axis 1 and the width on axis 2, which the layout
    // check, the growth and the writes all rely on.
    if (keys.ndim() == 4 && keys.shape(1) == 1) return squeeze(keys, {1});
    qwen4ExpPreconditionFailure("Indexer keys are [B, tokens, width] or [B, 1, tokens, width], not " + shapeText(keys.shape()) + ".");
}

// Compares rank and token count only; the leading axes of the positions are held against the
// stored ones in `updateIndexer`.
void requireMatchingPositions(const Array& keys, const Array& positions) {
    if ((positions.ndim() != 2 && positions.ndim() != 3) || positions.shape(-1) != keys.shape(1)) {
        qwen4ExpPreconditionFailure("Indexer positions are [B, tokens] or [sections, B, tokens] with the keys' " + std::to_string(keys.shape(1)) +
                                    " tokens, not " + shapeText(positions.shape()) + ".");
    }
}

// Entries [from, to) along `axis`.
Array tokens(const Array& a, int axis, std::int64_t from, std::int64_t to) {
    const std::size_t at = static_cast<std::size_t>(normalizeAxis(axis, a.ndim()));
    Shape start(static_cast<std::size_t>(a.ndim()), 0);
    Shape stop = a.shape();
    start[at] = from;
    stop[at] = to;
    return slice(a, start, stop);
}

// A buffer like `a` with room for `capacity` entries along `axis`, holding a's first `count`.
Array grown(const Array& a, int axis, std::int64_t count, std::int64_t capacity) {
    Shape shape = a.shape();
    shape[static_cast<std::size_t>(normalizeAxis(axis, a.ndim()))] = capacity;
    // Entries from `count` on stay uninitialised, so nothing may read past the count until `write`
    // has filled them.
    Array buffer = Array::empty(shape, a.dtype());
    if (count > 0) slice_update_in_place(buffer, tokens(a, axis, 0, count), Shape(shape.size(), 0), tokens(a, axis, 0, count).shape());
    return buffer;
}

// The caller must have made room first: `at` plus the update's length may not pass the buffer's
// size along `axis`. Views that share the buffer see the new values.
void write(const Array& buffer, const Array& update, int axis, std::int64_t at) {
    const std::size_t index = static_cast<std::size_t>(normalizeAxis(axis, buffer.ndim()));
    Shape start(static_cast<std::size_t>(buffer.ndim()), 0);
    Shape stop = buffer.shape();
    start[index] = at;
    stop[index] = at + update.shape(static_cast<int>(index));
    slice_update_in_place(buffer, update, start, stop);
}

}  // namespace

// These three values are only handed back to callers and passed on by `copy`. `trim` uses the
// ratio stored with the block keys instead, the one they were computed at.
Qwen4ExpQSAKVCache::Qwen4ExpQSAKVCache(std::int64_t blockSize, std::int64_t budget, std::int64_t compressRatio)
    : blockSize_(blockSize), budget_(budget), compressRatio_(compressRatio) {
    qwen4ExpRequire(blockSize > 0 && budget > 0 && compressRatio > 0,
                    "A sparse-attention cache needs a block size, budget and compression ratio above zero.");
}

void Qwen4ExpQSAKVCache::updateIndexer(const Array& keys, const Array& positions) {
    const Array newKeys = indexerKeysOf(keys);
    requireMatchingPositions(newKeys, positions);
    const std::int64_t added = newKeys.shape(1);
    if (!hasIndexerState()) {
        blockKeys_.count = 0;
        // The first entries are kept as given (never written into); the next update moves them.
        indexerKeys_ = newKeys;
        indexerPositions_ = positions;
        indexerCount_ = added;
        // A capacity of 0 marks arrays that are not the cache's own: the next token makes `end`
        // exceed it, which forces a move into new buffers before any write.
        indexerCapacity_ = 0;
        return;
    }
    // Every axis but the token axis must agree. The ranks are compared before the shapes, so
    // `std::equal` never runs past the end of the stored shape.
    const bool sameLayout = newKeys.shape(0) == indexerKeys_.shape(0) && newKeys.shape(2) == indexerKeys_.shape(2) &&
                            positions.ndim() == indexerPositions_.ndim() &&
                            std::equal(positions.shape().begin(), positions.shape().end() - 1, indexerPositions_.shape().begin());
    if (!sameLayout) {
        qwen4ExpPreconditionFailure("Indexer keys " + shapeText(newKeys.shape()) + " and positions " + shapeText(positions.shape()) +
                                    " do not continue the stored " + shapeText(indexerKeys_.shape()) + " and " +
                                    shapeText(indexerPositions_.shape()) + ".");
    }
    const std::int64_t end = indexerCount_ + added;
    if (end > indexerCapacity_) {
        // Both buffers are made before either is replaced, so a refused allocation changes nothing.
        const std::int64_t capacity = std::max((end + 255) / 256 * 256, indexerCapacity_ + indexerCapacity_ / 2);
        Array grownKeys = grown(indexerKeys_, 1, indexerCount_, capacity);
        Array grownPositions = grown(indexerPositions_, -1, indexerCount_, capacity);
        indexerKeys_ = std::move(grownKeys);
        indexerPositions_ = std::move(grownPositions);
        indexerCapacity_ = capacity;
    }
    write(indexerKeys_, newKeys, 1, indexerCount_);
    write(indexerPositions_, positions, -1, indexerCount_);
    indexerCount_ = end;
}

std::optional<Array> Qwen4ExpQSAKVCache::indexerKeysView() const {
    if (!hasIndexerState()) return std::nullopt;
    return tokens(indexerKeys_, 1, 0, indexerCount_);
}

std::optional<Array> Qwen4ExpQSAKVCache::indexerPositionsView() const {
    if (!hasIndexerState()) return std::nullopt;
    return tokens(indexerPositions_, -1, 0, indexerCount_);
}

std::pair<Array, Array> Qwen4ExpQSAKVCache::update(const Array& keys, const Array& values) {
    auto result = mainCache_.update(keys, values);
    // Only the main cache moves the offset; the indexer history is fed separately through
    // `updateIndexer` and may differ in length.
    offset_ = mainCache_.offset();
    return result;
}

std::vector<Array> Qwen4ExpQSAKVCache::state() const {
    std::vector<Array> arrays = mainCache_.state();
    if (hasIndexerState()) {
        arrays.push_back(*indexerKeysView());
        arrays.push_back(*indexerPositionsView());
    }
    return arrays;
}

std::vector<Array> Qwen4ExpQSAKVCache::innerState() const {
    std::vector<Array> arrays = mainCache_.innerState();
    if (hasIndexerState()) {
        arrays.push_back(*indexerKeysView());
        arrays.push_back(*indexerPositionsView());
    }
    return arrays;
}

void Qwen4ExpQSAKVCache::setState(std::vector<Array> state) {
    qwen4ExpRequire(state.size() == 2 || state.size() == 4, "Qwen4ExpQSAKVCache state doit contenir 2 ou 4 tableaux");
    Array keys;
    Array positions;
    if (state.size() == 4) {
        // The indexer arrays are checked before any member changes, so a wrong shape leaves the
        // cache as it was. With 2 arrays `keys` stays invalid, which is what clears the indexer.
        keys = indexerKeysOf(state[2]);
        positions = state[3];
        requireMatchingPositions(keys, positions);
    }
    mainCache_.setState({state[0], state[1]});
    offset_ = mainCache_.offset();
    // The count has to be read before `keys` is moved from below. Capacity 0 keeps later updates
    // from writing into the caller's arrays.
    indexerCount_ = keys.valid() ? keys.shape(1) : 0;
    indexerCapacity_ = 0;
    blockKeys_ = {};
    indexerKeys_ = std::move(keys);
    indexerPositions_ = std::move(positions);
}

std::int64_t Qwen4ExpQSAKVCache::trim(std::int64_t n) {
    const std::int64_t removed = mainCache_.trim(n);
    offset_ = mainCache_.offset();
    if (!hasIndexerState()) return removed;
    // The main cache may remove fewer than `n` tokens, and the indexer may hold fewer than were
    // removed, so both limits apply.
    const std::int64_t count = std::min(removed, indexerTokenCount());
    if (count <= 0) return removed;
    // The buffers keep their contents and size; the next update overwrites the dropped entries. At
    // a count of 0 `hasIndexerState` still holds, and the views are empty.
    indexerCount_ -= count;
    // A block survives only if all its tokens do: at ratio 4, cutting 10 tokens to 7 leaves 7 / 4
    // = 1 of 2 blocks. The test on the ratio avoids dividing by zero before any block keys exist.
    if (blockKeys_.compressRatio > 0) blockKeys_.count = std::min(blockKeys_.count, indexerCount_ / blockKeys_.compressRatio);
    return removed;
}

fast::AttentionMask Qwen4ExpQSAKVCache::makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const {
    return mainCache_.makeMask(n, windowSize);
}

std::shared_ptr<models::KVCache> Qwen4ExpQSAKVCache::copy() const {
    auto copied = std::make_shared<Qwen4ExpQSAKVCache>(blockSize_, budget_, compressRatio_);
    // The main cache's state is a view of buffers it writes into in place (after a trim, over
    // positions the view still shows), and so are the indexer's, so the copy takes buffers of its
    // own. The parts are copied one by one, so an indexer history taken in before any key is not
    // mistaken for keys and values.
    const std::vector<Array> main = mainCache_.state();
    if (!main.empty()) {
        copied->mainCache_.setState({mx::copy(main[0]), mx::copy(main[1])});
        copied->offset_ = copied->mainCache_.offset();
    }
    if (hasIndexerState()) {
        copied->indexerKeys_ = mx::copy(*indexerKeysView());
        copied->indexerPositions_ = mx::copy(*indexerPositionsView());
        copied->indexerCount_ = indexerCount_;
        // The copied buffers are exactly full, so the next token appended to the copy allocates
        // larger ones.
        copied->indexerCapacity_ = indexerCount_;
    }
    return copied;
}

}  // namespace korvel::brightarc
