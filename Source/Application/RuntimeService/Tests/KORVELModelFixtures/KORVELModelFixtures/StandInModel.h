#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/LanguageModel.h"

namespace korvel::models::fixtures {

// The "model_type" of the stand-in model.
inline const std::string standInModelType = "stand_in";

// A small decoder that stands in for a real architecture in tests of loading and generation. It
// has the module tree and checkpoint keys of a Llama-style model ("model.embed_tokens",
// "model.layers.N.self_attn.{q,k,v,o}_proj", "…input_layernorm", "…post_attention_layernorm",
// "…mlp.{gate,up,down}_proj", "model.norm", "lm_head" when untied, and "…mlp.experts", a
// SwitchLinear, when "num_experts" is above 0), and a real forward pass: float32 activations,
// RMS norms, grouped-query attention through the caches without positions, a SwiGLU block and
// the head (the embedding table when tied). It is no model of any published network.
//
// config.json: "vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers",
// "num_attention_heads" (required), "num_key_value_heads" (= heads), "tie_word_embeddings"
// (true), "num_experts" (0), "rms_norm_eps" (1e-5).
class StandInModel final : public LanguageModel {
public:
    // ModelError for a configuration that lacks a size or whose sizes do not fit together.
    explicit StandInModel(const nlohmann::json& configuration);
    static std::shared_ptr<LanguageModel> create(const std::string& configurationBytes);

    mx::Array forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly = false) const override;
    std::vector<int> kvHeads() const override;

private:
    std::int64_t layers_;
    std::int64_t heads_;
    std::int64_t kvHeads_;
    std::int64_t headDimensions_;
    bool tied_;
    bool experts_;
    float eps_;
};

// A tiny stand-in configuration: vocabulary `vocabularySize` (by default as large as the Qwen 3
// fixture tokenizer, with which checkpoints are written and loaded), width 64, MLP 128, two
// layers of four query and two key/value heads, tied.
nlohmann::json standInConfiguration(std::int64_t vocabularySize = qwen3FixtureVocabularySize);

// Adds the stand-in to the shared language-model registry (idempotent), so generic loading
// finds it.
void registerStandInModel();

}  // namespace korvel::models::fixtures
