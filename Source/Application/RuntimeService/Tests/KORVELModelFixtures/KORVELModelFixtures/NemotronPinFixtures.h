#pragma once

// Pins of the Nemotron compatibility adapter built around the tiny Nemotron-H fixture, for the
// adapter's and the engine's tests.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "KORVELModelFixtures/NemotronHFixtures.h"

namespace korvel::models::fixtures {

// A config.json that holds exactly what `pin` approves, its layers listed word by word.
inline nlohmann::json approvedNemotronConfiguration(const NemotronPinnedModel& pin) {
    nlohmann::json c = nlohmann::json::object();
    for (const auto& [key, value] : pin.integers) c[key] = value;
    for (const auto& [key, value] : pin.booleans) c[key] = value;
    for (const auto& [key, value] : pin.texts) c[key] = value;
    c["architectures"] = pin.architectures;
    c["layer_norm_epsilon"] = pin.layerNormEpsilon;
    c["routed_scaling_factor"] = pin.routedScalingFactor;
    c["moe_latent_size"] = nullptr;
    c["sliding_window"] = nullptr;
    const nlohmann::json quantization = {{"group_size", pin.quantizationGroupSize}, {"bits", pin.quantizationBits}, {"mode", pin.quantizationMode}};
    c["quantization"] = quantization;
    c["quantization_config"] = quantization;
    nlohmann::json blocks = nlohmann::json::array();
    for (const char layer : pin.layerPattern) {
        blocks.push_back(layer == 'M' ? "mamba" : layer == '*' ? "attention" : layer == 'E' ? "moe" : "mlp");
    }
    c["layers_block_type"] = blocks;
    return c;
}

// The production pin's values scaled down to the tiny network "M*EM*E-M" of the fixtures, with a
// revision and a context window of 4096; no digest (the caller pins the written config.json's).
inline NemotronPinnedModel tinyNemotronPin() {
    NemotronPinnedModel pin = NemotronPinnedModel::production();
    const nlohmann::json tiny = nemotronHTinyConfiguration();
    for (auto& [key, value] : pin.integers) {
        if (tiny.contains(key)) value = tiny[key].get<std::int64_t>();
    }
    for (auto& [key, value] : pin.integers) {
        if (key == "num_hidden_layers") value = 8;
        if (key == "max_position_embeddings") value = 4096;
    }
    pin.revision = "0123456789abcdef0123456789abcdef01234567";
    pin.layerPattern = "M*EM*E-M";
    pin.projectionLayerIndices = {0, 3, 7};
    pin.projectionMambaCount = 3;
    pin.projectionOutputDimensions = 128;
    pin.projectionInputDimensions = 64;
    return pin;
}

// Gives `pin` (and so the config.json written from it) `rows` vocabulary rows: a checkpoint
// loaded with a real tokenizer needs a row for each of its ids.
inline void setPinnedVocabulary(NemotronPinnedModel& pin, std::int64_t rows) {
    for (auto& [key, value] : pin.integers) {
        if (key == "vocab_size") value = rows;
    }
}

}  // namespace korvel::models::fixtures
