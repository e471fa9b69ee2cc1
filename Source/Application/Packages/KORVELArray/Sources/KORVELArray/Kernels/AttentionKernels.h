#pragma once

#include <algorithm>
#include <cstdint>

namespace korvel::mx::kernels::fast {

// Attention over one row of queries: softmax(scale · q kᵀ + mask) v, with keys and values read
// in place from a cache in float32, bfloat16 or float16 (16-bit ones are widened in registers).
// The keys of one row may be split into ranges attended on different threads; each range leaves
// a running state (`attendKeys`) and `finishAttention` merges them exactly. The vectorised kernel
// (AVX2, FMA and F16C, chosen once at start-up) has a plain scalar path beside it for other CPUs,
// and both are held to the reference in double below. A row without mask or key list whose heads
// are a multiple of sixteen features (a decode step's) takes a pass of its own on AVX2 that reads
// each key and value once, requested a few rows ahead of its use. Nothing here allocates: the kernels keep
// their scores and states on the stack (about 100 KiB for a tile), which bounds head sizes to
// `maxHeadSize`.

inline constexpr std::int64_t maxHeadSize = 512;
// Query heads one pass over keys and values serves.
inline constexpr std::int64_t maxQueriesPerRow = 8;

// How the cache stores its elements.
enum class CacheElement { float32, bfloat16, float16 };

// Queries that attend to the same keys (the query heads of one key head, at one position). Key j
// sits at keys + j·keyStride elements (values likewise, both of type `cache`); keys at or past
// `visible` are masked out (the causal limit), and `mask` (null, or one additive float per key,
// the next query's mask `maskStride` further) is added to the scaled scores. Query q is at
// query + q·queryStride and writes out + q·outStride.
//
// What comes out: a query whose keys are all masked (every score −∞, or none visible) gives
// zeros; a NaN score on a visible key gives NaNs for that query. A key whose weight is zero is
// never read from the values, so what a fully masked position holds there does not matter.
//
// With `keyIndices` the row sees only the keys keyIndices[0 … visible) (ascending, each below
// keyCount): those are the only keys and values read, so a mask that leaves a few scattered keys
// costs those keys, not the whole cache. Key ranges then count along that list, and `mask` must
// be null. Tiles take no key indices.
struct AttentionRow {
    const float* query = nullptr;
    const void* keys = nullptr;
    std::int64_t keyStride = 0;
    const void* values = nullptr;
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
    CacheElement cache = CacheElement::float32;
    const std::int32_t* keyIndices = nullptr;
};

// Writes the positions j < count where allowed[j] is non-zero to listed, ascending, and answers
// how many there are. `listed` must have room for count + listSlack entries: the vector path
// writes whole vectors, past the last position it keeps. With AVX-512 F and BW sixteen positions
// go at a time; elsewhere one, without a branch on the mask.
inline constexpr std::int64_t listSlack = 16;
std::int64_t listAllowedKeys(const std::uint8_t* allowed, std::int64_t count, std::int32_t* listed);
namespace portable {
std::int64_t listAllowedKeys(const std::uint8_t* allowed, std::int64_t count, std::int32_t* listed);
}  // namespace portable

// Floats of running state per query: the weighted value sum Σ e^(s−m)·v (valueSize floats,
// unnormalised), then the highest score m, then Σ e^(s−m).
constexpr std::int64_t attentionStateSize(std::int64_t valueSize) { return valueSize + 2; }

// Attends the row's queries to keys [first, last) (limited to the visible ones; an empty range
// is fine) and leaves query q's running state at state + q·attentionStateSize(valueSize).
void attendKeys(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state);

// Merges `count` running states of the row's queries (each as attendKeys leaves it, over
// disjoint key ranges) by rescaling each to the highest score among them, and writes the
// normalised outputs. With no state, or only empty ones, the outputs are zeros.
void finishAttention(const AttentionRow& row, const float* const* states, std::int64_t count);

// The whole row in one pass over keys and values: attendKeys over every key, then finish.
void attendRow(const AttentionRow& row);

// Queries (query heads × positions) that one pass over a block of keys and values serves
// together in a prefill, and the positions of a tile: as many as fit, up to eight.
inline constexpr std::int64_t maxQueriesPerTile = 32;
constexpr std::int64_t positionsPerTile(std::int64_t queryCount) {
    return queryCount <= 0 ? 1 : queryCount >= maxQueriesPerTile ? 1 : std::min<std::int64_t>(8, maxQueriesPerTile / queryCount);
}

// Consecutive positions of one row's query heads, attended whole: `row` is the first position,
// and position p's queries, mask and outputs sit p·positionQueryStride, p·positionMaskStride and
// p·positionOutStride floats further, and it sees row.visible + p·visibleStep keys (0 when every
// position sees the same keys, 1 under a causal mask). Each position's output is what attendRow
// gives for its own row; only the keys and values are read once for all of them.
struct AttentionTile {
    AttentionRow row;
    std::int64_t positions = 1;  // at most positionsPerTile(row.queryCount)
    std::int64_t positionQueryStride = 0;
    std::int64_t positionMaskStride = 0;
    std::int64_t positionOutStride = 0;
    std::int64_t visibleStep = 0;
};

// The row of one position of a tile.
AttentionRow positionRow(const AttentionTile& tile, std::int64_t position);

// With AVX-512 F, BW and VL the scores and weighed values of a tile's pass run on 512-bit registers
// (heads of up to 256 features); elsewhere, and always in `avx2::attendTile`, on 256-bit ones.
void attendTile(const AttentionTile& tile);

namespace avx2 {
// The tile on 256-bit registers only, where the CPU has AVX2 (the scalar path otherwise).
void attendTile(const AttentionTile& tile);
}  // namespace avx2

namespace portable {
// The scalar path, one key at a time, that runs where the vector instructions are missing.
void attendKeys(const AttentionRow& row, std::int64_t first, std::int64_t last, float* state);
void attendRow(const AttentionRow& row);
void attendTile(const AttentionTile& tile);
}  // namespace portable

namespace reference {
// Scores, a two-pass softmax and the weighted sum, in double, one query after another.
void attendRow(const AttentionRow& row);
void attendTile(const AttentionTile& tile);
}  // namespace reference

}  // namespace korvel::mx::kernels::fast
