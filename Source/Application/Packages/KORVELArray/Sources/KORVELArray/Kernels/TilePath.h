#pragma once

#include <optional>
#include <string_view>

#include "KORVELArray/Kernels/QuantizedInt8Tiles.h"

namespace korvel::mx::kernels::quantized {

// The integer arithmetic a many-row (prefill) product of 4-bit weights runs on. `int16` rounds x
// to 16-bit codes and multiplies pairs with vpmaddwd; the others round x to 8-bit codes per block
// of 32 and multiply the unsigned 4-bit codes by them: `int8AVX2` with vpmaddubsw summed by
// vpmaddwd on 256-bit registers, `int8AVXVNNI` with vpdpbusd on 256-bit registers (AVX-VNNI),
// `int8AVX512BW` as `int8AVX2` on 512-bit registers, `int8AVX512VNNI` with vpdpbusd on 512-bit
// registers. The 8-bit paths give the same result but for float rounding.
enum class TilePath { int16, int8AVX2, int8AVX512BW, int8AVX512VNNI, int8AVXVNNI };

// Every path, slowest first.
inline constexpr TilePath allTilePaths[] = {TilePath::int16, TilePath::int8AVX2, TilePath::int8AVXVNNI, TilePath::int8AVX512BW,
                                            TilePath::int8AVX512VNNI};

std::string_view tilePathName(TilePath path);

// Whether this CPU's feature bits allow `path` (the int16 path always; it needs AVX2 as well, and
// without it no path runs and products dequantise to float32).
bool tilePathAvailable(TilePath path);

// The fastest path this CPU's feature bits allow.
TilePath fastestTilePath();

// Whether the text of KORVEL_ARRAY_INT16_ONLY asks for the int16 path: "1" does; unset, empty
// or anything else does not.
bool int16OnlyRequested(const char* value);

// The path products take now: the one forced by `forceTilePath`, else the int16 path when the
// environment sets KORVEL_ARRAY_INT16_ONLY=1, else the fastest this CPU's feature bits allow. (The
// environment is read at every product: a few hundred nanoseconds against a product of many rows.)
TilePath tilePath();

// For benchmarks comparing the paths in one process: every later product takes `path` (none:
// back to the choice above). A path the CPU lacks falls back to the fastest it has.
void forceTilePath(std::optional<TilePath> path);

// The most x rows one block of 8-bit `path` takes: int8LargestBlockRows on 256-bit registers,
// int8WideBlockRows on 512-bit registers.
std::int64_t int8BlockRowsOn(TilePath path);

// The tiles of 8-bit `path` (not `int16`) on one block of the output of at most
// `int8BlockRowsOn(path)` x rows, as `int8Product` takes it.
void int8ProductOn(TilePath path, const PackedMatrix& matrix, const Int8Input& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                   std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd);

}  // namespace korvel::mx::kernels::quantized
