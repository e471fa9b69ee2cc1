#pragma once

#include <cstdint>

#include "KORVELArray/Kernels/QuantizedKernels.h"

namespace korvel::mx::kernels::quantized {

// The many-row product (prefill) of 4-bit weights in integers, on AVX2. x is rounded to int16
// codes with one step per row and group (as for the one-row kernel: within 2^-16 of the group's
// largest |x|), weight codes are widened to int16, and vpmaddwd multiplies pairs of them: 16
// products per instruction against eight for a float FMA, so the product outruns SGEMM on the
// dequantised weight. Tiles of 16 x rows by 6 weight rows keep twelve integer accumulators in
// registers; each group's sums are scaled into float32 once per group.
//
// x is laid out for the kernel once per product (`prepareTiledInput`, split by row tiles across
// threads), then `tiledProduct` computes any block of the output; blocks never share an output
// element, so threads may each take their own. Nothing here allocates.

inline constexpr int tileRows = 16;
inline constexpr int tileColumns = 6;

// Whether `tiledProduct` serves `matrix` on this CPU: 4-bit codes, groups of 32, 64 or 128, and
// AVX2 with FMA and F16C.
bool hasTiledProduct(const PackedMatrix& matrix);

// x prepared for the tiles: rows padded to a multiple of 16 (with zeros), each row tile holding
// for every pair of columns the two int16 codes of its 16 rows as int32 lanes, and per group the
// 16 rows' code steps and sums (the bias term is bias · Σx).
struct TiledInput {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    int groupSize = 64;
    std::int32_t* codes = nullptr;  // [rowTiles][columns / 2][16]
    float* steps = nullptr;         // [rowTiles][groups][16]
    float* sums = nullptr;          // [rowTiles][groups][16]

    std::int64_t rowTiles() const { return (rows + tileRows - 1) / tileRows; }
    // Its rows from `row` (a multiple of 16) on, as an input of their own.
    TiledInput rowsFrom(std::int64_t row) const {
        const std::int64_t tile = row / tileRows;
        return {rows - row, columns, groupSize, codes + tile * (columns / 2) * tileRows, steps + tile * (columns / groupSize) * tileRows,
                sums + tile * (columns / groupSize) * tileRows};
    }
};

// Floats of scratch a TiledInput of `rows` × `columns` takes.
std::int64_t tiledInputFloats(std::int64_t rows, std::int64_t columns, int groupSize);
// Lays out the scratch; `prepareTiledRows` then fills row tiles [tileBegin, tileEnd) from x.
TiledInput tiledInput(std::int64_t rows, std::int64_t columns, int groupSize, float* scratch);
void prepareTiledRows(const TiledInput& input, const float* x, std::int64_t ldx, std::int64_t tileBegin, std::int64_t tileEnd);

// Weight rows (output columns) one call to `tiledProduct` takes at most, and x rows.
inline constexpr std::int64_t tiledBlockColumns = 48;
inline constexpr std::int64_t tiledBlockRows = 128;

// out[r·ldOut + n] = Σ_k x[r, k] · W[n, k] for x rows [rowBegin, rowEnd) and weight rows
// [columnBegin, columnEnd), at most tiledBlockRows and tiledBlockColumns of them; rowBegin is a
// multiple of 16.
void tiledProduct(const PackedMatrix& matrix, const TiledInput& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                  std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd);

}  // namespace korvel::mx::kernels::quantized
