#include "KORVELBrightArcNative/Qwen4ExpQSAIndexer.h"

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAMask.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

const Qwen4ExpTextConfiguration& checkedIndexer(const Qwen4ExpTextConfiguration& configuration) {
    if (configuration.indexerKVHeads != 1 || configuration.indexerHeadDim < 64 || configuration.indexerNHeads < 1) {
        qwen4ExpPreconditionFailure("A sparse-attention indexer needs one key head, a head size of at least 64 and at least one query head, "
                                    "not " + std::to_string(configuration.indexerKVHeads) + " key heads of " +
                                    std::to_string(configuration.indexerHeadDim) + " and " + std::to_string(configuration.indexerNHeads) +
                                    " query heads.");
    }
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
    const Array projected = childAs<Linear>("index_qk_proj")(hiddenStates);
    return reshape(projected, {hiddenStates.shape(0), hiddenStates.shape(1), nHeads_ + 1, headDim_});
}

std::pair<Array, Array> Qwen4ExpQSAIndexer::operator()(const Array& hiddenStates) const { return split(project(hiddenStates)); }

std::pair<Array, Array> Qwen4ExpQSAIndexer::split(const Array& projected) const {
    if (projected.ndim() != 4 || projected.shape(2) != nHeads_ + 1 || projected.shape(3) != headDim_) {
        qwen4ExpPreconditionFailure("The indexer's projection is [B, L, " + std::to_string(nHeads_ + 1) + ", " + std::to_string(headDim_) +
                                    "], not " + shapeText(projected.shape()) + ".");
    }
    const std::int64_t batch = projected.shape(0);
    const std::int64_t length = projected.shape(1);
    const Array queries = slice(projected, {0, 0, 0, 0}, {batch, length, nHeads_, headDim_});
    const Array keys = squeeze(slice(projected, {0, 0, nHeads_, 0}, {batch, length, nHeads_ + 1, headDim_}), {2});
    return {swapaxes(childAs<Qwen4ExpRMSNorm>("q_layernorm")(queries), 1, 2), keys};
}

Array Qwen4ExpQSAIndexer::poolCompleteKeys(const Array& keys, std::int64_t compressRatio) {
    if (keys.ndim() != 3 || compressRatio < 1 || keys.shape(1) < compressRatio) {
        qwen4ExpPreconditionFailure("Pooling takes keys [B, T, D] with T ≥ c ≥ 1, not " + shapeText(keys.shape()) + " with c " +
                                    std::to_string(compressRatio) + ".");
    }
    const std::int64_t batch = keys.shape(0);
    const std::int64_t blocks = keys.shape(1) / compressRatio;
    const std::int64_t width = keys.shape(2);
    const Array complete = slice(keys, {0, 0, 0}, {batch, blocks * compressRatio, width});
    const Array grouped = reshape(astype(complete, Dtype::float32), {batch, blocks, compressRatio, width});
    return astype(mean(grouped, 2), keys.dtype());
}

Array Qwen4ExpQSAIndexer::pooledKeys(const Array& keys, std::int64_t compressRatio) const {
    return normalizePooledKeys(poolCompleteKeys(keys, compressRatio));
}

Array Qwen4ExpQSAIndexer::normalizePooledKeys(const Array& pooled) const {
    return expand_dims(childAs<Qwen4ExpRMSNorm>("k_layernorm")(pooled), 1);
}

std::optional<Array> Qwen4ExpQSAIndexer::makeMask(const Array& hiddenStates, const Array& positionIDs, Qwen4ExpQSAKVCache* cache,
                                                  std::int64_t compressRatio, std::int64_t budget) const {
    return makeMaskFromProjected(project(hiddenStates), positionIDs, cache, compressRatio, budget);
}

std::optional<Array> Qwen4ExpQSAIndexer::makeMaskFromProjected(const Array& projected, const Array& positionIDs, Qwen4ExpQSAKVCache* cache,
                                                               std::int64_t compressRatio, std::int64_t budget) const {
    if (compressRatio < 1 || budget < compressRatio) {
        qwen4ExpPreconditionFailure("A sparse-attention indexer needs a compress ratio of at least 1 and a budget of at least one block, not "
                                    "ratio " + std::to_string(compressRatio) + " and budget " + std::to_string(budget) + ".");
    }
    auto [queries, rawKeys] = split(projected);
    queries = rope_.apply(queries, positionIDs);
    std::int64_t base = 0;
    Array keys = rawKeys;
    Array positions = positionIDs;
    if (cache != nullptr) {
        base = cache->offset();
        cache->updateIndexer(rawKeys, positionIDs);
        keys = *cache->indexerKeysView();
        positions = *cache->indexerPositionsView();
    }
    const std::int64_t keyLength = keys.shape(1);
    const std::int64_t blocks = keyLength / compressRatio;
    if (budget / compressRatio >= blocks) return std::nullopt;
    // Each block turns at the position of its first token.
    Shape start(static_cast<std::size_t>(positions.ndim()), 0);
    Shape stop = positions.shape();
    Shape strides(static_cast<std::size_t>(positions.ndim()), 1);
    stop.back() = blocks * compressRatio;
    strides.back() = compressRatio;
    const Array blockPositions = slice(positions, start, stop, strides);
    const Array pooled = rope_.apply(pooledKeys(keys, compressRatio), blockPositions);
    return Qwen4ExpQSAMask::tokenMask(queries, pooled, keyLength, budget, compressRatio, base);
}

}  // namespace korvel::brightarc
