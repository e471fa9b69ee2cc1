#include "KORVELArray/Kernels/TilePath.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::mx::kernels::quantized {

namespace {

// −1: nothing forced; otherwise the forced path's value.
std::atomic<int> forced{-1};

bool available(TilePath path) {
    switch (path) {
    case TilePath::int16: return true;
    case TilePath::int8AVX2: return hasAVX2FMAAndF16C();
    }
    return false;
}

}  // namespace

std::string_view tilePathName(TilePath path) {
    switch (path) {
    case TilePath::int16: return "int16 (vpmaddwd)";
    case TilePath::int8AVX2: return "int8 AVX2 (vpmaddubsw + vpmaddwd)";
    }
    return "unknown";
}

TilePath fastestTilePath() { return available(TilePath::int8AVX2) ? TilePath::int8AVX2 : TilePath::int16; }

bool int16OnlyRequested(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

TilePath tilePath() {
    const int value = forced.load(std::memory_order_relaxed);
    if (value >= 0) {
        const auto path = static_cast<TilePath>(value);
        return available(path) ? path : fastestTilePath();
    }
    if (int16OnlyRequested(std::getenv("KORVEL_ARRAY_INT16_ONLY"))) return TilePath::int16;
    if (int8Requested(std::getenv("KORVEL_ARRAY_INT8"))) return fastestTilePath();
    return TilePath::int16;
}

bool int8Requested(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

void forceTilePath(std::optional<TilePath> path) { forced.store(path ? static_cast<int>(*path) : -1, std::memory_order_relaxed); }

}  // namespace korvel::mx::kernels::quantized
