#pragma once

#include "KORVELArray/Array.h"

namespace korvel::mx {

// Matrix product over the last two axes, with the leading (batch) axes broadcast: [..., M, K] ×
// [..., K, N] → [..., M, N]. A 1-dimensional operand is a row (left) or column (right) vector
// whose axis is dropped from the result. Float operands only; the result has their promoted
// dtype. float32 goes straight to OpenBLAS's SGEMM (transposed views are passed as transposed,
// not copied), a single row through SGEMV; float16 and bfloat16 are converted to float32 (the
// right operand in blocks of columns, so a large weight is never converted whole) and the result
// converted back, except that up to four rows against a bfloat16 weight stored [N, K] (a decode
// step through a linear layer) widen the weight inside our own threaded dot products; float64
// uses DGEMM. OpenBLAS runs its own threads.
Array matmul(const Array& a, const Array& b);

// a @ b + c with c broadcast to the product's shape.
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f);

}  // namespace korvel::mx
