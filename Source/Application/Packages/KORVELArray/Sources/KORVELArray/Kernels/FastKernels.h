#pragma once

#include <cstdint>

#include "KORVELArray/Kernels/AttentionKernels.h"

namespace korvel::mx::kernels::fast {

// Row kernels of the fused operations, on contiguous float32 rows. The public kernels are
// vectorised (AVX2+FMA or baseline, chosen at load time); each has a plain reference below in
// double that the tests hold it to. None allocates. Attention has its own header.

// out = x / sqrt(mean(x²) + eps) · weight (weight may be null: all ones).
void rmsNormRow(const float* x, const float* weight, float* out, std::int64_t count, float eps);
// rmsNormRow between bfloat16 rows: x widened, normalised, and out rounded to bfloat16, equal bit
// for bit to those steps with float32 rows between them. `room` holds `count` floats.
void rmsNormRowBfloat16(const std::uint16_t* x, const float* weight, std::uint16_t* out, std::int64_t count, float eps, float* room);
// The residual sum and its rms norm of bfloat16 rows: sum = a + b rounded to bfloat16, then out =
// the norm of the sum as stored, rounded to bfloat16; equal bit for bit to those steps with
// float32 rows between them. `room` holds `count` floats.
void addRmsNormRowBfloat16(const std::uint16_t* a, const std::uint16_t* b, const float* weight, std::uint16_t* sum, std::uint16_t* out,
                           std::int64_t count, float eps, float* room);
// out = (x − mean) / sqrt(var + eps) · weight + bias (either may be null).
void layerNormRow(const float* x, const float* weight, const float* bias, float* out, std::int64_t count, float eps);

// Rotates the first 2·pairs features of a row by the angles whose cosines and sines are given
// (one per pair, computed once per position for every head). Traditional: pair i is features
// (2i, 2i+1); otherwise (i, i + pairs). Features past 2·pairs are copied.
void ropeRow(const float* x, float* out, std::int64_t count, std::int64_t pairs, const float* cosines,
             const float* sines, bool traditional);

namespace reference {
void rmsNormRow(const float* x, const float* weight, float* out, std::int64_t count, float eps);
void layerNormRow(const float* x, const float* weight, const float* bias, float* out, std::int64_t count, float eps);
// Angles position · frequencies[i], computed in double.
void ropeRow(const float* x, float* out, std::int64_t count, std::int64_t pairs, const float* frequencies,
             float position, bool traditional);
}  // namespace reference

}  // namespace korvel::mx::kernels::fast
