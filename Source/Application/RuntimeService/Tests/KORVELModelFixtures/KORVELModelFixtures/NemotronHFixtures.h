#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"

namespace korvel::models::fixtures {

// A tiny Nemotron-H config.json: width 128, vocabulary 512, Mamba 4 heads of 16 with state 16 in
// 2 groups and 4 taps, attention 4/2 heads of 32, 8 experts top-2 of width 64 with a shared
// expert of 128 and scaling 2.5, dense width 128, untied head. Every input width is a multiple of
// 64, so `quantized` (4 bits, groups of 64) packs every linear layer.
nlohmann::json nemotronHTinyConfiguration(const std::string& pattern = "M*EM*E-M", bool quantized = false);

// Gives a checkpoint's random Nemotron-H tensors the ranges of a trained network, in place:
// A_log = log U[1, 16] and the correction bias ±0.1 in float32 as conversions keep them,
// dt_bias U[−4, −1], D near 1, convolution taps of σ 0.5, and layer norms near 4 so that the
// mixers see inputs of a useful size. Every term of the network then shows in the logits.
void shapeNemotronHWeights(mx::ParameterMap& tensors, std::uint32_t seed = 7);

}  // namespace korvel::models::fixtures
