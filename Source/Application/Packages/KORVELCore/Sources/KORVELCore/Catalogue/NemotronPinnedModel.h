#pragma once

// The facts pinned for the one Nemotron checkpoint the runtime runs through its compatibility
// adapter: its identity, the digest of its exact config.json, the configuration that was
// reviewed key by key, its layer pattern, and the Mamba output projections that run with
// bfloat16 input. Every component that checks the pin reads it from here. Production uses
// `production()`; tests build their own pins around a fixture configuration. A plain value:
// any thread may read it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

struct NemotronPinnedModel {
    std::string modelID = "CM-NEMOTRON35-30B-A3B-4B";
    std::string repository = "mlx-community/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-4bit";
    // The approved commit of the repository (40 lower-case hexadecimal characters) and the SHA-256
    // of the exact config.json bytes (64). None until the checkpoint is pinned: then no revision
    // and no configuration is approved (fail closed).
    std::optional<std::string> revision;
    std::optional<std::string> configurationSHA256;

    // The reviewed configuration. Integers are JSON numbers compared by value, booleans JSON
    // booleans, texts JSON strings; keys not named anywhere here are not examined.
    std::vector<std::pair<std::string, std::int64_t>> integers{
        {"vocab_size", 131072},
        {"hidden_size", 2688},
        {"num_hidden_layers", 52},
        {"num_attention_heads", 32},
        {"num_key_value_heads", 2},
        {"head_dim", 128},
        {"mamba_num_heads", 64},
        {"mamba_head_dim", 64},
        {"ssm_state_size", 128},
        {"conv_kernel", 4},
        {"n_groups", 8},
        {"intermediate_size", 1856},
        {"moe_intermediate_size", 1856},
        {"moe_shared_expert_intermediate_size", 3712},
        {"n_routed_experts", 128},
        {"n_shared_experts", 1},
        {"num_experts_per_tok", 6},
        {"n_group", 1},
        {"topk_group", 1},
        {"max_position_embeddings", 262144},
        {"num_nextn_predict_layers", 1},
    };
    std::vector<std::pair<std::string, bool>> booleans{
        {"attention_bias", false},          {"mamba_proj_bias", false},
        {"mlp_bias", false},                {"use_bias", false},
        {"use_conv_bias", true},            {"tie_word_embeddings", false},
        {"norm_topk_prob", true},           {"moe_shared_expert_overlap", true},
        {"residual_in_fp32", false},        {"rescale_prenorm_residual", true},
    };
    std::vector<std::pair<std::string, std::string>> texts{
        {"model_type", "nemotron_h"},  {"dtype", "bfloat16"},           {"mamba_hidden_act", "silu"},
        {"mlp_hidden_act", "relu2"},   {"mamba_ssm_cache_dtype", "float32"},
    };
    std::vector<std::string> architectures{"NemotronHForCausalLM"};
    double layerNormEpsilon = 1e-5;
    double routedScalingFactor = 2.5;
    // "quantization" and "quantization_config" each hold exactly these three entries.
    std::int64_t quantizationGroupSize = 64;
    std::int64_t quantizationBits = 4;
    std::string quantizationMode = "affine";
    // "layers_block_type" joined as one character per layer (mamba M, attention *, moe E, mlp -).
    std::string layerPattern = "MEMEM*EMEMEM*EMEMEM*EMEMEM*EMEMEM*EMEMEMEM*EMEMEMEME";

    // The Mamba output projections: the layers that hold one (the positions of M in the
    // pattern), how many there must be, and their logical shape [output, input].
    std::vector<std::int64_t> projectionLayerIndices{0, 2, 4, 7, 9, 11, 14, 16, 18, 21, 23, 25, 28, 30, 32, 35, 37, 39, 41, 44, 46, 48, 50};
    std::int64_t projectionMambaCount = 23;
    std::int64_t projectionOutputDimensions = 2688;
    std::int64_t projectionInputDimensions = 4096;

    static const NemotronPinnedModel& production();
};

}  // namespace korvel
