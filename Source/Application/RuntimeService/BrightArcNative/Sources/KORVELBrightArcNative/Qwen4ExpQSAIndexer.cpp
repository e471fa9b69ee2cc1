/*
 * Scores blocks of consecutive keys against the queries and turns the scores into a token mask
 * that keeps attention within a budget. One projection yields several query heads and a single key
 * head; queries are normalised and rotated at once, while keys stay raw until they are pooled into
 * blocks. With a cache, raw keys and positions accumulate across steps, and finished block keys
 * are kept so a decode step need not rebuild them. The scoring itself runs in kernels over raw
 * pointers, spread across the shared thread pool, so blockScores checks shapes and lays out memory
 * first.
 */
#include "KORVELBrightArcNative/Qwen4ExpQSAIndexer.h"

#include <algorithm>

#include "KORVELArray/HalfFloat.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAMask.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Exactly one key head is required because the projection is split as the query heads followed by
// one last key slot. The configuration is returned so the check can run in the constructor's first
// initialiser.
const Qwen4ExpTextConfiguration& checkedIndexer(const Qwen4ExpTextConfiguration& configuration) {
    if (configuration.indexerKVHeads != 1 || configuration.indexerHeadDim < 64 || configuration.indexerNHeads < 1) {
        qwen4ExpPreconditionFailure("A sparse-attention indexer needs one key head, a head size of at least 64 and at least one query head, "
                                    "not " + std::to_string(configuration.indexerKVHeads) + " key heads of " +
                                    std::to_string(configuration.indexerHeadDim) + " and " + std::to_string(configuration.indexerNHeads) +
                                    " query heads.");
    }
    // The extra head is the key head: 4 query heads of 128 channels need (4 + 1) · 128 = 640
    // outputs.
    const auto width = checkedMultiply(configuration.indexerNHeads + 1, configuration.indexerHeadDim);
    if (!width) qwen4ExpPreconditionFailure("A sparse-attention indexer's projection width overflows.");
    return configuration;
}

}  // namespace

Qwen4ExpQSAIndexer::Qwen4ExpQSAIndexer(const Qwen4ExpTextConfiguration& configuration, float rmsNormEps,
                                       const std::optional<Qwen4ExpQuantizationSpec>& quantization)
    : nHeads_(checkedIndexer(configuration).indexerNHeads), headDim_(configuration.indexerHeadDim), rope_(64, 1e7f, {11, 11, 10}) {
    registerChild("index_qk_proj", qwen4ExpLinear(configuration.hiddenSize, (nHeads_ + 1) * headDim_, false, quantization));
    registerChild("q_layernorm", std::make_shared<Qwen4ExpRMSNorm>(headDim_, std::nullopt, rmsNormEps));
    registerChild("k_layernorm", std::make_shared<Qwen4ExpRMSNorm>(headDim_, std::nullopt, rmsNormEps));
}

Array Qwen4ExpQSAIndexer::project(const Array& hiddenStates) const {
    if (hiddenStates.ndim() != 3) qwen4ExpPreconditionFailure("The indexer takes hidden states [B, L, hidden], not " + shapeText(hiddenStates.shape()) + ".");
    return reshapeProjection(childAs<Linear>("index_qk_proj")(hiddenStates));
}

// Kept apart from project so the attention can pass in a product it computed together with its own
// projections.
Array Qwen4ExpQSAIndexer::reshapeProjection(const Array& projected) const {
    return reshape(projected, {projected.shape(0), projected.shape(1), nHeads_ + 1, headDim_});
}

std::pair<Array, Array> Qwen4ExpQSAIndexer::operator()(const Array& hiddenStates) const { return split(project(hiddenStates)); }

// Queries come back normalised as [B, H, L, D] but not rotated. Keys stay raw [B, L, D], since
// their norm applies to the pooled blocks and not to single tokens.
std::pair<Array, Array> Qwen4ExpQSAIndexer::split(const Array& projected) const {
    const auto [queries, keys] = splitRaw(projected);
    return {swapaxes(childAs<Qwen4ExpRMSNorm>("q_layernorm")(queries), 1, 2), keys};
}

std::pair<Array, Array> Qwen4ExpQSAIndexer::splitRaw(const Array& projected) const {
    if (projected.ndim() != 4 || projected.shape(2) != nHeads_ + 1 || projected.shape(3) != headDim_) {
        qwen4ExpPreconditionFailure("The indexer's projection is [B, L, " + std::to_string(nHeads_ + 1) + ", " + std::to_string(headDim_) +
                                    "], not " + shapeText(projected.shape()) + ".");
    }
    const std::int64_t batch = projected.shape(0);
    const std::int64_t length = projected.shape(1);
    const Array queries = slice(projected, {0, 0, 0, 0}, {batch, length, nHeads_, headDim_});
    // The key head is the last slot of the head axis; squeezing that axis gives [B, L, D].
    const Array keys = squeeze(slice(projected, {0, 0, nHeads_, 0}, {batch, length, nHeads_ + 1, headDim_}), {2});
    return {queries, keys};
}

// Averages each run of compressRatio keys and drops an incomplete tail: 10 keys at ratio 4 give 2
// blocks, and keys 8 and 9 are left out until their block fills.
Array Qwen4ExpQSAIndexer::poolCompleteKeys(const Array& keys, std::int64_t compressRatio) {
    if (keys.ndim() != 3 || compressRatio < 1 || keys.shape(1) < compressRatio) {
        qwen4ExpPreconditionFailure("Pooling takes keys [B, T, D] with T ≥ c ≥ 1, not " + shapeText(keys.shape()) + " with c " +
                                    std::to_string(compressRatio) + ".");
    }
    const std::int64_t batch = keys.shape(0);
    const std::int64_t blocks = keys.shape(1) / compressRatio;
    const std::int64_t width = keys.shape(2);
    const Array complete = slice(keys, {0, 0, 0}, {batch, blocks * compressRatio, width});
    // The mean is taken in float32 so that summing half-precision keys does not lose bits, and is
    // cast back only at the end.
    const Array grouped = reshape(astype(complete, Dtype::float32), {batch, blocks, compressRatio, width});
    return astype(mean(grouped, 2), keys.dtype());
}

Array Qwen4ExpQSAIndexer::pooledKeys(const Array& keys, std::int64_t compressRatio) const {
    return normalizePooledKeys(poolCompleteKeys(keys, compressRatio));
}

// The added axis gives [B, 1, blocks, D], which broadcasts over the query heads.
Array Qwen4ExpQSAIndexer::normalizePooledKeys(const Array& pooled) const {
    return expand_dims(childAs<Qwen4ExpRMSNorm>("k_layernorm")(pooled), 1);
}

std::optional<Array> Qwen4ExpQSAIndexer::makeMask(const Array& hiddenStates, const Array& positionIDs, Qwen4ExpQSAKVCache* cache,
                                                  std::int64_t compressRatio, std::int64_t budget) const {
    return makeMaskFromProjected(project(hiddenStates), positionIDs, cache, compressRatio, budget);
}

// Returns no mask when the budget covers all complete blocks. Even then the cache has received
// this step's keys, so a later step that exceeds the budget can score the whole history.
std::optional<Array> Qwen4ExpQSAIndexer::makeMaskFromProjected(const Array& projected, const Array& positionIDs, Qwen4ExpQSAKVCache* cache,
                                                               std::int64_t compressRatio, std::int64_t budget) const {
    // A budget of at least one ratio guarantees that budget / compressRatio below is 1 or more.
    if (compressRatio < 1 || budget < compressRatio) {
        qwen4ExpPreconditionFailure("A sparse-attention indexer needs a compress ratio of at least 1 and a budget of at least one block, not "
                                    "ratio " + std::to_string(compressRatio) + " and budget " + std::to_string(budget) + ".");
    }
    // The queries' norm and rotary in one pass where the norm is over whole heads: the same
    // values as split's norm followed by apply.
    const Qwen4ExpRMSNorm& queryNorm = childAs<Qwen4ExpRMSNorm>("q_layernorm");
    auto [queries, rawKeys] = splitRaw(projected);
    if (queryNorm.groupSize()) queries = rope_.apply(swapaxes(queryNorm(queries), 1, 2), positionIDs);
    else queries = rope_.applyNormed(queries, queryNorm.appliedWeight(), queryNorm.eps(), positionIDs);
    std::int64_t base = 0;
    Array keys = rawKeys;
    Array positions = positionIDs;
    if (cache != nullptr) {
        // The offset is taken before this step's keys are stored, giving the position in the key
        // sequence of the first query. The views read afterwards cover old and new keys together.
        base = cache->offset();
        cache->updateIndexer(rawKeys, positionIDs);
        keys = *cache->indexerKeysView();
        positions = *cache->indexerPositionsView();
    }
    const std::int64_t keyLength = keys.shape(1);
    const std::int64_t blocks = keyLength / compressRatio;
    // With budget 2048 and ratio 4 the limit is 512 blocks: 2051 keys still make 512 blocks and
    // need no mask, while 2052 make 513 and do.
    if (budget / compressRatio >= blocks) return std::nullopt;
    return Qwen4ExpQSAMask::tokenMaskFromScores(blockScores(queries, keys, positions, compressRatio, kernels::bestBlockScorePath(), cache),
                                                keyLength, budget, compressRatio, base);
}

Array Qwen4ExpQSAIndexer::blockScoresOfRawKeys(const Array& queries, const Array& rawKeys, const Array& positions,
                                               std::int64_t compressRatio) const {
    return blockScoresOfRawKeys(queries, rawKeys, positions, compressRatio, kernels::bestBlockScorePath());
}

// Passes no cache, so block keys are built afresh for every block; the path argument lets a caller
// choose the kernel.
Array Qwen4ExpQSAIndexer::blockScoresOfRawKeys(const Array& queries, const Array& rawKeys, const Array& positions, std::int64_t compressRatio,
                                               kernels::BlockScorePath path) const {
    return blockScores(queries, rawKeys, positions, compressRatio, path, nullptr);
}

// Gives scores [B, L, blocks] in float32, with the query heads already combined by the kernel.
// Queries must arrive normalised and rotated, whereas keys are raw and are pooled, normalised and
// rotated per block. A key batch of 1 serves all query rows.
Array Qwen4ExpQSAIndexer::blockScores(const Array& queries, const Array& rawKeys, const Array& positions, std::int64_t compressRatio,
                                      kernels::BlockScorePath path, Qwen4ExpQSAKVCache* cache) const {
    if (queries.ndim() != 4 || rawKeys.ndim() != 3 || queries.shape(3) != rawKeys.shape(2) || rawKeys.shape(2) < rope_.rotaryDim() ||
        rawKeys.shape(2) > 1024 || rawKeys.shape(2) % 8 != 0 || (queries.shape(0) != rawKeys.shape(0) && rawKeys.shape(0) != 1) || compressRatio < 1) {
        qwen4ExpPreconditionFailure("Block scores of raw keys take queries [B, H, L, D] and keys [B, T, D] with D a multiple of 8 from 64 to 1024, not " +
                                    shapeText(queries.shape()) + " and " + shapeText(rawKeys.shape()) + ".");
    }
    // Two axes mean one position per token for all rotary slots; three axes carry a separate
    // position row for each of the three rotary sections.
    const bool threeAxes = positions.ndim() == 3;
    if ((positions.ndim() != 2 && !threeAxes) || positions.shape(-1) != rawKeys.shape(1) || (threeAxes && positions.shape(0) != 3) ||
        (positions.shape(-2) != queries.shape(0) && positions.shape(-2) != 1)) {
        qwen4ExpPreconditionFailure("Block positions " + shapeText(positions.shape()) + " do not fit the keys " + shapeText(rawKeys.shape()) + ".");
    }
    qwen4ExpRequire(kernels::blockScorePathAvailable(path), "This CPU cannot run the chosen block-score kernel.");
    const std::int64_t batch = queries.shape(0), heads = queries.shape(1), length = queries.shape(2), width = queries.shape(3);
    const std::int64_t tokens = rawKeys.shape(1), blocks = tokens / compressRatio, half = rope_.rotaryDim() / 2;
    const Dtype dtype = rawKeys.dtype();
    const bool supported = dtype == Dtype::float32 || dtype == Dtype::bfloat16 || dtype == Dtype::float16;
    // The kernels read float32, bfloat16 and float16 keys directly; any other dtype is converted
    // first. Contiguous storage is needed because rows are addressed by plain pointer arithmetic
    // below.
    const Array keys = contiguous(supported ? rawKeys : astype(rawKeys, Dtype::float32));
    const kernels::KeyElement element = keys.dtype() == Dtype::bfloat16  ? kernels::KeyElement::bfloat16
                                        : keys.dtype() == Dtype::float16 ? kernels::KeyElement::float16
                                                                         : kernels::KeyElement::float32;
    const Array q = contiguous(astype(queries, Dtype::float32));
    // Positions are read where they are when each row is contiguous (a slice of the cache's
    // longer buffer is), so a step copies none of them.
    const Array where = positions.dtype() == Dtype::int32 && positions.strides().back() == 1 ? positions : contiguous(astype(positions, Dtype::int32));
    const Qwen4ExpRMSNorm& norm = childAs<Qwen4ExpRMSNorm>("k_layernorm");
    // This array, like the keys, queries and positions above, must outlive the parallel loop,
    // since the problems hold only raw pointers into them.
    const Array normWeight = contiguous(norm.appliedWeight());
    const std::int64_t positionRows = positions.shape(-2);

    // Kept block keys: only for keys of their own per batch row (rows sharing keys would write one
    // block at once), dropped when the dtype, width, ratio or norm weight differ from theirs.
    Qwen4ExpQSAKVCache::IndexerBlockKeys* kept = cache != nullptr && keys.shape(0) == batch ? &cache->indexerBlockKeys() : nullptr;
    if (kept != nullptr) {
        // The norm weight is compared by buffer and offset, not by value, which costs nothing per
        // step. Replacing the weight with another array therefore discards the kept blocks.
        const Array& weight = norm.parameter("weight");
        const bool same = kept->keys.valid() && kept->keys.dtype() == keys.dtype() && kept->keys.shape(0) == batch && kept->keys.shape(2) == width &&
                          kept->compressRatio == compressRatio && kept->source.sharesBufferWith(weight) && kept->source.offset() == weight.offset();
        if (!same) *kept = {Array(), 0, weight, compressRatio};
        // If the cache now holds fewer blocks than were kept, the surplus is forgotten and will be
        // computed again from the new keys.
        kept->count = std::min(kept->count, blocks);
        const std::int64_t capacity = kept->keys.valid() ? kept->keys.shape(1) : 0;
        if (blocks > capacity) {
            // Grows to a multiple of 256 blocks or by half, whichever is larger, so copies stay
            // rare. At capacity 512, block 513 gives max(768, 768) = 768; at capacity 1152, block
            // 1153 gives max(1280, 1728) = 1728.
            Array buffer = Array::empty({batch, std::max((blocks + 255) / 256 * 256, capacity + capacity / 2), width}, keys.dtype());
            // Only finished blocks are copied. The rest of the buffer is uninitialised, and the
            // count passed as cachedBlocks marks where valid data ends.
            if (kept->count > 0) {
                const Shape stop{batch, kept->count, width};
                slice_update_in_place(buffer, slice(kept->keys, {0, 0, 0}, stop), {0, 0, 0}, stop);
            }
            kept->keys = std::move(buffer);
        }
    }
    // Allocated without clearing, which is sound because the ranges below cover every block of
    // every row.
    Array scores = Array::empty({batch, length, blocks}, Dtype::float32);
    std::vector<kernels::BlockScoreProblem> problems(static_cast<std::size_t>(batch));
    for (std::int64_t b = 0; b < batch; ++b) {
        kernels::BlockScoreProblem& p = problems[static_cast<std::size_t>(b)];
        p.keys = static_cast<const char*>(keys.raw_data()) + (keys.shape(0) == 1 ? 0 : b) * tokens * width * static_cast<std::int64_t>(keys.itemsize());
        p.element = element;
        p.tokens = tokens;
        p.width = width;
        p.compressRatio = compressRatio;
        p.normWeight = normWeight.data<float>();
        p.eps = norm.eps();
        p.rotaryHalf = half;
        p.frequencies = rope_.invFreq().data();
        const std::int64_t row = positionRows == 1 ? 0 : b;
        for (std::int64_t j = 0; j < half; ++j) {
            // Each rotary slot gets a pointer to the position row of its own section. Offsets come
            // from the strides and not the shape, because the positions may be a slice of a longer
            // buffer.
            const std::int64_t axis = threeAxes ? rope_.axisOfSlot(j) : 0;
            p.slotPositions[j] = where.data<std::int32_t>() + (threeAxes ? axis * where.strides()[0] : 0) + row * where.strides()[where.ndim() - 2];
        }
        p.queries = q.data<float>() + b * heads * length * width;
        p.heads = heads;
        p.length = length;
        p.scores = static_cast<float*>(scores.mutable_data()) + b * length * blocks;
        p.blocks = blocks;
        if (kept != nullptr) {
            // Rows are spaced by the buffer's capacity, shape(1), not by the current block count.
            // The kernel writes newly built blocks through this pointer.
            p.blockKeys = static_cast<char*>(const_cast<void*>(kept->keys.raw_data())) + b * kept->keys.shape(1) * width * static_cast<std::int64_t>(keys.itemsize());
            p.cachedBlocks = kept->count;
        }
    }
    // A few ranges per thread, taken as threads come free: a decode step's thousand blocks are
    // otherwise a round and a half of ranges, the last of which the other threads wait for.
    ThreadPool& pool = ThreadPool::shared();
    // For one row of 1000 blocks and 8 threads this gives 1000 / 32 = 31 blocks per range; the
    // clamp keeps ranges between 8 and 64.
    const std::int64_t range = std::clamp<std::int64_t>(batch * blocks / (4 * static_cast<std::int64_t>(pool.threadCount())), 8, 64);
    pool.parallelForChunks(batch * blocks, range, [&](std::int64_t begin, std::int64_t end) {
        while (begin < end) {
            // Rows are laid end to end in one index, so a range may cross a row boundary and is
            // cut there: with 100 blocks per row, 90 to 110 becomes blocks 90 to 99 of row 0 and 0
            // to 9 of row 1. With no blocks the loop body, and its division, is not entered.
            const std::int64_t b = begin / blocks;
            const std::int64_t last = std::min(end, (b + 1) * blocks);
            kernels::blockScores(problems[static_cast<std::size_t>(b)], begin - b * blocks, last - b * blocks, path);
            begin = last;
        }
    });
    // Raised only after the parallel pass, when all the new blocks are in the buffer; the ranges
    // must see the old count while they run.
    if (kept != nullptr) kept->count = blocks;
    return scores;
}

}  // namespace korvel::brightarc
