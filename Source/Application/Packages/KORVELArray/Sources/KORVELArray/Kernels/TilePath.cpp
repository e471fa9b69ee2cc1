/*
 * Chooses the integer arithmetic a many-row quantised product runs on and routes 8-bit blocks to
 * the kernel for it. `tilePath` settles the choice in order: a forced path, then the environment,
 * then the fastest path the CPU reports. The forced value is the only mutable state and is shared
 * by the whole process. One path value must be used for a whole block, first for its row limit
 * from `int8BlockRowsOn` and then for `int8ProductOn`, because the limit depends on the register
 * width.
 */
#include "KORVELArray/Kernels/TilePath.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "KORVELArray/Kernels/CpuDispatch.h"
#include "KORVELArray/Kernels/QuantizedInt8WideTiles.h"

namespace korvel::mx::kernels::quantized {

namespace {

// −1: nothing forced; otherwise the forced path's value.
std::atomic<int> forced{-1};

}  // namespace

bool tilePathAvailable(TilePath path) {
    switch (path) {
    case TilePath::int16: return true;
    case TilePath::int8AVX2: return hasAVX2FMAAndF16C();
    case TilePath::int8AVXVNNI: return hasInt8VNNIProduct();
    case TilePath::int8AVX512BW: return hasInt8WideProduct(false);
    case TilePath::int8AVX512VNNI: return hasInt8WideProduct(true);
    }
    return false;
}

std::string_view tilePathName(TilePath path) {
    switch (path) {
    case TilePath::int16: return "int16 (vpmaddwd)";
    case TilePath::int8AVX2: return "int8 AVX2 (vpmaddubsw + vpmaddwd)";
    case TilePath::int8AVXVNNI: return "int8 AVX-VNNI (vpdpbusd, 256-bit)";
    case TilePath::int8AVX512BW: return "int8 AVX-512 BW (vpmaddubsw + vpmaddwd, 512-bit)";
    case TilePath::int8AVX512VNNI: return "int8 AVX-512 VNNI (vpdpbusd, 512-bit)";
    }
    return "unknown";
}

TilePath fastestTilePath() {
    TilePath fastest = TilePath::int16;
    for (const TilePath path : allTilePaths) {
        // The last available path wins, so the result rests on `allTilePaths` running slowest
        // first, not on the enum's own order. With AVX2 and AVX-VNNI but no AVX-512, the loop ends
        // on `int8AVXVNNI`.
        if (tilePathAvailable(path)) fastest = path;
    }
    return fastest;
}

bool int16OnlyRequested(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

TilePath tilePath() {
    // Relaxed order is enough: the integer stands alone and publishes no other data.
    const int value = forced.load(std::memory_order_relaxed);
    if (value >= 0) {
        const auto path = static_cast<TilePath>(value);
        // A forced path outranks the environment, even when that asks for int16.
        return tilePathAvailable(path) ? path : fastestTilePath();
    }
    if (int16OnlyRequested(std::getenv("KORVEL_ARRAY_INT16_ONLY"))) return TilePath::int16;
    return fastestTilePath();
}

std::int64_t int8BlockRowsOn(TilePath path) {
    return path == TilePath::int8AVX2 || path == TilePath::int8AVXVNNI ? int8LargestBlockRows : int8WideBlockRows;
}

void int8ProductOn(TilePath path, const PackedMatrix& matrix, const Int8Input& input, float* out, std::int64_t ldOut, std::int64_t rowBegin,
                   std::int64_t rowEnd, std::int64_t columnBegin, std::int64_t columnEnd) {
    if (path == TilePath::int8AVX2) {
        int8Product(matrix, input, out, ldOut, rowBegin, rowEnd, columnBegin, columnEnd);
    } else if (path == TilePath::int8AVXVNNI) {
        int8VNNIProduct(matrix, input, out, ldOut, rowBegin, rowEnd, columnBegin, columnEnd);
    } else {
        // Both 512-bit paths share one kernel, and the flag selects vpdpbusd. `int16` must be kept
        // out by the caller, since this branch takes every path not named above.
        int8WideProduct(path == TilePath::int8AVX512VNNI, matrix, input, out, ldOut, rowBegin, rowEnd, columnBegin, columnEnd);
    }
}

void forceTilePath(std::optional<TilePath> path) { forced.store(path ? static_cast<int>(*path) : -1, std::memory_order_relaxed); }

}  // namespace korvel::mx::kernels::quantized
