#pragma once

#include <optional>
#include <string_view>

namespace korvel::mx::kernels::quantized {

// The integer arithmetic a many-row (prefill) product of 4-bit weights runs on. `int16` rounds x
// to 16-bit codes and multiplies pairs with vpmaddwd; `int8AVX2` rounds x to 8-bit codes per block
// of 32 and multiplies the unsigned 4-bit codes by them with vpmaddubsw, summed by vpmaddwd.
enum class TilePath { int16, int8AVX2 };

std::string_view tilePathName(TilePath path);

// The fastest path this CPU's feature bits allow (the int16 path needs AVX2 as well; without it
// neither runs and products dequantise to float32).
TilePath fastestTilePath();

// Whether the text of KORVEL_ARRAY_INT16_ONLY asks for the int16 path: "1" does; unset, empty
// or anything else does not.
bool int16OnlyRequested(const char* value);

// The path products take now: the one forced by `forceTilePath`, else the int16 path when the
// environment sets KORVEL_ARRAY_INT16_ONLY=1, else the fastest when it sets KORVEL_ARRAY_INT8=1,
// else the int16 path. The 8-bit path is opt-in until it is measured faster on a quiet machine
// and shown within a rounding bound on every network; until then a model's output does not
// change with the CPU. (The environment is read at every product: a few hundred nanoseconds
// against a product of many rows.)
TilePath tilePath();

// Whether the text of KORVEL_ARRAY_INT8 asks for the fastest path: "1" does.
bool int8Requested(const char* value);

// For benchmarks comparing the paths in one process: every later product takes `path` (none:
// back to the choice above). A path the CPU lacks falls back to the fastest it has.
void forceTilePath(std::optional<TilePath> path);

}  // namespace korvel::mx::kernels::quantized
