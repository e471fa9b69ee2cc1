#pragma once

#include <cstdint>

#include "KORVELArray/Kernels/AttentionKernels.h"

namespace korvel::mx::kernels::fast::wide {

// The two inner loops of a prefill's attention pass on 512-bit registers, for the lanes (queries)
// of a position tile against one block of keys; the pass around them (masks, the online softmax,
// keys summed apart) is the AVX2 one. Both run only where the CPU has AVX-512 F, BW and VL.
//
// Scores: the queries are packed once per pass feature-major (`packQueries`), and each run of 32
// keys is widened to float32 and transposed once for all lanes, so that one feature step is two
// key vectors against a broadcast query feature per lane: no lane sums, and up to twelve lanes
// share each key load. Values: the weighed value rows are read once per group of up to six lanes
// and 64 features, the sums kept in registers across the block.

// Feature sizes the packed queries and the transposed keys have room for; larger heads take the
// AVX2 loops.
inline constexpr std::int64_t maxWideHeadSize = 256;

// Whether the CPU runs these loops.
bool available();

// packed[d · laneCount + l] = queries[l][d] for d < headSize.
void packQueries(const float* const* queries, std::int64_t laneCount, std::int64_t headSize, float* packed);

// scores[l · scoreStride + j] = scale · queries[l] · key j, for every lane and j < count (rounded
// up to 32: the keys past `count` score zero), keys at keys + j · keyStride in `cache`'s type.
// scoreStride must hold count rounded up to 32.
void scoreKeys(CacheElement cache, const void* keys, std::int64_t keyStride, std::int64_t count, std::int64_t headSize,
               const float* packed, std::int64_t laneCount, float scale, float* scores, std::int64_t scoreStride);

// Lanes the row-wise scores serve: a decode step's query heads of one key head.
inline constexpr std::int64_t maxRowLanes = 8;

// The same scores for up to maxRowLanes lanes with each key read once in its stored layout, no
// transpose: two keys at a time against every lane's query, the products of all lanes summed
// across registers once per pair. With few lanes the transpose of each run would cost as much
// as the products themselves. `rows` holds lane l's query at l · maxWideHeadSize, zero past
// headSize up to the next multiple of 16 (`packQueryRows`). A key's scores do not depend on the
// keys scored with it: a block scored a run at a time gets the bits of one call over it.
void packQueryRows(const float* const* queries, std::int64_t laneCount, std::int64_t headSize, float* rows);
void scoreKeyRows(CacheElement cache, const void* keys, std::int64_t keyStride, std::int64_t count, std::int64_t headSize,
                  const float* rows, std::int64_t laneCount, float scale, float* scores, std::int64_t scoreStride);

// accumulators[l][0, size) += Σ over keys i < count with dense[i] of weights[l][i] · value i,
// the values at values + i · stride in `cache`'s type.
void weighValues(CacheElement cache, float* const* accumulators, const float* const* weights, std::int64_t laneCount, const bool* dense,
                 const void* values, std::int64_t stride, std::int64_t count, std::int64_t size);

}  // namespace korvel::mx::kernels::fast::wide
