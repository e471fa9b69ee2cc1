#pragma once

#include <cstdint>

// Passes over one row of logits for the sampler, vectorised for AVX2 + FMA where the CPU has it
// (chosen by feature bits) and plain x86-64 otherwise. Internal to the sampler.
namespace korvel::models::kernels {

struct RowMaximum {
    float value;  // the largest non-NaN value (−∞ when there is none)
    bool sawNaN;
};
RowMaximum rowMaximum(const float* x, std::int64_t count);

// out[i] = x[i] − shift.
void subtract(const float* x, float shift, float* out, std::int64_t count);

// Σ x, in float lanes gathered into double per block.
double rowSum(const float* x, std::int64_t count);

// Writes the positions i with x[i] ≥ threshold, in order, to `out` and returns how many. `out`
// must have room for count entries.
std::int64_t positionsAtLeast(const float* x, float threshold, std::int32_t* out, std::int64_t count);

}  // namespace korvel::models::kernels
