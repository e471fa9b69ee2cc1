#pragma once

// The attention of the BrightArc layers whose type is "full_attention": grouped-query attention
// with per-head RMS-normalised queries and keys, multimodal rotary positions on the first 64
// channels of each head, an element-wise sigmoid output gate taken from the query projection, a
// growing key/value cache, and the block-sparse mask of its indexer ANDed with the caller's mask.
// The cache holds the normalised, rotated keys in x's dtype. One forward pass at a time uses a
// layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "KORVELArray/Linear.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpFusionLevel.h"
#include "KORVELBrightArcNative/Qwen4ExpLayerBenchAblation.h"
#include "KORVELBrightArcNative/Qwen4ExpMRoPE.h"
#include "KORVELBrightArcNative/Qwen4ExpParityCapture.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAIndexer.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"

namespace korvel::brightarc {

class Qwen4ExpQSAAttention final : public mx::Module {
public:
    // Without a cache the indexer uses these.
    static constexpr std::int64_t defaultBudget = 2048;
    static constexpr std::int64_t defaultCompressRatio = 4;

    // Children "q_proj" (hidden → heads · headDim · 2: per head the query, then the gate),
    // "k_proj", "v_proj", "o_proj", "q_norm", "k_norm", "indexer". Throws mx::ArrayError for a
    // head size below 64, head counts that do not divide, or an indexer it cannot build.
    Qwen4ExpQSAAttention(const Qwen4ExpTextConfiguration& configuration, float rmsNormEps,
                         const std::optional<Qwen4ExpQuantizationSpec>& quantization, Qwen4ExpLayerBenchAblation ablation,
                         Qwen4ExpFusionLevel fusionLevel);

    // x [B, L, hidden] → [B, L, hidden] in x's dtype. Position ids [B or 1, L] or [3, B or 1, L]
    // (null: text positions from the cache's offset, or 0); `mask` broadcastable to
    // [B, heads, L, ≥ keys], bool (true: attend) or additive, or null. A step of several queries
    // with no mask from the caller or the indexer is causal from the cache's offset before it;
    // a single query then sees every key. Throws mx::ArrayError for inputs of the wrong shape.
    mx::Array operator()(const mx::Array& x, Qwen4ExpQSAKVCache* cache = nullptr, const mx::Array& positionIDs = {},
                         const mx::Array& mask = {});

    // Fuses q_proj, k_proj and v_proj into one product, once.
    void fuseInputProjections();
    bool hasFusedInputProjections() const { return fusedQKV_ != nullptr; }
    const std::shared_ptr<mx::Linear>& fusedInputProjection() const { return fusedQKV_; }
    void setParityCapture(bool enabled);
    void setAblation(Qwen4ExpLayerBenchAblation ablation) { ablation_ = ablation; }

    // Bool [B, 1, L, K]: key j visible to query i iff j ≤ offset + i (and, with left padding, j
    // at or after the row's padding). Throws mx::ArrayError for negative sizes, positions past 32
    // bits or a padding list whose length is not `batch`.
    static mx::Array causalMask(std::int64_t batch, std::int64_t queryLength, std::int64_t keyLength, std::int64_t offset);
    static mx::Array causalMask(std::int64_t batch, std::int64_t queryLength, std::int64_t keyLength, std::int64_t offset,
                                const std::vector<std::int64_t>& leftPadding);

    const Qwen4ExpParityCapture& lastParityCapture() const { return lastParityCapture_; }
    bool captureParity() const { return captureParity_; }
    Qwen4ExpLayerBenchAblation ablation() const { return ablation_; }
    Qwen4ExpFusionLevel fusionLevel() const { return fusionLevel_; }
    std::int64_t numAttentionHeads() const { return numAttentionHeads_; }
    std::int64_t numKeyValueHeads() const { return numKeyValueHeads_; }
    std::int64_t headDim() const { return headDim_; }
    float scale() const { return scale_; }
    const Qwen4ExpQSAIndexer& indexer() const { return childAs<Qwen4ExpQSAIndexer>("indexer"); }
    const Qwen4ExpMRoPE& rotaryEmbedding() const { return rotaryEmbedding_; }

private:
    std::int64_t hiddenSize_;
    std::int64_t numAttentionHeads_;
    std::int64_t numKeyValueHeads_;
    std::int64_t headDim_;
    float scale_;
    Qwen4ExpMRoPE rotaryEmbedding_;
    Qwen4ExpParityCapture lastParityCapture_;
    bool captureParity_ = false;
    std::shared_ptr<mx::Linear> fusedQKV_;
    Qwen4ExpLayerBenchAblation ablation_;
    Qwen4ExpFusionLevel fusionLevel_;
};

}  // namespace korvel::brightarc
