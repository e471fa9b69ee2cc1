#pragma once

#include <cstdint>

namespace korvel::mx::kernels::vector {

// Contiguous float32 kernels for the hot element-wise paths. Each is compiled for AVX2 with FMA
// and for baseline x86-64; the dynamic loader picks one from the CPU's features when the program
// starts. The float16 conversions use the F16C instructions when the CPU has them, the bfloat16
// ones 512-bit registers where it has AVX-512 F (both checked once).
// Each kernel has a plain scalar reference below; the tests hold the two together, and nothing
// else calls the references. `in` and `out` may be the same buffer.

// eˣ within 2 ulp; exact for ±∞ and NaN, subnormal results kept down to 2^-149.
void exp(const float* in, float* out, std::int64_t count);
void sigmoid(const float* in, float* out, std::int64_t count);
// x · sigmoid(x)
void silu(const float* in, float* out, std::int64_t count);
// silu(gate) · up, the gated unit of a SwiGLU feed-forward layer, in one pass.
void swiglu(const float* gate, const float* up, float* out, std::int64_t count);
// gelu(gate) · up with GELU in its tanh form, the gated unit of a GeGLU feed-forward layer, in one
// pass: x/2 · (1 + tanh(u)) = x · sigmoid(2u) for u = √(2/π) · (x + 0.044715 x³).
void geglu(const float* gate, const float* up, float* out, std::int64_t count);
// cap · tanh(x / cap), a soft limit of logits to (−cap, cap), within 2⁻²² · cap of the exact value
// (absolutely: near zero the relative error grows, which a logit does not notice). cap > 0.
void softcap(const float* in, float* out, std::int64_t count, float cap);

void bfloat16ToFloat(const std::uint16_t* in, float* out, std::int64_t count);
void floatToBfloat16(const float* in, std::uint16_t* out, std::int64_t count);
void float16ToFloat(const std::uint16_t* in, float* out, std::int64_t count);
void floatToFloat16(const float* in, std::uint16_t* out, std::int64_t count);

// Σ x[i]·w[i] with bfloat16 weights widened on the fly, accumulated in eight float32 lanes.
float dotBfloat16(const float* x, const std::uint16_t* w, std::int64_t count);

namespace reference {
float dotBfloat16(const float* x, const std::uint16_t* w, std::int64_t count);
void exp(const float* in, float* out, std::int64_t count);
void sigmoid(const float* in, float* out, std::int64_t count);
void silu(const float* in, float* out, std::int64_t count);
void swiglu(const float* gate, const float* up, float* out, std::int64_t count);
void geglu(const float* gate, const float* up, float* out, std::int64_t count);
void softcap(const float* in, float* out, std::int64_t count, float cap);
void bfloat16ToFloat(const std::uint16_t* in, float* out, std::int64_t count);
void floatToBfloat16(const float* in, std::uint16_t* out, std::int64_t count);
void float16ToFloat(const std::uint16_t* in, float* out, std::int64_t count);
void floatToFloat16(const float* in, std::uint16_t* out, std::int64_t count);
}  // namespace reference

}  // namespace korvel::mx::kernels::vector
