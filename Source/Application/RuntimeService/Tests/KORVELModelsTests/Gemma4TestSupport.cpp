/*
 * Builds the tiny Gemma 4 configurations, spreads random weights over their checkpoints, loads the
 * model and compares its logits row by row with expected ones. The experts and dense
 * configurations are edited copies of the unified one, so a change to that base reaches them too
 * unless they override the key. A test passes one configuration both to the checkpoint writer,
 * with the options made here, and to the loader, then turns the model's output into rows for the
 * comparison.
 */
#include "Gemma4TestSupport.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELModels/CheckpointLoader.h"

namespace korvel::models::test {

namespace {

// The length test comes first because the sizes are unsigned: a text shorter than the suffix would
// make the subtraction wrap to a huge offset.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Draws one float32 per element and casts afterwards, so the dtype changes the rounding but not
// the number of draws. The generator is taken by reference: each call moves it on, and tensors of
// the same shape get different values.
mx::Array uniform(const mx::Shape& shape, double low, double high, std::mt19937& generator, mx::Dtype dtype) {
    std::uniform_real_distribution<float> distribution(static_cast<float>(low), static_cast<float>(high));
    std::vector<float> values(static_cast<std::size_t>(mx::elementCount(shape)));
    for (float& value : values) value = distribution(generator);
    return mx::astype(mx::Array(values, shape), dtype);
}

}  // namespace

// Sliding layers share 2 key/value heads among 4 query heads of size 16, and full layers share 1
// among 4 of size 32, so code that uses one layer type's sizes for the other meets the wrong
// shapes. The widths 128 and 256 are multiples of the packing group of 64. `layer_types` must keep
// one entry for each of the `num_hidden_layers`.
nlohmann::json gemma4UnifiedConfiguration() {
    return {
        {"model_type", "gemma4_unified"},
        {"text_config",
         {{"hidden_size", 128},
          {"intermediate_size", 256},
          {"num_hidden_layers", 6},
          {"layer_types", {"sliding_attention", "sliding_attention", "full_attention", "sliding_attention", "sliding_attention", "full_attention"}},
          {"num_attention_heads", 4},
          {"num_key_value_heads", 2},
          {"head_dim", 16},
          {"global_head_dim", 32},
          {"num_global_key_value_heads", 1},
          {"attention_k_eq_v", true},
          {"sliding_window", 4},
          {"rope_parameters",
           {{"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}},
            {"full_attention", {{"rope_type", "proportional"}, {"partial_rotary_factor", 0.25}, {"rope_theta", 1000000.0}}}}},
          {"rms_norm_eps", 1e-6},
          {"vocab_size", 512},
          {"final_logit_softcapping", 30.0},
          {"use_bidirectional_attention", "vision"},
          {"hidden_activation", "gelu_pytorch_tanh"},
          {"max_position_embeddings", 4096},
          {"num_kv_shared_layers", 0},
          {"hidden_size_per_layer_input", 0},
          {"enable_moe_block", false}}},
        {"vision_config", {{"patch_size", 4}, {"pooling_kernel_size", 2}, {"mm_embed_dim", 128}, {"mm_posemb_size", 16}, {"output_proj_dims", 128}}},
        {"audio_config", {{"audio_embed_dim", 64}}},
        {"image_token_id", 500},
        {"audio_token_id", 501},
        {"video_token_id", 502},
        {"boi_token_id", 503},
        {"eoi_token_id", 504},
        {"boa_token_id", 505},
        {"eoa_token_index", 506},
        {"eos_token_id", {1, 106}},
        {"tie_word_embeddings", true},
        {"quantization", {{"group_size", 64}, {"bits", 4}}},
    };
}

// Full layers here have 2 key/value heads for 4 query heads, where the base has 1. `t` refers into
// `c`, so the edits through it land in the returned object.
nlohmann::json gemma4ExpertsConfiguration() {
    nlohmann::json c = gemma4UnifiedConfiguration();
    c["model_type"] = "gemma4";
    c.erase("audio_config");
    c.erase("vision_config");
    nlohmann::json& t = c["text_config"];
    t["intermediate_size"] = 128;
    t["enable_moe_block"] = true;
    t["num_experts"] = 4;
    t["top_k_experts"] = 2;
    t["moe_intermediate_size"] = 64;
    t["global_head_dim"] = 32;
    t["num_global_key_value_heads"] = 2;
    // A per-module packing override sits in "quantization" under the module's full path, beside
    // the general `group_size` and `bits`. The bound repeats `num_hidden_layers`; a seventh layer
    // would get a router without the 8-bit entry.
    for (int layer = 0; layer < 6; ++layer) {
        c["quantization"]["language_model.model.layers." + std::to_string(layer) + ".router.proj"] = {{"group_size", 64}, {"bits", 8}};
    }
    return c;
}

// With 8 query heads, sliding layers have 8 / 4 = 2 per key/value head and full layers 8 / 2 = 4.
// The feed-forward width of 192 is three packing groups of 64, so rows still divide evenly.
nlohmann::json gemma4DenseConfiguration() {
    nlohmann::json c = gemma4UnifiedConfiguration();
    c["model_type"] = "gemma4";
    c.erase("audio_config");
    c.erase("vision_config");
    nlohmann::json& t = c["text_config"];
    t["num_attention_heads"] = 8;
    t["num_key_value_heads"] = 4;
    t["num_global_key_value_heads"] = 2;
    t["intermediate_size"] = 192;
    return c;
}

// The parameter is a copy, so the caller's configuration keeps its section. Erasing a key that is
// absent does nothing.
nlohmann::json unpacked(nlohmann::json configuration) {
    configuration.erase("quantization");
    return configuration;
}

fixtures::CheckpointOptions gemma4CheckpointOptions(std::uint32_t seed) {
    fixtures::CheckpointOptions options;
    options.seed = seed;
    options.tokenizerFolder = std::filesystem::path();
    // The lambda runs after this function has returned, so it captures the seed by value. Its
    // generator is created inside, which makes every run over the same tensors draw the same
    // values. Tensors that match no branch keep what they had.
    options.editTensors = [seed](mx::ParameterMap& tensors) {
        std::mt19937 generator(seed + 1000);
        for (auto& [key, tensor] : tensors) {
            const mx::Dtype dtype = tensor.dtype();
            // The order of the branches matters: the final norm and the query and key norms also
            // end in "norm.weight", so the general branch below would take them and give them 0.5
            // to 1.5 if it came first.
            if (key == "language_model.model.norm.weight") {
                tensor = uniform(tensor.shape(), 30, 50, generator, dtype);
            } else if (endsWith(key, "q_norm.weight") || endsWith(key, "k_norm.weight")) {
                tensor = uniform(tensor.shape(), 0.2, 0.4, generator, dtype);
            } else if (endsWith(key, "norm.weight") || endsWith(key, "layernorm_1.weight") || endsWith(key, "layernorm_2.weight") ||
                       endsWith(key, ".layer_scalar") || endsWith(key, "router.scale")) {
                tensor = uniform(tensor.shape(), 0.5, 1.5, generator, dtype);
            } else if (endsWith(key, "std_scale")) {
                tensor = uniform(tensor.shape(), 0.5, 1.5, generator, dtype);
            } else if (endsWith(key, "per_expert_scale")) {
                tensor = uniform(tensor.shape(), 0.5, 2.0, generator, dtype);
            }
        }
    };
    return options;
}

// The same configuration shapes the modules and guides the loading, so it has to be the one the
// checkpoint in `directory` was written with.
std::shared_ptr<Gemma4Model> loadGemma4(const std::filesystem::path& directory, const nlohmann::json& configuration) {
    auto model = std::dynamic_pointer_cast<Gemma4Model>(Gemma4Model::create(configuration.dump()));
    loadWeights(*model, directory, configuration);
    return model;
}

// Cuts the flat values into runs of the last dimension: [1, 16, 512] gives 8192 values and 16
// rows. An empty array gives no rows.
std::vector<std::vector<double>> logitRows(const mx::Array& logits) {
    const std::vector<double> values = logits.toVector<double>();
    const std::int64_t vocabulary = logits.shape(-1);
    std::vector<std::vector<double>> rows;
    for (std::size_t start = 0; start < values.size(); start += static_cast<std::size_t>(vocabulary)) {
        rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(start), values.begin() + static_cast<std::ptrdiff_t>(start) + vocabulary);
    }
    return rows;
}

void expectLogitsClose(const std::vector<std::vector<double>>& actual, const std::vector<std::vector<double>>& expected, double tolerance,
                       TopToken topToken) {
    // A failed ASSERT leaves only this function, and it does so before rows of unequal length are
    // indexed. The caller's test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t row = 0; row < actual.size(); ++row) {
        ASSERT_EQ(actual[row].size(), expected[row].size());
        double largest = 0;
        // The scale comes from the expected row alone, so a wrong actual value cannot widen its
        // own tolerance. With a largest logit of 20 and a tolerance of 1e-3, each logit may be off
        // by 0.02.
        for (const double value : expected[row]) largest = std::max(largest, std::abs(value));
        double worst = 0;
        for (std::size_t j = 0; j < actual[row].size(); ++j) worst = std::max(worst, std::abs(actual[row][j] - expected[row][j]));
        EXPECT_LE(worst, tolerance * largest) << "row " << row << ", largest |logit| " << largest;
        const auto top = [](const std::vector<double>& v) { return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin()); };
        if (topToken == TopToken::same) {
            EXPECT_EQ(top(actual[row]), top(expected[row])) << "row " << row;
        } else {
            // Looks up the expected logit of the token the actual row prefers. If the expected top
            // is 20.00 and that token has 19.99, the allowance of 0.02 accepts it; 19.97 would
            // fail.
            EXPECT_GE(expected[row][top(actual[row])], expected[row][top(expected[row])] - tolerance * largest) << "row " << row;
        }
    }
}

mx::Array tokenRow(const std::vector<std::int32_t>& tokens) {
    return mx::Array(tokens, {1, static_cast<std::int64_t>(tokens.size())});
}

}  // namespace korvel::models::test
