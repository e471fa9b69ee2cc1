#pragma once

// The gated delta rule in double, straight from its definition, and inputs shaped as a
// linear-attention layer hands them over: what the fused kernel and the per-step array form are
// both held to.

#include <cstdint>
#include <random>
#include <vector>

#include "KORVELArray/Array.h"

namespace korvel::models::fixtures {

struct GatedDeltaInputs {
    mx::Array q, k, v, a, b, aLog, dtBias, state, mask;
};

// q and k unit vectors per head (queries scaled by 1/√Dk, as the layer gives them: unnormalised
// keys make the rule diverge), v, a, b in `dtype`; aLog, dtBias and the state float32. The mask,
// when asked for, drops every fifth position of a fixed pattern.
GatedDeltaInputs makeGatedDeltaInputs(std::int64_t batch, std::int64_t positions, std::int64_t keyHeads, std::int64_t valueHeads,
                                      std::int64_t keyDim, std::int64_t valueDim, mx::Dtype dtype, bool withState, bool withMask,
                                      std::mt19937& generator);

// Unit vectors per head along the last axis, times `scale`.
mx::Array normalisedHeads(const mx::Shape& shape, std::mt19937& generator, float scale, mx::Dtype dtype);

struct GatedDeltaExpected {
    std::vector<double> y;       // [B, T, Hv, Dv]
    std::vector<double> states;  // [B, T, Hv, Dv, Dk]
    std::vector<double> last;    // [B, Hv, Dv, Dk], the states after position T − 1
};

GatedDeltaExpected gatedDeltaDoubleLoop(const GatedDeltaInputs& in);

}  // namespace korvel::models::fixtures
