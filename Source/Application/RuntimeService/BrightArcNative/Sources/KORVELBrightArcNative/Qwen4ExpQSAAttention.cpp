/*
 * Computes gated grouped-query attention whose keys are limited both by the caller's mask and by a
 * block mask from the indexer. The projections of x, the indexer's included, are formed together,
 * then queries and keys are normalised and rotated, masked, attended, gated and projected back to
 * the hidden width. The indexer builds its mask before the key/value cache takes the new keys,
 * because both it and the default positions start from the offset before this step. The causal
 * mask builders are independent of that path and serve callers that want an explicit mask.
 */
#include "KORVELBrightArcNative/Qwen4ExpQSAAttention.h"

#include <climits>
#include <cmath>
#include <limits>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpLinearFusion.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

// Returns its argument so the constructor can run the check inside its first member initialiser,
// before the other members and the projections are derived from these sizes. The lower limit of 64
// matches the 64 rotary channels each head must hold.
const Qwen4ExpTextConfiguration& checkedAttention(const Qwen4ExpTextConfiguration& configuration) {
    const std::int64_t heads = configuration.numAttentionHeads;
    const std::int64_t kvHeads = configuration.numKeyValueHeads;
    if (configuration.headDim < 64 || heads < 1 || kvHeads < 1 || heads % kvHeads != 0) {
        qwen4ExpPreconditionFailure("A sparse attention needs heads of at least 64 channels and key/value heads that divide its heads, not " +
                                    std::to_string(heads) + " heads on " + std::to_string(kvHeads) + " of " +
                                    std::to_string(configuration.headDim) + ".");
    }
    // The constructor multiplies these widths without checks, so each product is proved here
    // first, including the doubled query width that makes room for the gate.
    const auto queryWidth = checkedMultiply(heads, configuration.headDim);
    if (!queryWidth || !checkedMultiply(*queryWidth, std::int64_t{2}) || !checkedMultiply(kvHeads, configuration.headDim)) {
        qwen4ExpPreconditionFailure("A sparse attention's projection widths overflow.");
    }
    return configuration;
}

// The first `length` entries of the last axis.
Array firstKeys(const Array& mask, std::int64_t length) {
    // A mask already as long as the keys is returned as it is, and a longer one loses its tail.
    if (mask.shape(-1) == length) return mask;
    Shape stop = mask.shape();
    stop.back() = length;
    return slice(mask, Shape(static_cast<std::size_t>(mask.ndim()), 0), stop);
}

void requireBatchAxis(std::int64_t size, const char* what) {
    if (size < 0 || size > INT32_MAX) qwen4ExpPreconditionFailure(std::string("A causal mask's ") + what + " must fit 32 bits.");
}

}  // namespace

// The rotary sections 11 + 11 + 10 give 32 slots, one per channel pair of the 64 rotated channels;
// the indexer uses the same settings.
Qwen4ExpQSAAttention::Qwen4ExpQSAAttention(const Qwen4ExpTextConfiguration& configuration, float rmsNormEps,
                                           const std::optional<Qwen4ExpQuantizationSpec>& quantization, Qwen4ExpLayerBenchAblation ablation,
                                           Qwen4ExpFusionLevel fusionLevel)
    : hiddenSize_(checkedAttention(configuration).hiddenSize),
      numAttentionHeads_(configuration.numAttentionHeads),
      numKeyValueHeads_(configuration.numKeyValueHeads),
      headDim_(configuration.headDim),
      scale_(1.0f / std::sqrt(static_cast<float>(configuration.headDim))),
      rotaryEmbedding_(64, 1e7f, {11, 11, 10}),
      ablation_(ablation),
      fusionLevel_(fusionLevel) {
    // Twice the query width because the gate shares this projection: 8 heads of 64 channels give
    // 1024 outputs, 128 per head.
    registerChild("q_proj", qwen4ExpLinear(hiddenSize_, numAttentionHeads_ * headDim_ * 2, false, quantization));
    registerChild("k_proj", qwen4ExpLinear(hiddenSize_, numKeyValueHeads_ * headDim_, false, quantization));
    registerChild("v_proj", qwen4ExpLinear(hiddenSize_, numKeyValueHeads_ * headDim_, false, quantization));
    registerChild("o_proj", qwen4ExpLinear(numAttentionHeads_ * headDim_, hiddenSize_, false, quantization));
    registerChild("q_norm", std::make_shared<Qwen4ExpRMSNorm>(headDim_, std::nullopt, rmsNormEps));
    registerChild("k_norm", std::make_shared<Qwen4ExpRMSNorm>(headDim_, std::nullopt, rmsNormEps));
    registerChild("indexer", std::make_shared<Qwen4ExpQSAIndexer>(configuration, rmsNormEps, quantization));
}

// Queries and keys stay [B, L, heads, d] until the rotary step, which leaves them [B, heads, L,
// d], the layout the cache and the attention call use. The ablation switches can skip the norms or
// the attention itself without changing the output shape.
Array Qwen4ExpQSAAttention::operator()(const Array& x, Qwen4ExpQSAKVCache* cache, const Array& positionIDs, const Array& mask) {
    if (x.ndim() != 3 || x.shape(2) != hiddenSize_) {
        qwen4ExpPreconditionFailure("A sparse attention of width " + std::to_string(hiddenSize_) + " takes x [B, L, " + std::to_string(hiddenSize_) +
                                    "], not " + shapeText(x.shape()) + ".");
    }
    const std::int64_t batch = x.shape(0);
    const std::int64_t length = x.shape(1);
    const std::int64_t heads = numAttentionHeads_;
    const std::int64_t kvHeads = numKeyValueHeads_;
    const std::int64_t d = headDim_;
    const bool normalise = ablation_ != Qwen4ExpLayerBenchAblation::norms;
    // Read before the cache is updated, so default positions of a decode step continue from the
    // keys already held.
    const std::int64_t offsetBefore = cache != nullptr ? cache->offset() : 0;
    const Array positions = positionIDs.valid() ? positionIDs : Qwen4ExpMRoPE::textPositionIDs(length, offsetBefore);

    // The projections, and the indexer's, read x: one product, its rows shared out together.
    const bool attend = ablation_ != Qwen4ExpLayerBenchAblation::qsaAttn;
    std::vector<const Linear*> readers;
    if (fusedQKV_) readers = {fusedQKV_.get()};
    else readers = {&childAs<Linear>("q_proj"), &childAs<Linear>("k_proj"), &childAs<Linear>("v_proj")};
    // Appended last so that its product is products.back() whether the other three readers are
    // fused or separate.
    if (attend) readers.push_back(&indexer().projection());
    const std::vector<Array> products = qwen4ExpSharedInputProducts(x, readers);
    Array queryPart, keys, values;
    if (fusedQKV_) {
        // The two numbers are cut positions, not sizes. With 8 heads, 2 key/value heads and d = 64
        // the cuts are 1024 and 1152 of 1280 columns, leaving 128 each for keys and values. The
        // order must match the one in fuseInputProjections.
        const std::vector<Array> parts = split(products[0], {2 * heads * d, 2 * heads * d + kvHeads * d}, -1);
        queryPart = parts[0];
        keys = parts[1];
        values = parts[2];
    } else {
        queryPart = products[0];
        keys = products[1];
        values = products[2];
    }
    // Query and gate alternate head by head, so the split has to follow the reshape; cutting the
    // flat projection in half would mix heads.
    const std::vector<Array> queryAndGate = mx::split(reshape(queryPart, {batch, length, heads, 2 * d}), 2, -1);
    Array queries = queryAndGate[0];
    const Array gate = reshape(queryAndGate[1], {batch, length, heads * d});
    keys = reshape(keys, {batch, length, kvHeads, d});
    values = swapaxes(reshape(values, {batch, length, kvHeads, d}), 1, 2);
    const Qwen4ExpRMSNorm& queryNorm = childAs<Qwen4ExpRMSNorm>("q_norm");
    const Qwen4ExpRMSNorm& keyNorm = childAs<Qwen4ExpRMSNorm>("k_norm");
    Array queriesNormed, keysNormed;
    // The single pass never forms the normalised but unrotated arrays, so a parity capture, which
    // records them, takes the stepwise branch. So does a norm over groups smaller than a head.
    if (normalise && !captureParity_ && !queryNorm.groupSize() && !keyNorm.groupSize()) {
        // Each head normalised and turned in one pass, the same values as the two steps below.
        queries = astype(rotaryEmbedding_.applyNormed(queries, queryNorm.appliedWeight(), queryNorm.eps(), positions), x.dtype());
        keys = astype(rotaryEmbedding_.applyNormed(keys, keyNorm.appliedWeight(), keyNorm.eps(), positions), x.dtype());
    } else {
        if (normalise) queries = queryNorm(queries);
        if (normalise) keys = keyNorm(keys);
        queriesNormed = queries;
        keysNormed = keys;
        // Casting back to x's dtype keeps the cached keys in one dtype from step to step.
        queries = astype(rotaryEmbedding_.apply(swapaxes(queries, 1, 2), positions), x.dtype());
        keys = astype(rotaryEmbedding_.apply(swapaxes(keys, 1, 2), positions), x.dtype());
    }
    // Without capture the map is emptied on each pass, so it cannot show arrays of an earlier one.
    if (captureParity_) {
        lastParityCapture_ = {{"q_normed", queriesNormed}, {"k_normed", keysNormed}, {"v", values},
                              {"q_rope", queries},         {"k_rope", keys},         {"output_gate", gate}};
    } else {
        lastParityCapture_.clear();
    }

    std::optional<Array> sparse;
    if (attend) {
        const Qwen4ExpQSAIndexer& blockIndexer = indexer();
        const std::int64_t ratio = cache != nullptr ? cache->compressRatio() : defaultCompressRatio;
        const std::int64_t budget = cache != nullptr ? cache->budget() : defaultBudget;
        // Reuses the projection computed above instead of projecting x again. An empty result
        // means the budget covers every complete block, so no block mask is needed. This must
        // precede the cache update below, as the indexer takes the cache's offset as the position
        // of the first new query.
        sparse = blockIndexer.makeMaskFromProjected(blockIndexer.reshapeProjection(products.back()), positions, cache, ratio, budget);
    }
    Array allKeys = keys;
    Array allValues = values;
    if (cache != nullptr) std::tie(allKeys, allValues) = cache->update(keys, values);

    Array attended;
    if (attend) {
        const std::int64_t keyCount = allKeys.shape(2);
        fast::AttentionMask attentionMask;
        if (sparse && mask.valid()) {
            const Array callers = firstKeys(mask, keyCount);
            const Array blocks = firstKeys(*sparse, keyCount);
            // Two boolean masks are ANDed. With an additive mask, the caller's value survives
            // where the block is chosen and becomes minus infinity elsewhere, which removes the
            // key from the softmax.
            attentionMask.array = callers.dtype() == Dtype::bool_
                                      ? logical_and(callers, blocks)
                                      : where(blocks, callers, -std::numeric_limits<float>::infinity());
        } else if (sparse) {
            attentionMask.array = firstKeys(*sparse, keyCount);
        } else if (mask.valid()) {
            attentionMask.array = firstKeys(mask, keyCount);
        } else {
            // Each query sees the keys up to its own position: the new keys are the last ones.
            attentionMask.causal = length > 1;
        }
        const Array out = fast::scaled_dot_product_attention(queries, allKeys, allValues, scale_, attentionMask);
        attended = reshape(swapaxes(out, 1, 2), {batch, length, heads * d});
    } else {
        // Zeros of the same shape let the gate and the output projection still run. In this
        // ablation the key/value cache has been updated, but the indexer has neither run nor
        // stored its keys.
        attended = zeros({batch, length, heads * d}, queries.dtype());
    }
    const Array gated = multiply(attended, sigmoid(gate));
    const Array output = childAs<Linear>("o_proj")(gated);
    if (captureParity_) {
        lastParityCapture_.emplace("attended", attended);
        lastParityCapture_.emplace("gated_attended", gated);
        lastParityCapture_.emplace("output", output);
    }
    return output;
}

// Later calls return at once. Once the fused layer exists, the forward pass reads it instead of
// the three children, which stay registered.
void Qwen4ExpQSAAttention::fuseInputProjections() {
    if (fusedQKV_) return;
    fusedQKV_ = qwen4ExpFuseLinear({std::dynamic_pointer_cast<Linear>(module("q_proj")), std::dynamic_pointer_cast<Linear>(module("k_proj")),
                                    std::dynamic_pointer_cast<Linear>(module("v_proj"))});
}

void Qwen4ExpQSAAttention::setParityCapture(bool enabled) {
    captureParity_ = enabled;
    if (!enabled) lastParityCapture_.clear();
}

// Compares absolute positions: with offset 2, two queries and four keys, the queries stand at 2
// and 3, so the first sees keys 0 to 2 and the second keys 0 to 3.
Array Qwen4ExpQSAAttention::causalMask(std::int64_t batch, std::int64_t queryLength, std::int64_t keyLength, std::int64_t offset) {
    requireBatchAxis(batch, "batch");
    requireBatchAxis(queryLength, "query length");
    requireBatchAxis(keyLength, "key length");
    // The subtraction cannot overflow because the query length was already checked to lie between
    // 0 and INT32_MAX.
    if (offset < 0 || offset > INT32_MAX - queryLength) qwen4ExpPreconditionFailure("A causal mask's query positions must fit 32 bits.");
    const Array queryPositions = reshape(arange(static_cast<double>(offset), static_cast<double>(offset + queryLength), 1, Dtype::int32),
                                         {1, 1, queryLength, 1});
    const Array keyPositions = reshape(arange(keyLength, Dtype::int32), {1, 1, 1, keyLength});
    return broadcast_to(less_equal(keyPositions, queryPositions), {batch, 1, queryLength, keyLength});
}

Array Qwen4ExpQSAAttention::causalMask(std::int64_t batch, std::int64_t queryLength, std::int64_t keyLength, std::int64_t offset,
                                       const std::vector<std::int64_t>& leftPadding) {
    if (static_cast<std::int64_t>(leftPadding.size()) != batch) {
        qwen4ExpPreconditionFailure("A causal mask needs one left padding per batch row: " + std::to_string(leftPadding.size()) + " for " +
                                    std::to_string(batch) + ".");
    }
    std::vector<std::int32_t> padding;
    for (const std::int64_t value : leftPadding) {
        if (value < INT32_MIN || value > INT32_MAX) qwen4ExpPreconditionFailure("A left padding must fit 32 bits.");
        padding.push_back(static_cast<std::int32_t>(value));
    }
    const Array causal = causalMask(batch, queryLength, keyLength, offset);
    const Array keyPositions = reshape(arange(keyLength, Dtype::int32), {1, 1, 1, keyLength});
    // The padding has one entry per row and broadcasts over queries and keys: a padding of 2 hides
    // keys 0 and 1 of that row, while zero or a negative value hides none.
    return logical_and(causal, greater_equal(keyPositions, Array(padding, Shape{batch, 1, 1, 1})));
}

}  // namespace korvel::brightarc
