#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"

namespace korvel::models::test {

// A slow Nemotron-H forward in double precision, written from the network's description alone
// and sharing no code with the model (the weights are unpacked by the references' shared
// `referenceWeight`): token by token through the Mamba recurrence (never the chunked form),
// attention over every earlier position, explicit sigmoid routing. `tensors` are a checkpoint's tensors as written (MLX layout),
// `configuration` its config.json with "hybrid_override_pattern". Returns the logits
// [L][vocabulary] of a fresh sequence of `tokens`. With `routingMargins`, also per position the
// smallest routing margin of its expert layers: the selection score of the last expert chosen
// less that of the first one passed over, relative to the layer's largest |router logit|
// (infinity where no layer routes).
std::vector<std::vector<double>> referenceNemotronHLogits(const nlohmann::json& configuration, const mx::ParameterMap& tensors,
                                                          const std::vector<std::int32_t>& tokens,
                                                          std::vector<double>* routingMargins = nullptr);

}  // namespace korvel::models::test
