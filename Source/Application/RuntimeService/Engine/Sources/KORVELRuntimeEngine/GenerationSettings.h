#pragma once

#include <cstdint>
#include <string_view>

#include "KORVELModels/GenerateParameters.h"
#include "KORVELModels/UserInput.h"

namespace korvel::runtime {

// The fixed settings of a generation on a model container; only the maximum comes from the
// request. Every model: temperature 0.6, top-p 1.0, no top-k or min-p, repetition penalty 1.1
// over the last 64 tokens, no presence or frequency penalty (contexts of 20), prefill in steps of
// 512 tokens, an unbounded and unquantised cache (group size 64, from token 0), no seed. The
// Nemotron model samples at temperature 1.0 with top-p 0.95 and repetition penalty 1.0. Pure.
models::GenerateParameters generationParameters(std::string_view modelID, std::int64_t maxTokens);

}  // namespace korvel::runtime
