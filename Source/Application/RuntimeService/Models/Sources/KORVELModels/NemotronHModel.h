#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/NemotronHConfiguration.h"

namespace korvel::models {

// The Nemotron-H network ("model_type" "nemotron_h"): pre-norm layers, each one mixer (Mamba-2,
// attention without positions, routed relu² experts, or a dense relu² block) added to the
// residual, then the final norm and an untied head. Float32 activations over float or packed
// weights; the Mamba state-space state is float32. Checkpoint keys: "backbone.embeddings",
// "backbone.layers.N.norm", "backbone.layers.N.mixer.…" (see NemotronHLayers.h),
// "backbone.norm_f" and "lm_head" (absent when the embeddings are tied).
//
// Caches: one per Mamba or attention layer, in layer order: a MambaCache (slot 0 the last K − 1
// pre-convolution rows [B, K − 1, C], slot 1 the state [B, H, P, N]; an empty slot starts at
// zeros, a set one continues from what it holds) or a key/value cache. A run of several
// positions goes through the Mamba state in chunks of 256; one position through the recurrence.
//
// Built and loaded by one owner; afterwards `forward` may run on several threads at once, each
// with its own caches.
class NemotronHModel final : public LanguageModel {
public:
    explicit NemotronHModel(NemotronHConfiguration configuration);
    ~NemotronHModel() override;

    // The model of a config.json's bytes, which may spell an unbounded limit as the bare token
    // Infinity as Python writes it. Throws ModelLoadingError for what
    // `NemotronHConfiguration::decode` refuses or text that is not JSON.
    static std::shared_ptr<LanguageModel> create(const std::string& configurationBytes);
    // config.json's bytes as a JSON object, with bare Infinity, -Infinity and NaN tokens read as
    // null. ModelLoadingError (`invalidFile`) otherwise.
    static nlohmann::json parseConfiguration(const std::string& configurationBytes);

    const NemotronHConfiguration& configuration() const { return configuration_; }

    // Tokens [B, L] of an integer dtype (ModelError otherwise, or for caches that are neither
    // empty nor one of the right kind per Mamba or attention layer). Without caches the sequence
    // starts fresh and its state is dropped afterwards.
    mx::Array forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly = false) const override;
    KVCacheList newCache(const GenerateParameters* parameters = nullptr) const override;
    // The key/value heads of each attention layer.
    std::vector<int> kvHeads() const override;
    // The checkpoint's dtype when it is 16-bit (read from the final norm's weight).
    std::optional<mx::Dtype> cacheStorage() const override;
    // Every layer, with the library's default keys.
    std::vector<LoRALayer> loraLayers() const override;

    // Runs the update, then `resolveLayers`.
    void update(const mx::ParameterMap& values, mx::UpdateVerification verification = mx::UpdateVerification::all) override;
    // Looks every layer up again and converts its small float weights: after the parameters were
    // set, or after a module of the tree was replaced by another form. Until then `forward` throws.
    void resolveLayers();
    // Fresh caches whose key/value caches store `storage` (none: the keys' own dtype).
    KVCacheList cachesStoring(std::optional<mx::Dtype> storage) const;

protected:
    // Prepares weights of the original (non-MLX) layout: drops "mtp." keys (the multi-token
    // prediction head), moves convolution weights [C, 1, K] to [C, K, 1], and stacks per-expert
    // "mixer.experts.E.{up,down}_proj" tensors into "mixer.switch_mlp.{fc1,fc2}". A stacked key
    // that is also present, or experts that are not numbered 0 … E − 1, fail with ModelLoadingError.
    mx::ParameterMap sanitizeWeights(mx::ParameterMap weights) const override;

private:
    struct Resolved;

    NemotronHConfiguration configuration_;
    std::shared_ptr<const Resolved> resolved_;
};

}  // namespace korvel::models
