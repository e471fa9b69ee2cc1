#include "KORVELModels/GatedDeltaChunked.h"

#include <algorithm>
#include <cstring>

#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::models::kernels {

namespace {

// State rows worked together within a chunk: their δ, S₀k and S₀q for every position of the
// chunk stay in the first-level cache (3 × 64 × 32 floats).
constexpr std::int64_t rowBlock = 32;

// A chunk's keys and queries with positions side by side ([Dk][C], so that the loops below run
// along positions, which the compiler vectorises without reordering sums), their products, and
// its decays.
struct ChunkOperands {
    std::int64_t count = 0;
    float keys[maxChunkKeyDim][maxDeltaChunk];     // keys[j][s] = k_s[j]
    float queries[maxChunkKeyDim][maxDeltaChunk];  // queries[j][s] = q_s[j]
    float keyKey[maxDeltaChunk][maxDeltaChunk];    // [s][i] = (G_s / G_i)(k_i · k_s), i < s kept; else 0
    float keyQuery[maxDeltaChunk][maxDeltaChunk];  // [s][i] = (G_s / G_i)(k_i · q_s), i < s kept; [s][s] = k_s · q_s
    float seen[maxDeltaChunk];                     // G_s: the decay position s sees from the chunk's start
    float carried[maxDeltaChunk];                  // P / G_i for kept i (0 for masked ones): i's share of the end state
    float beta[maxDeltaChunk];
    float after = 1;                               // P: the decay of the state over the chunk
};

__attribute__((always_inline)) inline void prepareChunk(const GatedDeltaHead& head, std::int64_t first, std::int64_t count, ChunkOperands& c) {
    const std::int64_t n = head.keyDim;
    c.count = count;
    bool kept[maxDeltaChunk];
    float g[maxDeltaChunk];
    for (std::int64_t s = 0; s < count; ++s) {
        const std::int64_t t = first + s;
        kept[s] = head.mask == nullptr || head.mask[t * head.maskStride] != 0;
        g[s] = head.g[t * head.gateStride];
        c.beta[s] = head.beta[t * head.gateStride];
        const float* k = head.k + t * head.keyStride;
        const float* q = head.q + t * head.keyStride;
        for (std::int64_t j = 0; j < n; ++j) {
            c.keys[j][s] = k[j];
            c.queries[j][s] = q[j];
        }
    }
    // Dot products of every pair of the chunk's positions, accumulated along the features.
    for (std::int64_t s = 0; s < count; ++s) {
        std::fill(c.keyKey[s], c.keyKey[s] + count, 0.0f);
        std::fill(c.keyQuery[s], c.keyQuery[s] + count, 0.0f);
        const float* ks = head.k + (first + s) * head.keyStride;
        const float* qs = head.q + (first + s) * head.keyStride;
        for (std::int64_t j = 0; j < n; ++j) {
            const float kj = ks[j];
            const float qj = qs[j];
            for (std::int64_t i = 0; i <= s; ++i) {
                c.keyKey[s][i] += kj * c.keys[j][i];
                c.keyQuery[s][i] += qj * c.keys[j][i];
            }
        }
    }
    // Decays: for each kept i, the product of the kept g strictly between i and s, times g_s.
    float before = 1;  // the kept g before s
    for (std::int64_t s = 0; s < count; ++s) {
        c.seen[s] = before * g[s];
        if (kept[s]) before *= g[s];
    }
    c.after = before;
    for (std::int64_t i = 0; i < count; ++i) {
        c.keyKey[i][i] = 0;
        if (!kept[i]) {
            for (std::int64_t s = i + 1; s < count; ++s) c.keyKey[s][i] = c.keyQuery[s][i] = 0;
            c.carried[i] = 0;
            continue;
        }
        float between = 1;
        for (std::int64_t s = i + 1; s < count; ++s) {
            const float ratio = between * g[s];
            c.keyKey[s][i] *= ratio;
            c.keyQuery[s][i] *= ratio;
            if (kept[s]) between *= g[s];
        }
        c.carried[i] = between;
    }
}

// Rows [row, row + rows) of the state over one prepared chunk: y for its positions, then the
// state after it.
__attribute__((always_inline)) inline void chunkRows(const GatedDeltaHead& head, std::int64_t first, const ChunkOperands& c, std::int64_t row,
                                                     std::int64_t rows) {
    const std::int64_t n = head.keyDim;
    const std::int64_t count = c.count;
    float sk[rowBlock][maxDeltaChunk];  // [r][s] = S₀ row r · k_s
    float sq[rowBlock][maxDeltaChunk];
    float delta[maxDeltaChunk][rowBlock];
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* state = head.state + (row + r) * n;
        std::fill(sk[r], sk[r] + count, 0.0f);
        std::fill(sq[r], sq[r] + count, 0.0f);
        for (std::int64_t j = 0; j < n; ++j) {
            const float sj = state[j];
            for (std::int64_t s = 0; s < count; ++s) {
                sk[r][s] += sj * c.keys[j][s];
                sq[r][s] += sj * c.queries[j][s];
            }
        }
    }
    for (std::int64_t s = 0; s < count; ++s) {
        const float* v = head.v + (first + s) * head.valueStride + row;
        float* d = delta[s];
        for (std::int64_t r = 0; r < rows; ++r) d[r] = v[r] - c.seen[s] * sk[r][s];
        for (std::int64_t i = 0; i < s; ++i) {
            const float a = c.keyKey[s][i];
            if (a == 0.0f) continue;
            for (std::int64_t r = 0; r < rows; ++r) d[r] -= a * delta[i][r];
        }
        for (std::int64_t r = 0; r < rows; ++r) d[r] *= c.beta[s];
        float* y = head.y + (first + s) * head.yStride + row;
        for (std::int64_t r = 0; r < rows; ++r) y[r] = c.seen[s] * sq[r][s] + c.keyQuery[s][s] * d[r];
        for (std::int64_t i = 0; i < s; ++i) {
            const float a = c.keyQuery[s][i];
            if (a == 0.0f) continue;
            for (std::int64_t r = 0; r < rows; ++r) y[r] += a * delta[i][r];
        }
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        float* state = head.state + (row + r) * n;
        for (std::int64_t j = 0; j < n; ++j) state[j] *= c.after;
        for (std::int64_t i = 0; i < count; ++i) {
            const float weight = c.carried[i] * delta[i][r];
            if (weight == 0.0f) continue;
            const float* k = head.k + (first + i) * head.keyStride;
            for (std::int64_t j = 0; j < n; ++j) state[j] += weight * k[j];
        }
    }
}

// The chunks in order, compiled twice: for AVX2 with FMA and for baseline x86-64, both with the
// loops vectorised (they run along positions or features, never reordering a sum). GCC does not
// vectorise at this library's -O2 unless asked; clang does.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVEL_VECTORISE __attribute__((optimize("tree-vectorize")))
#else
#define KORVEL_VECTORISE
#endif

__attribute__((always_inline)) inline void chunkedRowsBody(const GatedDeltaHead& head, std::int64_t rowBegin, std::int64_t rowEnd,
                                                           std::int64_t chunk) {
    ChunkOperands operands;
    for (std::int64_t first = 0; first < head.positions; first += chunk) {
        prepareChunk(head, first, std::min(chunk, head.positions - first), operands);
        for (std::int64_t row = rowBegin; row < rowEnd; row += rowBlock) chunkRows(head, first, operands, row, std::min(rowBlock, rowEnd - row));
    }
}

__attribute__((target("avx2,fma"))) KORVEL_VECTORISE void chunkedRowsAVX2(const GatedDeltaHead& head, std::int64_t rowBegin,
                                                                          std::int64_t rowEnd, std::int64_t chunk) {
    chunkedRowsBody(head, rowBegin, rowEnd, chunk);
}

KORVEL_VECTORISE void chunkedRowsBaseline(const GatedDeltaHead& head, std::int64_t rowBegin, std::int64_t rowEnd, std::int64_t chunk) {
    chunkedRowsBody(head, rowBegin, rowEnd, chunk);
}

}  // namespace

void gatedDeltaChunkedRows(const GatedDeltaHead& head, std::int64_t rowBegin, std::int64_t rowEnd, std::int64_t chunk) {
    if (head.initialState != nullptr && head.positions > 0) {
        std::memcpy(head.state + rowBegin * head.keyDim, head.initialState + rowBegin * head.keyDim,
                    static_cast<std::size_t>((rowEnd - rowBegin) * head.keyDim) * sizeof(float));
    }
    if (mx::kernels::hasAVX2AndFMA()) chunkedRowsAVX2(head, rowBegin, rowEnd, chunk);
    else chunkedRowsBaseline(head, rowBegin, rowEnd, chunk);
}

}  // namespace korvel::models::kernels
