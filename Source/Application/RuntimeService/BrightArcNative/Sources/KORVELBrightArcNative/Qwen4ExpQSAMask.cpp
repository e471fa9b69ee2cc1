#include "KORVELBrightArcNative/Qwen4ExpQSAMask.h"

#include <climits>
#include <cmath>
#include <limits>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

namespace korvel::brightarc {

using namespace mx;

Array Qwen4ExpQSAMask::blockScores(const Array& query, const Array& pooledKeys) {
    if (query.ndim() != 4 || pooledKeys.ndim() != 4 || pooledKeys.shape(1) != 1 || pooledKeys.shape(3) != query.shape(3)) {
        qwen4ExpPreconditionFailure("Block scores take queries [B, H, L, D] and pooled keys [B, 1, f, D], not " + shapeText(query.shape()) +
                                    " and " + shapeText(pooledKeys.shape()) + ".");
    }
    const Array scores = matmul(astype(query, Dtype::float32), swapaxes(astype(pooledKeys, Dtype::float32), -1, -2));
    const Array summed = sum(maximum(scores, 0.0f), 1);
    return divide(summed, std::sqrt(static_cast<float>(query.shape(3))));
}

Array Qwen4ExpQSAMask::tokenMask(const Array& query, const Array& pooledKeys, std::int64_t keyLength, std::int64_t budget,
                                 std::int64_t compressRatio, std::int64_t offset) {
    const std::int64_t c = compressRatio;
    const std::int64_t blocksAllowed = c >= 1 ? budget / c : 0;
    if (c < 1 || blocksAllowed < 1) {
        qwen4ExpPreconditionFailure("A block mask needs a compress ratio of at least 1 and a budget of at least one block, not ratio " +
                                    std::to_string(c) + " and budget " + std::to_string(budget) + ".");
    }
    const std::int64_t queries = query.ndim() == 4 ? query.shape(2) : 0;
    if (keyLength < 1 || keyLength > INT32_MAX || offset < 0 || offset > INT32_MAX - queries) {
        qwen4ExpPreconditionFailure("A block mask needs 1 … 2³¹ − 1 keys and 32-bit query positions, not " + std::to_string(keyLength) +
                                    " keys at offset " + std::to_string(offset) + ".");
    }
    const Array scores = blockScores(query, pooledKeys);
    const std::int64_t blocks = scores.shape(2);
    const Array queryPositions = reshape(arange(static_cast<double>(offset), static_cast<double>(offset + queries), 1, Dtype::int32), {queries, 1});
    const Array keyPositions = reshape(arange(keyLength, Dtype::int32), {1, keyLength});
    const Array causal = less_equal(keyPositions, queryPositions);  // [L, T]
    if (blocks <= blocksAllowed) return reshape(causal, {1, 1, queries, keyLength});

    // K_i, the complete blocks query i can see, by the float division of its position.
    const Array visibleBlocks = minimum(astype(floor(divide(astype(add(queryPositions, 1), Dtype::float32), static_cast<float>(c))), Dtype::int32),
                                        static_cast<std::int32_t>(blocks));  // [L, 1]
    const Array blockIndex = reshape(arange(blocks, Dtype::int32), {1, blocks});
    const Array masked = where(less(blockIndex, visibleBlocks), scores, -std::numeric_limits<float>::infinity());  // [B, L, f]
    const std::int64_t kth = blocks - blocksAllowed;
    const Array best = slice(argpartition(masked, static_cast<int>(kth), -1), {0, 0, kth}, {masked.shape(0), queries, blocks});
    const Array chosenBlocks = put_along_axis(zeros(masked.shape(), Dtype::bool_), best, ones(best.shape(), Dtype::bool_), -1);
    // Each key's block; keys of the trailing incomplete block point at a block they are not in.
    const Array keyBlock = floor_divide(keyPositions, static_cast<std::int32_t>(c));
    const Array inCompleteBlock = less(keyPositions, static_cast<std::int32_t>(blocks * c));
    const Array chosenKeys = logical_and(take_along_axis(chosenBlocks, broadcast_to(minimum(keyBlock, static_cast<std::int32_t>(blocks - 1)),
                                                                                   {masked.shape(0), queries, keyLength}),
                                                         -1),
                                         inCompleteBlock);
    const Array local = logical_and(greater_equal(keyPositions, multiply(visibleBlocks, static_cast<std::int32_t>(c))), causal);
    const Array sparse = logical_or(logical_and(chosenKeys, causal), local);
    const Array allowed = where(greater(visibleBlocks, static_cast<std::int32_t>(blocksAllowed)), sparse, causal);
    return expand_dims(allowed, 1);
}

}  // namespace korvel::brightarc
