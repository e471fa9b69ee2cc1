#pragma once

// The gated delta recurrence over chunks of positions, for prefills: the same results as
// `gatedDeltaRows` (to float rounding), with the work of a chunk as products of small matrices
// instead of one rank-one update of the whole state per position.
//
// Within a chunk that starts from state S₀, write Gₛ for the decay position s sees (the product of
// the kept positions' g before it, times its own) and δₛ = βₛ (vₛ − Gₛ S₀ kₛ − Σᵢ (Gₛ/Gᵢ)(kᵢ·kₛ) δᵢ)
// over the kept positions i < s: a triangular system in the chunk's δ, solved in order. Then
// yₛ = Gₛ S₀ qₛ + Σᵢ (Gₛ/Gᵢ)(kᵢ·qₛ) δᵢ + (kₛ·qₛ) δₛ, and the state after the chunk is
// P S₀ + Σᵢ (P/Gᵢ) δᵢ kᵢᵀ with P the product of the kept positions' g. A masked position reads
// y as the step form does (from the state its update would give) but adds nothing to the state.
// The ratios of decays are formed as products of the g between two positions, never divided, so
// a g that underflows to zero stays harmless. Nothing is allocated: a chunk's scratch (about
// 160 KiB) lives on the stack, which bounds the key size to `maxChunkKeyDim`.
//
// Speed: vectorised loops, not register-blocked kernels. At 48 value heads of 128 × 128 it runs
// a 512-position prefill about as fast as the recurrence on one thread and slower on all; the
// recurrence stays the default.

#include <cstdint>

#include "KORVELModels/GatedDeltaKernels.h"

namespace korvel::models::kernels {

inline constexpr std::int64_t maxDeltaChunk = 64;
inline constexpr std::int64_t maxChunkKeyDim = 256;

// Runs state rows [rowBegin, rowEnd) of `head` over all its positions, `chunk` (1 … 64) at a
// time, as `gatedDeltaRows` does (head.initialState, when given, copied into head.state first);
// head.keyDim is at most maxChunkKeyDim.
void gatedDeltaChunkedRows(const GatedDeltaHead& head, std::int64_t rowBegin, std::int64_t rowEnd, std::int64_t chunk);

}  // namespace korvel::models::kernels
