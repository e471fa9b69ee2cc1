#pragma once

#include <cstdint>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELModels/LlamaConfiguration.h"

namespace korvel::models {

// The float32 period 1/ωᵢ of each rotated pair i = 0 … headDimensions/2 − 1: base^(2i/D), then
// stretched as `scaling` says. For "llama3" the rule compares each pair's wavelength 2π·period
// with L₀/high (shorter: kept) and L₀/low (longer: multiplied by the factor) and blends between
// them. Everything is float32 in the order the published checkpoints were evaluated in, so that
// angles at long positions round alike.
std::vector<float> llamaRoPEPeriods(std::int64_t headDimensions, float base, const LlamaRoPEScaling& scaling);

// Rotary position embedding over the two halves of each head (feature i turns with feature
// i + D/2, never interleaved pairs), all D features rotated by (position · ωᵢ) in float32.
// Immutable after construction; any thread may call it. The cosines and sines of the last
// offset are kept per thread (see `mx::fast::rope`), so the queries and keys of every layer of a
// decode step share one table.
class LlamaRoPE final {
public:
    LlamaRoPE(std::int64_t headDimensions, float base, const LlamaRoPEScaling& scaling);

    // x [..., L, D] rotated as positions offset … offset + L − 1; float32.
    mx::Array operator()(const mx::Array& x, std::int64_t offset) const;
    // The cosines, then the sines (D/2 of each), that turn a row at position `offset`, as the call
    // above turns it: the calling thread's kept table, valid until its next rotation.
    const float* angles(std::int64_t offset) const;

    const mx::Array& periods() const { return periods_; }

private:
    int dimensions_;
    mx::Array periods_;
};

}  // namespace korvel::models
