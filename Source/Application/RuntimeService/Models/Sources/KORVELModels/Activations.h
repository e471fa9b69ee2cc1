#pragma once

#include "KORVELArray/Array.h"

namespace korvel::models {

// The element-wise pieces of feed-forward blocks, in the operands' dtype.

// silu(a) · b: the gated unit of SwiGLU blocks.
mx::Array siluProduct(const mx::Array& a, const mx::Array& b);
// x/2 · (1 + tanh(√(2/π) · (x + 0.044715 x³))): GELU in its tanh approximation.
mx::Array geluApproximate(const mx::Array& x);
// max(x, 0)².
mx::Array reluSquared(const mx::Array& x);

}  // namespace korvel::models
