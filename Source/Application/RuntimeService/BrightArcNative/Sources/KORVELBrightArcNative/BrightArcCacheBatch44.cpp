/*
 * Joins the caches that several requests hold for one layer into a batch cache and splits it
 * again. `gather` takes the kind from the first cache, requires the others to match, then
 * concatenates the state arrays slot by slot; `scatter` cuts the rows out again. Both find the
 * batch axis through `batchAxis`, so arrays are split along the axis they were joined on. A row's
 * index is its only link to a request, so both calls need the caches in the same order.
 */
#include "KORVELBrightArcNative/BrightArcCacheBatch44.h"

#include <charconv>
#include <set>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"
#include "KORVELModels/ArraysCache.h"

namespace korvel::brightarc {

namespace {

using Case = BrightArcCacheBatchError44::Case;

[[noreturn]] void fail(Case kind) { throw BrightArcCacheBatchError44(kind); }

// Positions of the indexer are laid out [3, batch, tokens]; everything else has the batch first.
int batchAxis(bool sparse, std::size_t index, const mx::Array& array) { return sparse && index == 3 && array.valid() && array.ndim() == 3 ? 1 : 0; }

// The whole first string must parse as a number of at least 1: "3" gives 3, while "3x", "0" and an
// empty list give no value.
std::optional<int> slotCount(const std::vector<std::string>& metaState) {
    const std::string text = metaState.empty() ? std::string() : metaState.front();
    int count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || count < 1) return std::nullopt;
    return count;
}

}  // namespace

std::string BrightArcCacheBatchError44::description() const {
    return case_ == Case::alias ? "The caches of a batch are empty, too many or repeated." : "The caches of a batch cannot be joined or split.";
}

std::shared_ptr<models::KVCache> BrightArcCacheBatch44::gather(const std::vector<std::shared_ptr<models::KVCache>>& caches) {
    if (caches.empty() || caches.size() > maximumCaches) fail(Case::alias);
    std::set<const models::KVCache*> seen;
    for (const auto& cache : caches) {
        // `insert` reports false for a pointer already seen. A cache listed twice would get two
        // rows in `scatter`, the later replacing the earlier.
        if (!cache || !seen.insert(cache.get()).second) fail(Case::alias);
    }
    // A single cache is its own batch, so a pass changes it directly and `scatter` has nothing to
    // write back.
    if (caches.size() == 1) return caches.front();

    std::shared_ptr<models::KVCache> batch;
    const auto* firstSparse = dynamic_cast<const Qwen4ExpQSAKVCache*>(caches.front().get());
    const bool sparse = firstSparse != nullptr;
    if (sparse) {
        for (const auto& cache : caches) {
            const auto* other = dynamic_cast<const Qwen4ExpQSAKVCache*>(cache.get());
            if (other == nullptr || other->offset() != firstSparse->offset()) fail(Case::incompatible);
        }
        batch = std::make_shared<Qwen4ExpQSAKVCache>(firstSparse->blockSize(), firstSparse->budget(), firstSparse->compressRatio());
    } else if (const auto* firstArrays = dynamic_cast<const models::ArraysCache*>(caches.front().get())) {
        const std::vector<std::string> meta = firstArrays->metaState();
        const std::optional<int> slots = slotCount(meta);
        if (!slots) fail(Case::incompatible);
        for (const auto& cache : caches) {
            const auto* other = dynamic_cast<const models::ArraysCache*>(cache.get());
            // The whole metadata is compared, not just the slot count read from its first string.
            if (other == nullptr || other->metaState() != meta) fail(Case::incompatible);
        }
        batch = std::make_shared<models::ArraysCache>(*slots);
    } else {
        fail(Case::incompatible);
    }

    std::vector<std::vector<mx::Array>> states;
    for (const auto& cache : caches) {
        states.push_back(cache->state());
        // Equal counts keep `state[k]` below within range for every request.
        if (states.back().size() != states.front().size()) fail(Case::incompatible);
    }
    std::vector<mx::Array> joined;
    for (std::size_t k = 0; k < states.front().size(); ++k) {
        const mx::Array& first = states.front()[k];
        std::vector<mx::Array> parts;
        if (!first.valid()) {
            // An empty slot must be empty in every request.
            for (const auto& state : states) {
                if (state[k].valid()) fail(Case::incompatible);
            }
            // The empty array holds the place, so that later arrays keep their slot index.
            joined.emplace_back();
            continue;
        }
        const int axis = batchAxis(sparse, k, first);
        for (const auto& state : states) {
            const mx::Array& array = state[k];
            // Each request brings exactly one row. Four arrays [1, 8, 32, 64] join to [4, 8, 32,
            // 64], and four sparse position arrays [3, 1, 32] at index 3 join to [3, 4, 32].
            if (!array.valid() || array.shape() != first.shape() || array.dtype() != first.dtype() || array.shape(axis) != 1) {
                fail(Case::incompatible);
            }
            parts.push_back(array);
        }
        joined.push_back(mx::concatenate(parts, axis));
    }
    if (!joined.empty()) batch->setState(std::move(joined));
    return batch;
}

void BrightArcCacheBatch44::scatter(const models::KVCache& batch, const std::vector<std::shared_ptr<models::KVCache>>& caches) {
    if (caches.size() == 1) return;
    const bool sparse = dynamic_cast<const Qwen4ExpQSAKVCache*>(&batch) != nullptr;
    const std::vector<mx::Array> state = batch.state();
    const auto count = static_cast<std::int64_t>(caches.size());
    for (std::int64_t i = 0; i < count; ++i) {
        std::vector<mx::Array> own;
        for (std::size_t k = 0; k < state.size(); ++k) {
            const mx::Array& array = state[k];
            if (!array.valid()) {
                own.emplace_back();
                continue;
            }
            const int axis = batchAxis(sparse, k, array);
            // The number of axes is tested first, so that `shape(axis)` is not asked for an axis
            // the array lacks.
            if (array.ndim() <= axis || array.shape(axis) != count) fail(Case::incompatible);
            mx::Shape start(array.ndim(), 0), stop = array.shape();
            // Row 2 of [4, 8, 32, 64] runs from [2, 0, 0, 0] to [3, 8, 32, 64]. The batch axis
            // stays with length 1, which is what `gather` demands next time.
            start[static_cast<std::size_t>(axis)] = i;
            stop[static_cast<std::size_t>(axis)] = i + 1;
            // A copy of its own, so that the batch arrays can go.
            own.push_back(mx::copy(mx::slice(array, start, stop)));
        }
        // Written only once all arrays of this cache are built, so a failed check leaves this
        // cache as it was.
        caches[static_cast<std::size_t>(i)]->setState(std::move(own));
    }
}

}  // namespace korvel::brightarc
