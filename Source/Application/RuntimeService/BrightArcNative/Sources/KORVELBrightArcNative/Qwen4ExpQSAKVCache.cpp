#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Keys as [B, tokens, width]: rank 3 as they are, rank 4 with a second axis of 1 removed.
Array indexerKeysOf(const Array& keys) {
    if (keys.ndim() == 3) return keys;
    if (keys.ndim() == 4 && keys.shape(1) == 1) return squeeze(keys, {1});
    qwen4ExpPreconditionFailure("Indexer keys are [B, tokens, width] or [B, 1, tokens, width], not " + shapeText(keys.shape()) + ".");
}

void requireMatchingPositions(const Array& keys, const Array& positions) {
    if ((positions.ndim() != 2 && positions.ndim() != 3) || positions.shape(-1) != keys.shape(1)) {
        qwen4ExpPreconditionFailure("Indexer positions are [B, tokens] or [sections, B, tokens] with the keys' " + std::to_string(keys.shape(1)) +
                                    " tokens, not " + shapeText(positions.shape()) + ".");
    }
}

// The first `tokens` entries along `axis`.
Array firstTokens(const Array& a, int axis, std::int64_t tokens) {
    Shape stop = a.shape();
    stop[static_cast<std::size_t>(normalizeAxis(axis, a.ndim()))] = tokens;
    return slice(a, Shape(static_cast<std::size_t>(a.ndim()), 0), stop);
}

}  // namespace

Qwen4ExpQSAKVCache::Qwen4ExpQSAKVCache(std::int64_t blockSize, std::int64_t budget, std::int64_t compressRatio)
    : blockSize_(blockSize), budget_(budget), compressRatio_(compressRatio) {
    qwen4ExpRequire(blockSize > 0 && budget > 0 && compressRatio > 0,
                    "A sparse-attention cache needs a block size, budget and compression ratio above zero.");
}

void Qwen4ExpQSAKVCache::updateIndexer(const Array& keys, const Array& positions) {
    const Array newKeys = indexerKeysOf(keys);
    requireMatchingPositions(newKeys, positions);
    if (!hasIndexerState()) {
        indexerKeys_ = newKeys;
        indexerPositions_ = positions;
        return;
    }
    if (newKeys.shape(0) != indexerKeys_.shape(0) || newKeys.shape(2) != indexerKeys_.shape(2) ||
        positions.ndim() != indexerPositions_.ndim()) {
        qwen4ExpPreconditionFailure("Indexer keys " + shapeText(newKeys.shape()) + " and positions " + shapeText(positions.shape()) +
                                    " do not continue the stored " + shapeText(indexerKeys_.shape()) + " and " +
                                    shapeText(indexerPositions_.shape()) + ".");
    }
    // Both results are made before either replaces the stored arrays.
    Array joinedKeys = concatenate({indexerKeys_, newKeys}, 1);
    Array joinedPositions = concatenate({indexerPositions_, positions}, -1);
    indexerKeys_ = std::move(joinedKeys);
    indexerPositions_ = std::move(joinedPositions);
}

std::optional<Array> Qwen4ExpQSAKVCache::indexerKeysView() const {
    if (!hasIndexerState()) return std::nullopt;
    return indexerKeys_;
}

std::optional<Array> Qwen4ExpQSAKVCache::indexerPositionsView() const {
    if (!hasIndexerState()) return std::nullopt;
    return indexerPositions_;
}

std::pair<Array, Array> Qwen4ExpQSAKVCache::update(const Array& keys, const Array& values) {
    auto result = mainCache_.update(keys, values);
    offset_ = mainCache_.offset();
    return result;
}

std::vector<Array> Qwen4ExpQSAKVCache::state() const {
    std::vector<Array> arrays = mainCache_.state();
    if (hasIndexerState()) {
        arrays.push_back(indexerKeys_);
        arrays.push_back(indexerPositions_);
    }
    return arrays;
}

std::vector<Array> Qwen4ExpQSAKVCache::innerState() const {
    std::vector<Array> arrays = mainCache_.innerState();
    if (hasIndexerState()) {
        arrays.push_back(indexerKeys_);
        arrays.push_back(indexerPositions_);
    }
    return arrays;
}

void Qwen4ExpQSAKVCache::setState(std::vector<Array> state) {
    qwen4ExpRequire(state.size() == 2 || state.size() == 4, "Qwen4ExpQSAKVCache state doit contenir 2 ou 4 tableaux");
    Array keys;
    Array positions;
    if (state.size() == 4) {
        keys = indexerKeysOf(state[2]);
        positions = state[3];
        requireMatchingPositions(keys, positions);
    }
    mainCache_.setState({state[0], state[1]});
    offset_ = mainCache_.offset();
    indexerKeys_ = std::move(keys);
    indexerPositions_ = std::move(positions);
}

std::int64_t Qwen4ExpQSAKVCache::trim(std::int64_t n) {
    const std::int64_t removed = mainCache_.trim(n);
    offset_ = mainCache_.offset();
    if (!hasIndexerState()) return removed;
    const std::int64_t count = std::min(removed, indexerTokenCount());
    if (count <= 0) return removed;
    const std::int64_t kept = indexerTokenCount() - count;
    indexerKeys_ = firstTokens(indexerKeys_, 1, kept);
    indexerPositions_ = firstTokens(indexerPositions_, -1, kept);
    return removed;
}

fast::AttentionMask Qwen4ExpQSAKVCache::makeMask(std::int64_t n, std::optional<std::int64_t> windowSize) const {
    return mainCache_.makeMask(n, windowSize);
}

std::shared_ptr<models::KVCache> Qwen4ExpQSAKVCache::copy() const {
    auto copied = std::make_shared<Qwen4ExpQSAKVCache>(blockSize_, budget_, compressRatio_);
    // The main cache's state is a view of buffers it writes into in place (after a trim, over
    // positions the view still shows), so the copy takes buffers of its own. Indexer arrays are
    // replaced, never written into, and can be shared. The parts are copied one by one, so an
    // indexer history taken in before any key is not mistaken for keys and values.
    const std::vector<Array> main = mainCache_.state();
    if (!main.empty()) {
        copied->mainCache_.setState({mx::copy(main[0]), mx::copy(main[1])});
        copied->offset_ = copied->mainCache_.offset();
    }
    copied->indexerKeys_ = indexerKeys_;
    copied->indexerPositions_ = indexerPositions_;
    return copied;
}

}  // namespace korvel::brightarc
