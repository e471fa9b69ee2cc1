#pragma once

// Llama-shaped checkpoints of random packed 4-bit weights (bfloat16 scales and biases per group of
// 64) in the real layout, with the Qwen 3 fixture's tokenizer files: written once into a cache
// folder, then loaded through the factory like any installed model.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELArray/Safetensors.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "CheckpointStamp.h"
#include "RandomWeights.h"

namespace korvel::benchmarks {

struct LlamaShape {
    std::int64_t layers = 16;
    std::int64_t hidden = 2048;
    std::int64_t heads = 32;
    std::int64_t kvHeads = 8;
    std::int64_t headSize = 64;
    std::int64_t mlp = 8192;
    std::int64_t vocabulary = 128256;
    std::int64_t groupSize = 64;

    // The Qwen 3 fixture tokenizer's ids (its chat template's included) reach 151,679, and a model
    // is refused at load when its embedding has fewer rows than the ids its prompts hold: the
    // benchmarks' checkpoints carry that many rows in place of Llama's 128,256.
    static constexpr std::int64_t fixtureTokenizerVocabulary = 151680;

    // Llama 3.2 1B and 3B; both tie the head to the embedding.
    static LlamaShape llama1B() { return {}; }
    static LlamaShape llama3B() { return {28, 3072, 24, 8, 128, 8192, 128256, 64}; }

    // Parameters of the layers (for every position) and of the embedding, which the tied head reads.
    double layerParameters() const {
        const double attention = static_cast<double>(2 * heads * headSize * hidden + 2 * kvHeads * headSize * hidden);
        return static_cast<double>(layers) * (attention + 3.0 * static_cast<double>(mlp * hidden));
    }
    double embeddingParameters() const { return static_cast<double>(vocabulary * hidden); }

    // Bytes one decode step reads: every packed weight once at 4.5 bits (codes, and a 16-bit scale
    // and bias per group), the tied head whole, and the bfloat16 norms.
    double bytesPerStep() const {
        const double bitsPerWeight = 4.0 + 32.0 / static_cast<double>(groupSize);
        const double norms = static_cast<double>((2 * layers + 1) * hidden) * 2.0;
        return (layerParameters() + embeddingParameters()) * bitsPerWeight / 8.0 + norms;
    }

    // Key/value cache bytes of one position at `element` bytes a value.
    double cacheBytesPerPosition(double element) const { return static_cast<double>(layers * 2 * kvHeads * headSize) * element; }
};

inline nlohmann::json llamaConfiguration(const LlamaShape& shape) {
    return {{"model_type", "llama"},
            {"architectures", {"LlamaForCausalLM"}},
            {"vocab_size", shape.vocabulary},
            {"hidden_size", shape.hidden},
            {"num_hidden_layers", shape.layers},
            {"num_attention_heads", shape.heads},
            {"num_key_value_heads", shape.kvHeads},
            {"head_dim", shape.headSize},
            {"intermediate_size", shape.mlp},
            {"rms_norm_eps", 1e-5},
            {"rope_theta", 500000.0},
            {"max_position_embeddings", 131072},
            {"rope_scaling",
             {{"rope_type", "llama3"},
              {"factor", 32.0},
              {"low_freq_factor", 1.0},
              {"high_freq_factor", 4.0},
              {"original_max_position_embeddings", 8192}}},
            {"hidden_act", "silu"},
            {"attention_bias", false},
            {"mlp_bias", false},
            {"tie_word_embeddings", true},
            {"bos_token_id", 128000},
            {"eos_token_id", {128001, 128008, 128009}},
            {"quantization", {{"group_size", shape.groupSize}, {"bits", 4}}}};
}

inline void writeTextFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

// Writes the checkpoint of `shape` into `folder` (emptied first), stamped with `version` last.
inline void writeLlamaCheckpoint(const std::filesystem::path& folder, const LlamaShape& shape, const std::string& version) {
    std::printf("writing the checkpoint into %s …\n", folder.c_str());
    std::fflush(stdout);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Random random{42};
    mx::ParameterMap tensors;
    const std::int64_t h = shape.hidden, g = shape.groupSize;
    addPacked(tensors, "model.embed_tokens", shape.vocabulary, h, g, random);
    for (std::int64_t i = 0; i < shape.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        addPacked(tensors, p + "self_attn.q_proj", shape.heads * shape.headSize, h, g, random);
        addPacked(tensors, p + "self_attn.k_proj", shape.kvHeads * shape.headSize, h, g, random);
        addPacked(tensors, p + "self_attn.v_proj", shape.kvHeads * shape.headSize, h, g, random);
        addPacked(tensors, p + "self_attn.o_proj", h, shape.heads * shape.headSize, g, random);
        addPacked(tensors, p + "mlp.gate_proj", shape.mlp, h, g, random);
        addPacked(tensors, p + "mlp.up_proj", shape.mlp, h, g, random);
        addPacked(tensors, p + "mlp.down_proj", h, shape.mlp, g, random);
        tensors[p + "input_layernorm.weight"] = bfloat16s({h}, random, 0.8f, 1.2f);
        tensors[p + "post_attention_layernorm.weight"] = bfloat16s({h}, random, 0.8f, 1.2f);
    }
    tensors["model.norm.weight"] = bfloat16s({h}, random, 0.8f, 1.2f);
    mx::save_safetensors(folder / "model.safetensors", tensors, {{"format", "mlx"}});
    writeTextFile(folder / "config.json", llamaConfiguration(shape).dump(2));
    const std::filesystem::path tokenizer = korvel::models::fixtures::qwen3TokenizerFolder();
    for (const char* name : {"tokenizer.json", "tokenizer_config.json", "chat_template.jinja", "special_tokens_map.json"}) {
        if (std::filesystem::exists(tokenizer / name)) std::filesystem::copy_file(tokenizer / name, folder / name);
    }
    stampCheckpoint(folder, version);
}

}  // namespace korvel::benchmarks
