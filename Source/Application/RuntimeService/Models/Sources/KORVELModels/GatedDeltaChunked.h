#pragma once

// The gated delta recurrence over chunks of positions, for prefills: the same results as
// `gatedDeltaRows` (to float rounding), with the work of a chunk as register-tiled products of
// small matrices instead of one rank-one update of the whole state per position.
//
// Within a chunk that starts from state S₀, write Gₛ for the decay position s sees (the product of
// the kept positions' g before it, times its own) and δₛ = βₛ (vₛ − Gₛ S₀ kₛ − Σᵢ (Gₛ/Gᵢ)(kᵢ·kₛ) δᵢ)
// over the kept positions i < s: a triangular system in the chunk's δ, solved four positions at
// a time (the earlier ones as one product). Then yₛ = Gₛ S₀ qₛ + Σᵢ (Gₛ/Gᵢ)(kᵢ·qₛ) δᵢ + (kₛ·qₛ) δₛ,
// and the state after the chunk is P S₀ + Σᵢ (P/Gᵢ) δᵢ kᵢᵀ with P the product of the kept
// positions' g. A masked position reads y as the step form does (from the state its update would
// give) but adds nothing to the state. The ratios of decays are formed as products of the g
// between two positions, never divided, so a g that underflows to zero stays harmless.
//
// The products kᵢ·kₛ and kᵢ·qₛ depend on the key head only, so they are formed once per key head
// and chunk (`gatedDeltaChunkGrams`) and read by each of its value heads. A block of state rows
// is kept transposed ([Dk][rows]) over all chunks, so that S₀kₛ, S₀qₛ and the state update are
// products over contiguous rows. Scratch lives in per-thread buffers that grow once.

#include <cstdint>

#include "KORVELModels/GatedDeltaKernels.h"

namespace korvel::models::kernels {

inline constexpr std::int64_t maxDeltaChunk = 64;

// Floats of one chunk's products in `gatedDeltaChunkGrams`' output: [2][chunk][chunk].
constexpr std::int64_t gatedDeltaGramSize(std::int64_t chunk) { return 2 * chunk * chunk; }

// For each chunk of `chunk` positions of one key head (q and k as in GatedDeltaHead, `positions`
// of them), writes grams + c·gatedDeltaGramSize(chunk): [0][s][i] = kₛ·kᵢ and [1][s][i] = qₛ·kᵢ
// for i ≤ s within chunk c (the entries above the diagonal are unspecified).
void gatedDeltaChunkGrams(const float* q, const float* k, std::int64_t keyStride, std::int64_t positions, std::int64_t keyDim,
                          std::int64_t chunk, float* grams, GatedDeltaPath path);

// Runs state rows [rowBegin, rowEnd) of `head` over all its positions, `chunk` (1 … 64) at a
// time, as `gatedDeltaRows` does (head.initialState, when given, read instead of head.state),
// with `grams` from gatedDeltaChunkGrams for head's key head and the same chunk.
void gatedDeltaChunkedRows(const GatedDeltaHead& head, const float* grams, std::int64_t rowBegin, std::int64_t rowEnd, std::int64_t chunk,
                           GatedDeltaPath path);

}  // namespace korvel::models::kernels
