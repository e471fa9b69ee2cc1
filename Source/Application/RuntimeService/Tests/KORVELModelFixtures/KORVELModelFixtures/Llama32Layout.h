#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "KORVELArray/Dtype.h"
#include "KORVELArray/Module.h"

namespace korvel::models::fixtures {

// The config.json of a published 4-bit Llama 3.2 Instruct checkpoint with its shapes scaled down:
// the same keys (the llama3 rope scaling block, tied embeddings, a quantisation section of 4 bits
// in groups of 64 under both spellings, a list of end tokens), two layers, a hidden size of 256,
// four query heads and one key/value head of 64 (the published ratio of four to one). The
// vocabulary is by default that of the Qwen 3 fixture tokenizer.
nlohmann::json llama32LayoutConfiguration(std::int64_t vocabulary = 151680);

// The six files a published checkpoint holds, in its manifest's order.
inline constexpr const char* llama32LayoutFiles[] = {"config.json",          "model.safetensors", "model.safetensors.index.json",
                                                     "special_tokens_map.json", "tokenizer.json",  "tokenizer_config.json"};

struct Llama32LayoutOptions {
    // The dtype of the scales, biases and norms: the published checkpoints use bfloat16, some
    // conversions float16.
    mx::Dtype dtype = mx::bfloat16;
    std::int64_t vocabulary = 151680;
    // Copies the Qwen 3 fixture tokenizer (needs the fixtures folder) and writes a
    // special_tokens_map.json; false writes only the configuration and the weights.
    bool tokenizer = true;
};

// Writes that checkpoint into `folder`: one model.safetensors with the published header layout
// (packed 32-bit codes for the embedding and every projection with their scales and biases, the
// norms, no head tensor, "format": "mlx"), the model.safetensors.index.json naming it for every
// tensor, and the tokenizer files. Returns the tensors written. Throws what writing throws.
mx::ParameterMap writeLlama32LayoutCheckpoint(const std::filesystem::path& folder, const Llama32LayoutOptions& options = {});

}  // namespace korvel::models::fixtures
