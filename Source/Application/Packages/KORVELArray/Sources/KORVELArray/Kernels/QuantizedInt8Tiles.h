#pragma once

#include <cstdint>

#include "KORVELArray/Kernels/QuantizedKernels.h"

namespace korvel::mx::kernels::quantized {

// The many-row product of 4-bit weights with x rounded to 8 bits, on AVX2. Each row of x is cut
// into blocks of 32 values, each rounded to int8 codes q = round(x / d) with d = max|x| / 127 (so
// every code lies in [−127, 127]); the block keeps d and the sum d · Σq of the values its codes
// give back, for the bias term. (With the rounded sum the product is exactly that of the
// rounded x, whose error Σ w · (x̂ − x) has the centred weight in it; the exact Σx would leave
// Σ (w − bias) · (x̂ − x), which for a bias at the group's edge is about twice as large.)
// The weight's 4-bit codes are widened to unsigned bytes and vpmaddubsw multiplies them by the
// signed x codes, four values of a row to an int32 lane: 32 products per instruction against 16
// for the int16 path's vpmaddwd. Per block the int16 pair sums (each at most 2 · 15 · 127, eight
// of them well inside int16) are summed to int32 by vpmaddwd, converted and scaled by d into the
// group's float sums, and each group's by the weight's scale, with the bias term added: the
// arithmetic of the 512-bit tiles. Tiles of 16 x rows by 3 weight rows: as many as leave a
// group's float sums in the 16 registers.
//
// The prepared x (`prepareInt8Blocks`, split by row tiles and runs of blocks across threads) serves every weight of
// its column count whatever its group size (32, 64 or 128); `int8Product` computes any block of
// the output and blocks never share an output element. Nothing here allocates.

inline constexpr int int8TileRows = 16;
inline constexpr int int8TileColumns = 3;
inline constexpr int int8BlockValues = 32;

// Whether `int8Product` serves `matrix` on this CPU: 4-bit codes, groups of 32, 64 or 128, and
// AVX2 with FMA and F16C.
bool hasInt8Product(const PackedMatrix& matrix);

// x prepared for the tiles: rows padded to a multiple of 16 (with zeros); per row tile, for each
// run of four columns, the four int8 codes of each of its 16 rows as one int32 lane, and per
// block of 32 the 16 rows' steps d and sums d · Σq.
struct Int8Input {
    std::int64_t rows = 0;
    std::int64_t columns = 0;  // a multiple of 32
    std::int32_t* codes = nullptr;  // [rowTiles][columns / 4][16]
    float* steps = nullptr;         // [rowTiles][columns / 32][16]
    float* sums = nullptr;          // [rowTiles][columns / 32][16], d · Σq

    std::int64_t rowTiles() const { return (rows + int8TileRows - 1) / int8TileRows; }
    // Its rows from `row` (a multiple of 16) on, as an input of their own.
    Int8Input rowsFrom(std::int64_t row) const {
        const std::int64_t tile = row / int8TileRows;
        return {rows - row, columns, codes + tile * (columns / 4) * int8TileRows, steps + tile * (columns / int8BlockValues) * int8TileRows,
                sums + tile * (columns / int8BlockValues) * int8TileRows};
    }
};

// Floats of scratch an Int8Input of `rows` × `columns` takes.
std::int64_t int8InputFloats(std::int64_t rows, std::int64_t columns);
// Lays out the scratch; `prepareInt8Rows` then fills row tiles [tileBegin, tileEnd) from x, and
// `prepareInt8Blocks` blocks [blockBegin, blockEnd) of 32 columns of one row tile. Calls on
// different tiles or on different blocks of one tile write disjoint cache lines.
Int8Input int8Input(std::int64_t rows, std::int64_t columns, float* scratch);
void prepareInt8Rows(const Int8Input& input, const float* x, std::int64_t ldx, std::int64_t tileBegin, std::int64_t tileEnd);
void prepareInt8Blocks(const Int8Input& input, const float* x, std::int64_t ldx, std::int64_t tile, std::int64_t blockBegin,
                       std::int64_t blockEnd);

// Weight rows (output columns) one call to `int8Product` takes at most, and x rows: a block takes
// up to int8LargestBlockRows, and products cut blocks no smaller than int8BlockRows. (A block
// widens each run of its weight's codes once for all its x rows, so blocks of many rows widen
// less often.)
inline constexpr std::int64_t int8BlockColumns = 48;
inline constexpr std::int64_t int8BlockRows = 128;
inline constexpr std::int64_t int8LargestBlockRows = 512;

// out[r·ldOut + n] = Σ_k x̂[r, k] · W[n, k] for x rows [rowBegin, rowEnd) and weight rows
// [columnBegin, columnEnd), at most int8LargestBlockRows and int8BlockColumns of them; rowBegin
// is a multiple of 16. x̂ is x as its int8 codes give it back (d · q).
void int8Product(const PackedMatrix& matrix, const Int8Input& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                 std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd);

// The same tiles with AVX-VNNI: vpdpbusd on 256-bit registers adds each quad's four products
// into the int32 sums in one instruction. `hasInt8VNNIProduct` says whether the CPU has it (and
// the AVX2 the rest is written with).
bool hasInt8VNNIProduct();
void int8VNNIProduct(const PackedMatrix& matrix, const Int8Input& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                     std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd);

namespace reference {
// One row of x rounded as the tiles round it: codes [columns], and per block of 32 its step and
// sum. Scalar, for the tests.
void int8Row(const float* x, std::int64_t columns, std::int8_t* codes, float* steps, float* sums);
// The product of such rows (codes [rows][columns], steps and sums [rows][columns / 32]) with
// weight rows [rowBegin, rowEnd): each block's integer sum Σ code · q exactly, then scaled and
// added in double.
void int8Product(const PackedMatrix& matrix, const std::int8_t* codes, const float* steps, const float* sums, std::int64_t rows,
                 float* out, std::int64_t ldOut, std::int64_t rowBegin, std::int64_t rowEnd);
}  // namespace reference

}  // namespace korvel::mx::kernels::quantized
