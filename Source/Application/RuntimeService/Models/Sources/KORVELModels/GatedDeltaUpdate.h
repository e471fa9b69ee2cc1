#pragma once

// The gated delta recurrence of linear-attention layers on fused CPU kernels. Each value head
// keeps a float32 state S [Dv, Dk]; a position decays it by g, moves it towards v along k by beta
// (a rank-one update) and reads y = S · q; only the last state is returned. A decode step runs
// the recurrence, a prefill the chunked form (products over chunks of positions); either way a
// block of a head's state rows stays in cache over all T positions, key heads serve their value
// heads without copying q and k, and heads and row blocks are split over KORVELArray's pool.

#include <utility>

#include "KORVELArray/Array.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELModels/GatedDeltaKernels.h"

namespace korvel::models {

// The per-position decay exp(−exp(aLog) · softplus(a + dtBias)), float32, shaped like a; in
// (0, 1]. softplus is logaddexp(a + dtBias, 0), evaluated in the promoted dtype of a + dtBias.
// A per-step form of the recurrence computes its decays with this too, so both see equal values.
mx::Array gatedDeltaDecay(const mx::Array& aLog, const mx::Array& a, const mx::Array& dtBias);

// q, k [B, T, Hk, Dk], v [B, T, Hv, Dv], a, b [B, T, Hv], aLog, dtBias [Hv], state
// [B, Hv, Dv, Dk] (any float dtype, read as float32) or a null array for zeros, mask [B, T] (false
// keeps a position's state exactly) or null. Returns (y [B, T, Hv, Dv] in q's dtype, final state
// [B, Hv, Dv, Dk] float32, a new array). Throws mx::ArrayError for shapes that do not fit.
std::pair<mx::Array, mx::Array> gatedDeltaUpdate(const mx::Array& q, const mx::Array& k, const mx::Array& v, const mx::Array& a,
                                                 const mx::Array& b, const mx::Array& aLog, const mx::Array& dtBias, const mx::Array& state,
                                                 const mx::Array& mask);

// Runs of at least this many positions go through the chunked form (`GatedDeltaChunked.h`); fewer,
// a decode step above all, through the recurrence.
inline constexpr std::int64_t chunkedFromPositions = 16;

// The chunk the default forms take for a call of `positions`: 0 (the recurrence) below
// chunkedFromPositions, else up to 64 positions.
std::int64_t gatedDeltaChunkFor(std::int64_t positions);

// The same on a chosen instruction-set path (which must be available) and pool, for tests and
// benches; with `chunk` (1 … 64) positions go through the chunked form `chunk` at a time, else
// through the recurrence.
std::pair<mx::Array, mx::Array> gatedDeltaUpdate(const mx::Array& q, const mx::Array& k, const mx::Array& v, const mx::Array& a,
                                                 const mx::Array& b, const mx::Array& aLog, const mx::Array& dtBias, const mx::Array& state,
                                                 const mx::Array& mask, kernels::GatedDeltaPath path,
                                                 mx::ThreadPool& pool = mx::ThreadPool::shared(), std::int64_t chunk = 0);

// The same with the state updated where it is: `state` [B, Hv, Dv, Dk], contiguous float32 (an
// ArraysCache's `exclusiveSlot`), holds the state before the first position and afterwards the
// final one; nothing of its size is allocated or copied. Returns y [B, T, Hv, Dv] in q's dtype.
// Throws mx::ArrayError for shapes that do not fit or a state of another type or layout.
mx::Array gatedDeltaUpdateInPlace(const mx::Array& q, const mx::Array& k, const mx::Array& v, const mx::Array& a, const mx::Array& b,
                                  const mx::Array& aLog, const mx::Array& dtBias, mx::Array& state, const mx::Array& mask);

}  // namespace korvel::models
