#include "KORVELModelFixtures/NemotronHFixtures.h"

#include <cmath>
#include <random>
#include <vector>

#include "KORVELArray/Ops.h"

namespace korvel::models::fixtures {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

template <class Draw>
mx::Array drawn(const mx::Array& like, mx::Dtype dtype, Draw&& draw) {
    std::vector<float> values(static_cast<std::size_t>(like.size()));
    for (float& value : values) value = draw();
    return mx::astype(mx::Array(values, like.shape()), dtype);
}

}  // namespace

nlohmann::json nemotronHTinyConfiguration(const std::string& pattern, bool quantized) {
    nlohmann::json c = {{"model_type", "nemotron_h"},
                        {"vocab_size", 512},
                        {"hidden_size", 128},
                        {"layer_norm_epsilon", 1e-5},
                        {"hybrid_override_pattern", pattern},
                        {"mamba_num_heads", 4},
                        {"mamba_head_dim", 16},
                        {"ssm_state_size", 16},
                        {"n_groups", 2},
                        {"conv_kernel", 4},
                        {"use_conv_bias", true},
                        {"mamba_proj_bias", false},
                        {"num_attention_heads", 4},
                        {"num_key_value_heads", 2},
                        {"head_dim", 32},
                        {"attention_bias", false},
                        {"n_routed_experts", 8},
                        {"num_experts_per_tok", 2},
                        {"moe_intermediate_size", 64},
                        {"n_shared_experts", 1},
                        {"moe_shared_expert_intermediate_size", 128},
                        {"routed_scaling_factor", 2.5},
                        {"norm_topk_prob", true},
                        {"n_group", 1},
                        {"topk_group", 1},
                        {"intermediate_size", 128},
                        {"mlp_bias", false},
                        {"tie_word_embeddings", false}};
    if (quantized) c["quantization"] = {{"group_size", 64}, {"bits", 4}, {"mode", "affine"}};
    return c;
}

void shapeNemotronHWeights(mx::ParameterMap& tensors, std::uint32_t seed) {
    std::mt19937 generator(seed);
    const auto uniform = [&](float low, float high) { return std::uniform_real_distribution<float>(low, high)(generator); };
    const auto normal = [&](float mean, float sigma) { return std::normal_distribution<float>(mean, sigma)(generator); };
    for (auto& [key, tensor] : tensors) {
        const mx::Dtype dtype = tensor.dtype();
        if (endsWith(key, ".mixer.A_log")) {
            tensor = drawn(tensor, mx::float32, [&] { return std::log(uniform(1.0f, 16.0f)); });
        } else if (endsWith(key, ".mixer.dt_bias")) {
            tensor = drawn(tensor, dtype, [&] { return uniform(-4.0f, -1.0f); });
        } else if (endsWith(key, ".mixer.D")) {
            tensor = drawn(tensor, dtype, [&] { return normal(1.0f, 0.1f); });
        } else if (endsWith(key, ".mixer.conv1d.weight")) {
            tensor = drawn(tensor, dtype, [&] { return normal(0.0f, 0.5f); });
        } else if (endsWith(key, ".mixer.gate.e_score_correction_bias")) {
            tensor = drawn(tensor, mx::float32, [&] { return uniform(-0.1f, 0.1f); });
        } else if (key.rfind("backbone.layers.", 0) == 0 && endsWith(key, "norm.weight") && key.find(".mixer.") == std::string::npos) {
            tensor = drawn(tensor, dtype, [&] { return normal(4.0f, 0.2f); });
        }
    }
}

}  // namespace korvel::models::fixtures
