#pragma once

#include <cstdint>

namespace korvel::mx::kernels::fast {

// Row kernels of the fused operations, on contiguous float32 rows. The public kernels are
// vectorised (AVX2+FMA or baseline, chosen at load time); each has a plain reference below in
// double that the tests hold it to. None allocates: attention keeps its running state on the
// stack, which bounds head sizes to `maxHeadSize`.

// out = x / sqrt(mean(x²) + eps) · weight (weight may be null: all ones).
void rmsNormRow(const float* x, const float* weight, float* out, std::int64_t count, float eps);
// out = (x − mean) / sqrt(var + eps) · weight + bias (either may be null).
void layerNormRow(const float* x, const float* weight, const float* bias, float* out, std::int64_t count, float eps);

// Rotates the first 2·pairs features of a row by the angles whose cosines and sines are given
// (one per pair, computed once per position for every head). Traditional: pair i is features
// (2i, 2i+1); otherwise (i, i + pairs). Features past 2·pairs are copied.
void ropeRow(const float* x, float* out, std::int64_t count, std::int64_t pairs, const float* cosines,
             const float* sines, bool traditional);

inline constexpr std::int64_t maxHeadSize = 512;
// Query heads one pass over keys and values serves.
inline constexpr std::int64_t maxQueriesPerRow = 8;

// Queries that attend to the same keys (the query heads of one key head, at one position). Key j
// sits at keys + j·keyStride (values likewise); keys at or past `visible` are masked out (the
// causal limit), and `mask` (null, or one additive float per key, the next query's mask
// `maskStride` further) is added to the scaled scores. Query q is at query + q·queryStride and
// writes out + q·outStride. A query whose keys are all masked comes out as zeros.
struct AttentionRow {
    const float* query = nullptr;
    const float* keys = nullptr;
    std::int64_t keyStride = 0;
    const float* values = nullptr;
    std::int64_t valueStride = 0;
    const float* mask = nullptr;
    std::int64_t keyCount = 0;
    std::int64_t visible = 0;
    std::int64_t headSize = 0;
    std::int64_t valueSize = 0;
    float scale = 1;
    float* out = nullptr;
    std::int64_t queryCount = 1;  // at most maxQueriesPerRow
    std::int64_t queryStride = 0;
    std::int64_t maskStride = 0;
    std::int64_t outStride = 0;
};
// Online softmax over blocks of keys: one pass over keys and values for all the row's queries.
void attendRow(const AttentionRow& row);

namespace reference {
void rmsNormRow(const float* x, const float* weight, float* out, std::int64_t count, float eps);
void layerNormRow(const float* x, const float* weight, const float* bias, float* out, std::int64_t count, float eps);
// Angles position · frequencies[i], computed in double.
void ropeRow(const float* x, float* out, std::int64_t count, std::int64_t pairs, const float* frequencies,
             float position, bool traditional);
// Scores, a two-pass softmax and the weighted sum, in double, one query after another.
void attendRow(const AttentionRow& row);
}  // namespace reference

}  // namespace korvel::mx::kernels::fast
