#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/LlamaConfiguration.h"
#include "KORVELModels/LlamaRoPE.h"

namespace korvel::models {

// The Llama decoder ("model_type" "llama"): pre-norm blocks of grouped-query attention with
// rotary embeddings over the halves of each head, and a SwiGLU feed-forward block; float32
// activations over float or packed weights. Checkpoint keys: "model.embed_tokens",
// "model.layers.N.{input_layernorm, self_attn.{q,k,v,o}_proj, post_attention_layernorm,
// mlp.{gate,up,down}_proj}", "model.norm", and "lm_head" only when the embeddings are untied.
//
// Built and loaded by one owner; afterwards `forward` may run on several threads at once, each
// with its own caches. A decode step reads each weight once: q, k and v (and gate and up) run as
// one product over their rows together, and the threads of that product rotate each head as its
// rows come in and write keys and values straight into caches that hand out their rows (the
// other small steps on one row stay on the calling thread); only the positions asked for reach
// the head.
class LlamaModel final : public LanguageModel {
public:
    explicit LlamaModel(LlamaConfiguration configuration);
    ~LlamaModel() override;

    // The model of a config.json's bytes. Throws ModelLoadingError for a configuration that
    // `LlamaConfiguration::decode` refuses or that is not JSON.
    static std::shared_ptr<LanguageModel> create(const std::string& configurationBytes);

    const LlamaConfiguration& configuration() const { return configuration_; }
    const LlamaRoPE& rope() const { return rope_; }

    // Tokens [B, L] of an integer dtype (ModelError otherwise, or for a cache list that is
    // neither empty nor one per layer).
    mx::Array forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly = false) const override;
    // A packed head (tied or not, without a bias) finds the peak of one sequence's logits.
    mx::Array forwardFindingPeak(const mx::Array& tokens, const KVCacheList& caches, std::optional<LogitsPeak>& peak) const override;
    std::vector<int> kvHeads() const override;
    // The checkpoint's dtype when it is 16-bit (read from the final norm's weight).
    std::optional<mx::Dtype> cacheStorage() const override;

    // After the parameters are in, resolves the layers once so that a forward pass looks
    // nothing up by name and converts no norm weight.
    void update(const mx::ParameterMap& values, mx::UpdateVerification verification = mx::UpdateVerification::all) override;

protected:
    // Drops the rotary frequency tables some conversions keep. A tied model whose checkpoint
    // holds "lm_head" tensors is refused (ModelLoadingError): the two disagree on what the head is.
    mx::ParameterMap sanitizeWeights(mx::ParameterMap weights) const override;

private:
    struct Resolved;
    void resolve();
    mx::Array run(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly, std::optional<LogitsPeak>* peak) const;

    LlamaConfiguration configuration_;
    LlamaRoPE rope_;
    std::shared_ptr<const Resolved> resolved_;
};

}  // namespace korvel::models
