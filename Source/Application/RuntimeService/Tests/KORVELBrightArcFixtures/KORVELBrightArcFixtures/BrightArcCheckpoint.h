#pragma once

// Tiny BrightArc checkpoints written on the fly, in the real layout: config.json ("qwen4_exp" with
// its "text_config", "vision_config" and a "quantization" object naming the 8-bit g64 router and
// shared gate of every layer), the index, safetensors shards (each layer's experts in the second
// shard, everything else in the first), raw checkpoint names (the head under
// "language_model.lm_head.", a rotary table, a "model."-prefixed key no loader takes, the n-gram
// shards under "….ngram_embedding.shards.<s>."), and the Qwen 3 fixture tokenizer files.
// Weights are random for a seed: 4-bit g32 affine matrices, scales, biases and unpacked tensors in
// one dtype, the n-gram tables' scales and biases in bfloat16 always.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"

namespace korvel::brightarc::fixtures {

// The small network: hidden 64; layers linear ×3 then full; "ple_layer_ids" [2]; 4 heads and
// 2 KV heads of 96; linear 2 key and 4 value heads of 32; both kernels 4; 8 experts, top 2, of
// width 32, shared expert 64; indexer 4 heads of 64, budget 8, ratio 4; "hc_lowrank" 32; n-gram
// base 61; "ple_embed_dim" 512; vocabulary 512; end of sequence 7.
nlohmann::json tinyTextConfigurationJSON();
// The whole config.json around a text configuration: the vision tower's section, the token ids,
// and the main 4-bit g32 "affine" quantisation with 8-bit g64 entries for every layer's
// "mlp.gate" and "mlp.shared_expert_gate".
nlohmann::json checkpointConfigurationJSON(const nlohmann::json& textConfiguration, const Qwen4ExpVisionConfiguration& vision);

// The runtime's checkpoint: the small network at the pinned vocabulary of 248,320 (about 20 MB of
// embedding and head), with "max_position_embeddings" as asked.
nlohmann::json runtimeTextConfigurationJSON(std::int64_t maxPositionEmbeddings);
// The tower the runtime's pictures are made for: the tiny tower with the preprocessor's patch 16
// (merge 2, temporal 2).
Qwen4ExpVisionConfiguration runtimeVision();
// The pin a checkpoint of `configuration` (a whole config.json) passes: its layer count, sizes,
// experts, per-layer embedding layers, vocabulary and vision tower, the 4-bit g32 body and 8-bit
// g64 gates.
BrightArcPinnedModel runtimePinFor(const nlohmann::json& configuration);

struct BrightArcCheckpoint {
    nlohmann::json configuration;                                    // config.json
    std::map<std::string, std::string> weightMap;                    // the index's "weight_map"
    std::map<std::string, std::map<std::string, mx::Array>> files;   // file name → tensors
    // Every tensor by its checkpoint name, as written.
    mx::ParameterMap tensors() const;
    // Moves a tensor to another file (index included).
    void move(const std::string& key, const std::string& file);
    // Adds a tensor to a file and the index.
    void add(const std::string& key, const std::string& file, const mx::Array& value);
    // Removes a tensor from its file and the index.
    void remove(const std::string& key);
};

struct BrightArcCheckpointOptions {
    std::uint32_t seed = 1;
    // Unpacked tensors, scales and biases (n-gram scales and biases stay bfloat16).
    mx::Dtype dtype = mx::Dtype::float32;
    Qwen4ExpVisionConfiguration vision;
};
// Options with the tiny vision tower of `tinyVision()`.
BrightArcCheckpointOptions tinyCheckpointOptions(std::uint32_t seed = 1, mx::Dtype dtype = mx::Dtype::float32);

// Random tensors for the network `textConfiguration` describes, in the layout above.
BrightArcCheckpoint makeBrightArcCheckpoint(const nlohmann::json& textConfiguration, const BrightArcCheckpointOptions& options);
// Writes config.json, the index, the shards, both preprocessor configurations and (when asked)
// the tokenizer files into `folder`.
void writeBrightArcCheckpoint(const std::filesystem::path& folder, const BrightArcCheckpoint& checkpoint, bool withTokenizer = true);

}  // namespace korvel::brightarc::fixtures
