#pragma once

// The fused CPU kernel of the gated delta recurrence, on float32 inputs laid out by
// `gatedDeltaUpdate`. Rows of a head's state [Dv, Dk] are independent of each other: row i only
// ever sees its own v[i], so threads split heads and row ranges and never share a row. Positions
// run in order; per position each state row is read for its key dot and then updated and read
// for its query dot while it is still in the first-level cache. Nothing is allocated inside.

#include <cstdint>

namespace korvel::models::kernels {

// One (batch row, value head) problem over T positions. Pointers address position 0; each
// position's vectors follow at the given strides (in floats).
struct GatedDeltaHead {
    const float* q = nullptr;  // Dk per position, the key head's query
    const float* k = nullptr;  // Dk per position
    std::int64_t keyStride = 0;
    const float* v = nullptr;  // Dv per position
    std::int64_t valueStride = 0;
    const float* g = nullptr;  // decay per position
    const float* beta = nullptr;
    std::int64_t gateStride = 0;
    const std::uint8_t* mask = nullptr;  // 0 = masked, per position; null when every position counts
    std::int64_t maskStride = 0;
    float* state = nullptr;  // [Dv, Dk], updated in place
    // When given, the state before position 0 ([Dv, Dk], not written): position 0 reads its rows
    // there and writes the updated rows into `state`, so the state is read from memory once and
    // not copied first.
    const float* initialState = nullptr;
    float* y = nullptr;      // Dv per position
    std::int64_t yStride = 0;
    std::int64_t positions = 0;
    std::int64_t keyDim = 0;
    std::int64_t valueDim = 0;
};

enum class GatedDeltaPath { scalar, avx2, avx512 };

// Whether this CPU (and operating system) can run the path.
bool gatedDeltaPathAvailable(GatedDeltaPath path);
// The widest available path: AVX-512, then AVX2 with FMA, then scalar.
GatedDeltaPath bestGatedDeltaPath();

// Runs state rows [rowBegin, rowEnd) of `head` over all its positions.
void gatedDeltaRows(const GatedDeltaHead& head, std::int64_t rowBegin, std::int64_t rowEnd, GatedDeltaPath path);

// The same recurrence in double, for tests to hold the kernel to: `state` [Dv, Dk] is updated and
// `y` [T, Dv] (contiguous, whatever head.yStride says) written, as gatedDeltaRows does it but
// without rounding to float.
void gatedDeltaReference(const GatedDeltaHead& head, double* state, double* y);

}  // namespace korvel::models::kernels
