#pragma once

#include <cstdint>

#include "KORVELArray/Kernels/QuantizedKernels.h"

namespace korvel::mx::kernels::quantized {

// The one-row (decode) product of 4- and 8-bit weights on 512-bit registers. Against 4 bits, x is
// the AVX2 kernel's int16 codes with one step per group, but reordered per 64 values rather than
// per 32 (x0, x2, …, x62, x1, x3, …, x63), so that the 32 bytes of codes one zmm widens meet their
// x in two loads. Against 8 bits, x stays float and the codes widen to floats, sixteen at a time,
// as in the AVX2 kernel (so the two agree to float rounding). Weight rows go through one at a time,
// so that a thread's range reads its codes, scales and biases as three streams in address order
// (taking four rows side by side, to share each load of x, read 5–15 % slower across all threads,
// as the memory serves more streams), each asking for its bytes 1.5 KiB ahead of use. Rows of 64
// 4-bit values go sixteen rows at a time instead, their sums reduced across rows by a tree, as a
// row that short costs more in set-up than in bytes.

// Whether the kernel can take one-row products of `matrix` on this CPU: 4-bit codes in rows of a
// multiple of 64 values or 8-bit codes, in groups of 32, 64 or 128, and AVX-512 F, BW and VL in
// the feature bits.
bool fitsWideDecode(const PackedMatrix& matrix);

// Whether one-row products of `matrix` take this kernel: it fits, and is not turned off.
bool usesWideDecode(const PackedMatrix& matrix);

// Turns the kernel off (and on again) for tests and benchmarks comparing it with the AVX2 one.
// Takes effect at the next `prepareInput`; an input prepared before keeps the kernel it was
// prepared for.
void allowWideDecode(bool allowed);
// Turns the sixteen-row path of rows of 64 4-bit values off (and on again), so that such rows take
// the four-row blocks, for tests and benchmarks comparing the two. Takes effect at once.
void allowShortRowDecode(bool allowed);
// Whether one-row products of `matrix` take that sixteen-row path.
bool usesShortRowDecode(const PackedMatrix& matrix);

// Reorders one row of int16 codes from the 32-value order to the 64-value order, in place (4 bits).
void pairWideCodes(std::int16_t* codes, std::int64_t columns);

// out[n] = Σ_k x[k] · W[n, k] for weight rows n in [rowBegin, rowEnd), one x row prepared for
// this kernel. Allocates nothing.
void matmulRowWide(const PackedMatrix& matrix, const PreparedInput& input, float* out, std::int64_t rowBegin, std::int64_t rowEnd);

}  // namespace korvel::mx::kernels::quantized
