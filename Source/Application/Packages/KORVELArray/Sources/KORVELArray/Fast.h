#pragma once

#include <optional>

#include "KORVELArray/Array.h"

namespace korvel::mx::fast {

// Fused operations of transformer layers. Each works row by row over the last axis, accumulates
// in float32 and returns the input's dtype. Norms, RoPE and swiglu on a decode step's few rows
// run on the caller's thread, and only work large enough to repay waking the thread pool goes to
// it; attention splits even one step's keys across the pool.

// x / sqrt(mean(x²) + eps) · weight over the last axis; `weight` [D] may be a null Array.
Array rms_norm(const Array& x, const Array& weight, float eps);

// A residual add and the norm of its result, as the layers of a transformer follow one by the
// other: `sum` is add(x, residual) and `normalized` is rms_norm(sum, weight, eps), both equal bit
// for bit to the two calls, in one pass over the rows and without the float32 copies between
// them. x and residual have one shape (otherwise the two calls themselves run).
struct SumAndNorm {
    Array sum;
    Array normalized;
};
SumAndNorm add_rms_norm(const Array& x, const Array& residual, const Array& weight, float eps);

// (x − mean) / sqrt(var + eps) · weight + bias over the last axis; either may be a null Array.
Array layer_norm(const Array& x, const Array& weight, const Array& bias, float eps);

// Rotary position embedding of x [..., L, D]: the first `dims` features of row l are rotated by
// angles (offset + l) · scale · fᵢ with fᵢ = base^(−2i/dims), or 1 / freqs[i] when `freqs`
// ([dims/2]) is given instead of a base. `traditional` rotates interleaved pairs (2i, 2i+1);
// otherwise the two halves (i, i + dims/2) ("rotate half"). Features past `dims` pass unchanged.
// Each thread keeps the cosines and sines of its last call, so the calls of one step (queries and
// keys of every layer, at one offset) compute them once.
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, std::int64_t offset,
           const Array& freqs = Array());
// The cosines, then the sines (dims/2 of each), that `rope` with these arguments turns a row at
// position `offset` by: for a caller that rotates rows itself, alike bit for bit. They are the
// calling thread's kept table and stay valid until its next call of either.
const float* rope_angles(int dims, std::optional<float> base, float scale, std::int64_t offset, const Array& freqs = Array());
// The same with a position per row instead of an offset: row l of every [L, D] matrix of x turns
// by positions[l] · scale · fᵢ. `positions` [L] holds numbers of any dtype (patches of a picture
// have two coordinates, each rotating its own part of a head). Nothing is kept between calls.
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& positions,
           const Array& freqs = Array());

// silu(gate) · up element by element, the gated unit of a SwiGLU feed-forward layer, in one pass
// and without the intermediate array. `gate` and `up` have one shape; the result has their
// promoted float dtype.
Array swiglu(const Array& gate, const Array& up);

// gelu(gate) · up with GELU in its tanh form (x/2 · (1 + tanh(√(2/π) · (x + 0.044715 x³)))), the
// gated unit of a GeGLU feed-forward layer, in one pass; as `swiglu` otherwise.
Array geglu(const Array& gate, const Array& up);

// cap · tanh(x / cap) element by element (the soft-cap of logits), within 2⁻²² · cap of the exact
// value; the result has x's float dtype. Throws ArrayError unless cap is a positive finite number.
Array softcap(const Array& x, float cap);

// How attention masks keys.
struct AttentionMask {
    // Query i of Lq sees keys up to i + (Lk − Lq): the queries are the last Lq positions.
    bool causal = false;
    // Broadcastable to [B, Hq, Lq, Lk]: bool (true = attend) or a float added to the scores.
    Array array;
};

// softmax(scale · q kᵀ + mask) v for q [B, Hq, Lq, D], k [B, Hkv, Lk, D], v [B, Hkv, Lk, Dv],
// with Hq a multiple of Hkv (grouped-query: query head h reads key head h / (Hq / Hkv)). Head
// sizes up to 512. The result is [B, Hq, Lq, Dv] in q's dtype. Float32, bfloat16 and float16
// keys and values (of one dtype) whose rows are contiguous are read in place, so a slice of a
// preallocated cache is not copied. Under a boolean mask that hides at least half the keys, each
// query reads and scores only the keys it may see (a sparse decode step costs its allowed keys,
// not the cache). A query whose keys are all masked gives zeros; a NaN score on a key it sees
// gives NaNs.
Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const AttentionMask& mask = {});

// A row whose keys several threads attend in parts is merged by the thread that finishes its
// last part, while the others go on. Turned off (and on again) it is merged on the caller's thread
// after all parts, for tests and benchmarks comparing the two; both give the same bits.
void mergeCutRowsWhereTheyFinish(bool allowed);

}  // namespace korvel::mx::fast
