#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::models {

enum class Gemma4LayerType { sliding, full };

// The rotary embedding of one layer type: pair i (of the head's first and second halves) turns by
// position · θ^(−2i/d) / factor while i < ⌊partialRotaryFactor · d/2⌋, and not at all after.
struct Gemma4RoPEParameters {
    double theta = 10000;
    double partialRotaryFactor = 1;
    double factor = 1;
};

// The attention of one decoder layer.
struct Gemma4LayerAttention {
    Gemma4LayerType type = Gemma4LayerType::sliding;
    std::int64_t headDimensions = 0;
    std::int64_t keyValueHeads = 0;
    // The layer has no value projection: its values are the raw key projection.
    bool valueFromKey = false;
};

// The text decoder of a Gemma 4 checkpoint ("text_config" of config.json).
struct Gemma4TextConfiguration {
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t layerCount = 0;
    std::int64_t vocabularySize = 0;
    std::int64_t attentionHeads = 0;
    // One entry per layer, in layer order.
    std::vector<Gemma4LayerAttention> layers;
    std::int64_t slidingWindow = 0;
    Gemma4RoPEParameters slidingRoPE{10000, 1, 1};
    Gemma4RoPEParameters fullRoPE{1000000, 0.25, 1};
    float rmsNormEps = 1e-6f;
    // z ↦ cap · tanh(z / cap) on the logits; none when the configuration sets it null.
    std::optional<float> finalLogitSoftcapping = 30.0f;
    // Image and video blocks attend both ways on sliding layers ("use_bidirectional_attention"
    // "vision"); otherwise every layer is causal.
    bool bidirectionalVision = false;

    // The mixture of experts that every layer adds beside its dense feed-forward block.
    bool enableMoE = false;
    std::int64_t numExperts = 0;
    std::int64_t topKExperts = 0;
    std::int64_t moeIntermediateSize = 0;

    // Reads "text_config". Throws ModelLoadingError (`invalidFile`, naming config.json and the
    // key) for a missing or malformed member, sizes that do not fit together, or a feature this
    // network does not compute (shared key/value layers, per-layer input embeddings, double-wide
    // MLPs, bidirectional attention everywhere, attention biases).
    static Gemma4TextConfiguration decode(const nlohmann::json& textConfiguration);
};

// The token ids of the media markers (top level of config.json); each may be absent.
struct Gemma4TokenIDs {
    std::optional<std::int32_t> image;           // "image_token_id", the image soft token
    std::optional<std::int32_t> audio;           // "audio_token_id"
    std::optional<std::int32_t> video;           // "video_token_id"
    std::optional<std::int32_t> beginOfImage;    // "boi_token_id"
    std::optional<std::int32_t> endOfImage;      // "eoi_token_id"
    std::optional<std::int32_t> beginOfAudio;    // "boa_token_id"
    std::optional<std::int32_t> endOfAudio;      // "eoa_token_index", else "eoa_token_id"
};

// The encoder-free image embedding of "gemma4_unified" ("vision_config"): tiles of
// patch · pooling pixels, one per soft token.
struct Gemma4UnifiedVisionConfiguration {
    std::int64_t patchSize = 16;          // "patch_size"
    std::int64_t poolingKernelSize = 3;   // "pooling_kernel_size"
    std::int64_t embedDimensions = 0;     // "mm_embed_dim"; the text model's width when absent
    std::int64_t positionTableSize = 0;   // "mm_posemb_size"
    float rmsNormEps = 1e-6f;             // "rms_norm_eps"

    // Values of one soft token's tile: (patch · pooling)² RGB pixels.
    std::int64_t tileValues() const { return patchSize * poolingKernelSize * patchSize * poolingKernelSize * 3; }
};

// The raw-waveform audio embedding of "gemma4_unified" ("audio_config"): one soft token per
// frame of samples.
struct Gemma4UnifiedAudioConfiguration {
    std::int64_t samplesPerToken = 640;   // "audio_embed_dim"
    float rmsNormEps = 1e-6f;             // "rms_norm_eps"
};

// The vision tower of "gemma4" checkpoints ("vision_config"): an encoder over patches of
// `patchSize` pixels, pooled `poolingKernelSize` × `poolingKernelSize` into soft tokens.
struct Gemma4VisionTowerConfiguration {
    std::int64_t hiddenSize = 0;             // "hidden_size"
    std::int64_t intermediateSize = 0;       // "intermediate_size"
    std::int64_t layerCount = 0;             // "num_hidden_layers"
    std::int64_t attentionHeads = 0;         // "num_attention_heads"
    std::int64_t keyValueHeads = 0;          // "num_key_value_heads" (the heads when absent)
    std::int64_t headDimensions = 0;         // "head_dim" (a multiple of 4: each half turns by one axis)
    std::int64_t patchSize = 16;             // "patch_size"
    std::int64_t poolingKernelSize = 3;      // "pooling_kernel_size"
    std::int64_t positionEmbeddingSize = 0;  // "position_embedding_size"
    double ropeTheta = 100;                  // "rope_parameters" → "rope_theta"
    bool standardize = false;                // "standardize"
    float rmsNormEps = 1e-6f;                // "rms_norm_eps"

    // Values of one patch: patch² RGB pixels.
    std::int64_t patchValues() const { return patchSize * patchSize * 3; }
};

// A Gemma 4 checkpoint's config.json: "model_type" "gemma4" (text decoder with an optional vision
// tower) or "gemma4_unified" (the same decoder with encoder-free image, video and audio
// embedding).
struct Gemma4Configuration {
    std::string modelType;
    Gemma4TextConfiguration text;
    Gemma4TokenIDs tokens;
    // The "vision_config" and "audio_config" objects as given; null when absent or null.
    nlohmann::json visionConfiguration;
    nlohmann::json audioConfiguration;
    // A unified model's media embeddings, when its configuration has those sections.
    std::optional<Gemma4UnifiedVisionConfiguration> unifiedVision;
    std::optional<Gemma4UnifiedAudioConfiguration> unifiedAudio;
    // A "gemma4" model's vision tower, when its configuration has "vision_config".
    std::optional<Gemma4VisionTowerConfiguration> visionTower;

    bool isUnified() const { return modelType == "gemma4_unified"; }

    // Throws ModelLoadingError as `Gemma4TextConfiguration::decode` does, and for another model
    // type, untied embeddings, an "audio_config" on a "gemma4" model (its audio tower is not
    // built here), or a vision tower with clipped linears.
    static Gemma4Configuration decode(const nlohmann::json& configuration);
};

// √hidden rounded to bfloat16, the factor of the token embeddings (62 for 3840).
float gemma4EmbeddingScale(std::int64_t hiddenSize);

// The float32 period 1/ωᵢ of each pair i < d/2 for a head of `headDimensions` (infinite for the
// pairs that do not turn), as `mx::fast::rope` takes them.
std::vector<float> gemma4RoPEPeriods(std::int64_t headDimensions, const Gemma4RoPEParameters& parameters);

}  // namespace korvel::models
