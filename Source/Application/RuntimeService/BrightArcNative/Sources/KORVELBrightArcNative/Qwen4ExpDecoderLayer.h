#pragma once

// One decoder layer of the BrightArc network: an optional per-layer n-gram embedding added to
// the residual streams, then the attention sub-block (gated delta-net on "linear_attention"
// layers, block-sparse attention on "full_attention" layers) and the mixture of experts, each
// behind its hyper-connection, which mixes the S streams into the sub-block's input and writes its
// output back into every stream with its own weight. The streams [B, T, S·H] stay in one tensor.
// The layer keeps no per-request state: the caller's cache carries it. One forward pass at a time;
// setters and `prepareFusion` must not run during one.

#include <cstdint>
#include <memory>
#include <optional>

#include "KORVELArray/Module.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpFusionLevel.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedDeltaNet.h"
#include "KORVELBrightArcNative/Qwen4ExpGatedResidual.h"
#include "KORVELBrightArcNative/Qwen4ExpLayerBenchAblation.h"
#include "KORVELBrightArcNative/Qwen4ExpLazyNGramStorage.h"
#include "KORVELBrightArcNative/Qwen4ExpPLELayer.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAAttention.h"
#include "KORVELBrightArcNative/Qwen4ExpSparseMoE.h"
#include "KORVELBrightArcNative/Qwen4ExpVerificationCapture.h"
#include "KORVELModels/KVCache.h"

namespace korvel::brightarc {

class Qwen4ExpDecoderLayer final : public mx::Module {
public:
    // Children "linear_attn" or "self_attn" (by the layer's type), "mlp" (always normalising its
    // top-k scores), "attn_hyper_connection", "mlp_hyper_connection" and, with a per-layer index,
    // "ple" (seed 0). Throws mx::ArrayError for a layer index outside "layer_types", a routed count
    // outside 1 … numExperts, or sizes the sub-blocks refuse.
    Qwen4ExpDecoderLayer(const Qwen4ExpTextConfiguration& configuration, std::int64_t layerIndex, std::optional<std::int64_t> pleLayerIndex,
                         float rmsNormEps, const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                         const std::optional<Qwen4ExpQuantizationSpec>& expertsQuantization,
                         std::shared_ptr<Qwen4ExpLazyNGramStorage> lazyNGramStorage = nullptr,
                         Qwen4ExpFusionLevel fusionLevel = Qwen4ExpFusionLevel::none,
                         Qwen4ExpLayerBenchAblation ablation = Qwen4ExpLayerBenchAblation::none,
                         std::shared_ptr<Qwen4ExpMoEStageProfiler> moeStageProfiler = nullptr,
                         std::optional<std::int64_t> routedExpertCount = std::nullopt);

    // Streams h [B, T, S·H] → the new streams. `cache` is required: an ArraysCache (four slots)
    // for linear layers and any layer with a per-layer embedding, a Qwen4ExpQSAKVCache for full
    // layers; `mask` goes unchanged to the embedding and the attention, `positionIDs` to the
    // sparse attention, the sink to the embedding and the gated delta-net. Throws mx::ArrayError
    // for a missing or wrong cache or streams of the wrong shape.
    mx::Array operator()(const mx::Array& h, const mx::Array& inputIDs, const mx::Array& mask, models::KVCache* cache,
                         const mx::Array& positionIDs = {}, const Qwen4ExpVerificationSink* verificationSink = nullptr);

    // o + w ⊗ y: every stream s of o [B, T, S·H] gains w[…, s] · y with y [B, T, H], w [B, T, S].
    static mx::Array inject(const mx::Array& branch, const mx::Array& streams, const mx::Array& weights);

    // Turns on the faster paths of `level` and those below it (each leaving the function unchanged
    // up to rounding); what is already prepared is kept.
    void prepareFusion(Qwen4ExpFusionLevel level);

    // Capture of the attention, both hyper-connections and the experts (not the embedding).
    void setParityCapture(bool enabled);
    // Throws Qwen4ExpRoutedExpertCountError outside 1 … numExperts.
    void setRoutedExpertCount(std::int64_t count) { mlp().setRoutedExpertCount(count); }
    void setAblation(Qwen4ExpLayerBenchAblation ablation);

    std::optional<Qwen4ExpNGramCacheStats> ngramCacheStats() const;
    std::optional<Qwen4ExpPLELookupStats> ngramLookupStats() const;
    void resetNgramLookupStats();

    std::int64_t layerIndex() const { return layerIndex_; }
    bool isLinear() const { return isLinear_; }
    bool captureParity() const { return captureParity_; }
    bool hasPLE() const { return module("ple") != nullptr; }
    Qwen4ExpSparseMoE& mlp() const { return childAs<Qwen4ExpSparseMoE>("mlp"); }
    Qwen4ExpGatedResidual& attnHyperConnection() const { return childAs<Qwen4ExpGatedResidual>("attn_hyper_connection"); }
    Qwen4ExpGatedResidual& mlpHyperConnection() const { return childAs<Qwen4ExpGatedResidual>("mlp_hyper_connection"); }
    Qwen4ExpGatedDeltaNet* linearAttn() const { return dynamic_cast<Qwen4ExpGatedDeltaNet*>(module("linear_attn").get()); }
    Qwen4ExpQSAAttention* selfAttn() const { return dynamic_cast<Qwen4ExpQSAAttention*>(module("self_attn").get()); }
    Qwen4ExpPLELayer* ple() const { return dynamic_cast<Qwen4ExpPLELayer*>(module("ple").get()); }

private:
    std::int64_t layerIndex_;
    bool isLinear_;
    std::int64_t streamCount_;
    bool captureParity_ = false;
};

}  // namespace korvel::brightarc
