#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"

namespace korvel::models::test {

// A slow Llama forward in double precision, written from the network's description alone and
// sharing no code with the model: its own unpacking of the packed words, its own rotary
// frequencies (in double), plain loops and an explicit softmax. `tensors` are a checkpoint's
// tensors as written; `configuration` its config.json. Returns the logits [L][vocabulary] of a
// fresh sequence of `tokens`.
std::vector<std::vector<double>> referenceLlamaLogits(const nlohmann::json& configuration, const mx::ParameterMap& tensors,
                                                      const std::vector<std::int32_t>& tokens);

// The rotary frequency of each pair as the description's llama3 rule gives it, in double.
std::vector<double> referenceLlama3Frequencies(std::int64_t headDimensions, double base, double factor, double low, double high,
                                               double originalContext);

}  // namespace korvel::models::test
