#pragma once

#include <cstdint>

#include "KORVELArray/Kernels/QuantizedInt8Tiles.h"

namespace korvel::mx::kernels::quantized {

// The many-row product of 4-bit weights with x rounded to 8 bits, on 512-bit registers: the same
// prepared x (`Int8Input`, rows in 16 int32 lanes of four codes each) and the same arithmetic as
// the AVX2 tiles, so the result equals `reference::int8Product` but for float rounding. One zmm
// holds one quad of codes of 16 x rows; a weight row's quad is broadcast against it. Tiles of 32 x
// rows (two vectors) by 4 weight rows keep eight integer sums of a block of 32 values, eight float
// sums of a group and their eight outputs in registers; each block's integer sums are scaled by
// x's steps into the group's float sums, and each group's by the weight's scale and bias into the
// outputs.
//
// - `vnni` (AVX-512 VNNI): vpdpbusd multiplies the unsigned 4-bit codes by the signed x codes and
//   adds four products to each int32 lane, 64 products per instruction.
// - without it (AVX-512 BW): vpmaddubsw pairs them into int16 (each pair at most 2 · 15 · 127, the
//   eight quads of a block well inside int16) and vpmaddwd sums each block to int32.
//
// Blocks of at most int8WideBlockRows x rows by int8BlockColumns weight rows; blocks never share
// an output element. A block widens each run of its weight's codes once for all its x rows, so
// blocks of many rows widen less often. Nothing here allocates.

inline constexpr std::int64_t int8WideBlockRows = 512;

// Whether the CPU runs the 512-bit tiles: AVX-512 F and BW (and the AVX2 the prepared x is
// written with), and for `vnni` AVX-512 VNNI as well.
bool hasInt8WideProduct(bool vnni);

// out[r·ldOut + n] = Σ_k x̂[r, k] · W[n, k], as `int8Product` but for up to int8WideBlockRows x
// rows, for a matrix `hasInt8Product` serves.
void int8WideProduct(bool vnni, const PackedMatrix& matrix, const Int8Input& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                     std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd);

}  // namespace korvel::mx::kernels::quantized
