#pragma once

// The gated delta rule of the linear-attention layers, written as array operations one position
// at a time. Each value head keeps a float32 state S [Dv, Dk]; a position decays it by g, moves
// it towards v along k by beta (a rank-one update) and reads y = S · q. This form returns the
// state after every position, which only verification needs; the forward pass uses the fused
// kernel `models::gatedDeltaUpdate`, which computes the same and keeps only the last state.

#include <utility>

#include "KORVELArray/Array.h"

namespace korvel::brightarc {

// The per-position decay exp(−exp(aLog) · softplus(a + dtBias)), float32, shaped like a; in
// (0, 1] (`models::gatedDeltaDecay`, so both forms see equal decays).
mx::Array qwen4ExpGatedDeltaG(const mx::Array& aLog, const mx::Array& a, const mx::Array& dtBias);

// One position: q, k [B, H, Dk], v [B, H, Dv], g [B, H] (per head) or [B, H, Dk] (per key
// channel), beta [B, H], state [B, H, Dv, Dk], mask of rank 1 to 3 or a null array. Returns
// (y [B, H, Dv], new state); a masked position keeps the state exactly. Throws mx::ArrayError
// "Unsupported gating shape …" or "Unsupported mask shape …" for other ranks.
std::pair<mx::Array, mx::Array> qwen4ExpGatedDeltaStepOps(const mx::Array& q, const mx::Array& k, const mx::Array& v, const mx::Array& g,
                                                          const mx::Array& beta, const mx::Array& state, const mx::Array& mask);

// q, k [B, T, Hk, Dk], v [B, T, Hv, Dv], a, b [B, T, Hv], aLog, dtBias [Hv], state [B, Hv, Dv, Dk]
// or null (zeros), mask [B, T] bool or null. Key head j serves value heads j·r … j·r + r − 1 for
// r = Hv / Hk. Returns (y [B, T, Hv, Dv] in q's dtype, the states after each position
// [B, T, Hv, Dv, Dk] float32). Throws mx::ArrayError for shapes that do not fit.
std::pair<mx::Array, mx::Array> gatedDeltaUpdateWithStates(const mx::Array& q, const mx::Array& k, const mx::Array& v, const mx::Array& a,
                                                           const mx::Array& b, const mx::Array& aLog, const mx::Array& dtBias,
                                                           const mx::Array& state, const mx::Array& mask);

}  // namespace korvel::brightarc
