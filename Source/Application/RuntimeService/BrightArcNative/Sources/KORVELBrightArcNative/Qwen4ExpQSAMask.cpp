/*
 * Scores blocks of keys against each query and turns the scores into a boolean mask over single
 * tokens. `tokenMask` runs `blockScores`, whose loop is split across the thread pool, and passes
 * the result to `tokenMaskFromScores`, which fills the mask row by row. A row is plainly causal
 * until the query sees more complete blocks than the budget holds; after that its best blocks and
 * the unfinished tail stay visible. The only shared state is an atomic switch between two ways of
 * choosing those blocks.
 */
#include "KORVELBrightArcNative/Qwen4ExpQSAMask.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <climits>
#include <cmath>
#include <numeric>
#include <vector>

#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

namespace korvel::brightarc {

using namespace mx;

Array Qwen4ExpQSAMask::blockScores(const Array& query, const Array& pooledKeys) {
    if (query.ndim() != 4 || pooledKeys.ndim() != 4 || pooledKeys.shape(1) != 1 || pooledKeys.shape(3) != query.shape(3) ||
        (pooledKeys.shape(0) != query.shape(0) && pooledKeys.shape(0) != 1)) {
        qwen4ExpPreconditionFailure("Block scores take queries [B, H, L, D] and pooled keys [B, 1, f, D], not " + shapeText(query.shape()) +
                                    " and " + shapeText(pooledKeys.shape()) + ".");
    }
    const std::int64_t batch = query.shape(0), heads = query.shape(1), length = query.shape(2), width = query.shape(3);
    const std::int64_t blocks = pooledKeys.shape(2);
    // The loops below index raw pointers by row-major strides, so both inputs must be dense
    // float32 first.
    const Array q = contiguous(astype(query, Dtype::float32));
    const Array k = contiguous(astype(pooledKeys, Dtype::float32));
    Array scores = Array::empty({batch, length, blocks}, Dtype::float32);
    const float* queries = q.data<float>();
    const float* keys = k.data<float>();
    auto* out = static_cast<float*>(scores.mutable_data());
    const float scale = 1.0f / std::sqrt(static_cast<float>(width));
    // A few dot products per block: one pass over the blocks, split across the pool.
    ThreadPool::shared().parallelFor(blocks, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(heads * length * width / 64, 1)),
                                     [&](std::int64_t begin, std::int64_t end) {
        // Each range covers its own blocks for all batches and queries, so no two ranges write the
        // same element of `out` and no locking is needed.
        for (std::int64_t b = 0; b < batch; ++b) {
            // Pooled keys with a batch of 1 are shared by every query batch.
            const float* batchKeys = keys + (k.shape(0) == 1 ? 0 : b) * blocks * width;
            for (std::int64_t block = begin; block < end; ++block) {
                const float* key = batchKeys + block * width;
                for (std::int64_t l = 0; l < length; ++l) {
                    float total = 0;
                    for (std::int64_t h = 0; h < heads; ++h) {
                        const float* row = queries + ((b * heads + h) * length + l) * width;
                        float dot = 0;
                        for (std::int64_t d = 0; d < width; ++d) dot += row[d] * key[d];
                        // The clamp is per head, before the sum, so a head that disagrees cannot
                        // cancel one that agrees: dots of 3 and −5 give 3, not −2. At width 64 the
                        // score is then 3 / 8 = 0.375.
                        total += std::max(dot, 0.0f);
                    }
                    out[(b * length + l) * blocks + block] = total * scale;
                }
            }
        }
    });
    return scores;
}

namespace {

// Relaxed order is enough because the flag guards no other data. A mask reads it once, so all its
// rows are chosen the same way.
std::atomic<bool> selectionByThreshold{true};

}  // namespace

void Qwen4ExpQSAMask::allowSelectionByThreshold(bool allowed) { selectionByThreshold.store(allowed, std::memory_order_relaxed); }

Array Qwen4ExpQSAMask::tokenMask(const Array& query, const Array& pooledKeys, std::int64_t keyLength, std::int64_t budget,
                                 std::int64_t compressRatio, std::int64_t offset) {
    return tokenMaskFromScores(blockScores(query, pooledKeys), keyLength, budget, compressRatio, offset);
}

Array Qwen4ExpQSAMask::tokenMaskFromScores(const Array& scores, std::int64_t keyLength, std::int64_t budget, std::int64_t compressRatio,
                                           std::int64_t offset) {
    const std::int64_t c = compressRatio;
    // The ratio is tested here because the division comes before the check that rejects it. The
    // remainder of the budget is lost: budget 10 at ratio 4 allows 2 blocks.
    const std::int64_t allowedBlocks = c >= 1 ? budget / c : 0;
    if (c < 1 || allowedBlocks < 1) {
        qwen4ExpPreconditionFailure("A block mask needs a compress ratio of at least 1 and a budget of at least one block, not ratio " +
                                    std::to_string(c) + " and budget " + std::to_string(budget) + ".");
    }
    if (scores.ndim() != 3) qwen4ExpPreconditionFailure("Block scores are [B, L, f], not " + shapeText(scores.shape()) + ".");
    const std::int64_t batch = scores.shape(0), queries = scores.shape(1), blocks = scores.shape(2);
    // Bounding `offset` plus the query count keeps every position, and the position plus one,
    // within 32 bits.
    if (keyLength < 1 || keyLength > INT32_MAX || offset < 0 || offset > INT32_MAX - queries) {
        qwen4ExpPreconditionFailure("A block mask needs 1 … 2³¹ − 1 keys and 32-bit query positions, not " + std::to_string(keyLength) +
                                    " keys at offset " + std::to_string(offset) + ".");
    }
    // If all blocks fit, no row depends on the scores, so one causal mask with a batch axis of 1
    // serves the whole batch.
    const bool sparse = blocks > allowedBlocks;
    const std::int64_t rows = sparse ? batch : 1;
    Array mask = Array::empty({rows, 1, queries, keyLength}, Dtype::bool_);
    auto* allowed = static_cast<std::uint8_t*>(mask.mutable_data());
    const Array values = contiguous(astype(scores, Dtype::float32));
    const float* score = values.data<float>();
    std::vector<std::int64_t> order;
    std::vector<float> ranked;
    const bool byThreshold = selectionByThreshold.load(std::memory_order_relaxed);
    for (std::int64_t b = 0; b < rows; ++b) {
        for (std::int64_t i = 0; i < queries; ++i) {
            std::uint8_t* row = allowed + (b * queries + i) * keyLength;
            // A block becomes visible with its last token: at ratio 4, position 2 gives ⌊3 / 4⌋ =
            // 0 blocks and position 3 gives 1.
            const std::int64_t position = offset + i;
            // Complete blocks the query can see, by the float division of its position.
            const std::int64_t visible = std::min<std::int64_t>(
                static_cast<std::int64_t>(std::floor(static_cast<float>(position + 1) / static_cast<float>(c))), blocks);
            // Every fill below stops at `last`, which keeps a query from seeing later tokens and
            // the writes inside the row when the position lies beyond the keys.
            const std::int64_t last = std::min(position, keyLength - 1);
            std::fill(row, row + keyLength, 0);
            if (!sparse || visible <= allowedBlocks) {
                std::fill(row, row + last + 1, 1);  // the plain causal row
                continue;
            }
            // The best `allowedBlocks` of the visible blocks, and the unfinished tail up to the query.
            const float* blockScores = score + (b * queries + i) * blocks;
            if (byThreshold) {
                // The allowedBlocks-th best score, then every block above it and, of the blocks
                // that equal it, the first ones, up to the number allowed; a block's tokens are
                // written whether or not it is kept, so no branch waits on a score.
                ranked.assign(blockScores, blockScores + visible);
                // Works on a copy, since the reordering would lose which block each score belongs
                // to. `visible` exceeds `allowedBlocks` here, so the index is in range.
                std::nth_element(ranked.begin(), ranked.begin() + allowedBlocks - 1, ranked.end(), std::greater<float>());
                const float threshold = ranked[static_cast<std::size_t>(allowedBlocks - 1)];
                std::int64_t above = 0;
                for (std::int64_t k = 0; k < visible; ++k) above += blockScores[k] > threshold;
                // With scores 3, 1, 2, 2 and two blocks allowed, the threshold is 2, one score is
                // above it and one tie remains: blocks 0 and 2 are kept, and block 3 finds no tie
                // left.
                std::int64_t ties = allowedBlocks - above;
                for (std::int64_t k = 0; k < visible; ++k) {
                    const bool tie = blockScores[k] == threshold && ties > 0;
                    ties -= tie;
                    const auto kept = static_cast<std::uint8_t>(blockScores[k] > threshold || tie);
                    for (std::int64_t t = k * c; t < std::min(k * c + c, last + 1); ++t) row[t] = kept;
                }
                // At ratio 4 and position 17, four blocks end at token 15, so tokens 16 and 17 are
                // opened; at position 15 there is no tail.
                if (visible * c <= last) std::fill(row + visible * c, row + last + 1, 1);
                continue;
            }
            // The indices are rebuilt for each row because the partial sort shuffles them. Among
            // blocks that tie at the limit, it does not promise the earliest.
            order.resize(static_cast<std::size_t>(visible));
            std::iota(order.begin(), order.end(), 0);
            std::nth_element(order.begin(), order.begin() + allowedBlocks - 1, order.end(),
                             [&](std::int64_t x, std::int64_t y) { return blockScores[x] > blockScores[y]; });
            for (std::int64_t r = 0; r < allowedBlocks; ++r) {
                const std::int64_t first = order[static_cast<std::size_t>(r)] * c;
                // Large positions can round up in the float division and count a block that is not
                // yet complete, so the end is cut at `last + 1`; the outer maximum turns a block
                // starting beyond that into an empty range.
                std::fill(row + first, row + std::max(first, std::min(first + c, last + 1)), 1);
            }
            if (visible * c <= last) std::fill(row + visible * c, row + last + 1, 1);
        }
    }
    return mask;
}

}  // namespace korvel::brightarc
