#pragma once

#include <cstdint>
#include <optional>

#include "KORVELArray/Array.h"
#include "KORVELModels/KVCache.h"
#include "KORVELModels/SharedInputProducts.h"

namespace korvel::models {

// What attention reads for a layer's new positions: queries [B, Hq, L, D], and the keys and
// values [B, Hkv, T, D] the cache returns for them.
struct AttentionInputs {
    mx::Array queries;
    mx::Array keys;
    mx::Array values;
};

// The heads of a layer's q, k and v projections: queryHeads · dimensions query rows, and
// keyValueHeads · dimensions rows of keys and as many of values.
struct ProjectedHeads {
    std::int64_t queryHeads = 0;
    std::int64_t keyValueHeads = 0;
    std::int64_t dimensions = 0;
};

// One decode position of one sequence (x [1, 1, hidden]) through a layer's packed q, k and v
// projections (`projections`, three layers), its queries and keys rotated over the halves of each
// head by `angles` (the cosines, then the sines, of the position's D/2 angles, as
// `mx::fast::rope_angles` gives them), and its keys and values taken into `cache`. Equal bit for
// bit to the queries and keys that `mx::fast::rope` rotates by those angles and to what
// `cache.update` stores and returns, but done in the products' own call: the thread that computes
// a head's last rows rotates the head while the rows are in its cache and writes it where it goes
// (a key or value head straight into the cache's rows), so that the caller's thread only starts
// the call and takes the cache's views.
// None, having computed nothing, where it does not apply: a product that is not packed, other
// shapes, a cache that hands out no rows (or in a dtype this does not write as `update` would),
// a 16-bit result whose cache holds another 16-bit dtype. The cache may have grown then, as its
// next update would have. With `norm`, the products' input is rms_norm(x) (see `mx::RmsNormedInput`).
std::optional<AttentionInputs> rotatedStepInputs(const SharedInputProducts& projections, const mx::Array& x, const ProjectedHeads& heads,
                                                 const float* angles, KVCache& cache, const mx::RmsNormedInput* norm = nullptr);

}  // namespace korvel::models
