#pragma once

// The small indexer of a sparse-attention layer: one projection gives per-head indexer queries
// and one raw key per token. The raw keys (with their positions) accumulate in the layer's cache;
// on every call they are pooled into blocks of c tokens, normalised and rotated at each block's
// first position, and scored against the step's queries to decide which blocks each query sees
// (`Qwen4ExpQSAMask`). With a cache, the turned keys of complete blocks are kept in it, so a
// step turns only the blocks completed since the last. One forward pass at a time uses an indexer.

#include <cstdint>
#include <optional>
#include <utility>

#include "KORVELArray/Module.h"
#include "KORVELBrightArcNative/Qwen4ExpBlockScoreKernels.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpMRoPE.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"

namespace korvel::brightarc {

class Qwen4ExpQSAIndexer final : public mx::Module {
public:
    // Children "index_qk_proj" (hidden → (nHeads + 1) · headDim, no bias), "q_layernorm" and
    // "k_layernorm" (over headDim). Throws mx::ArrayError when indexerKVHeads is not 1, the head
    // size is below 64 (the rotary part turns 64 channels) or nHeads is below 1.
    Qwen4ExpQSAIndexer(const Qwen4ExpTextConfiguration& configuration, float rmsNormEps,
                       const std::optional<Qwen4ExpQuantizationSpec>& quantization);

    // hidden [B, L, hidden] → (queries [B, nHeads, L, headDim] normalised, raw keys [B, L, headDim]).
    std::pair<mx::Array, mx::Array> operator()(const mx::Array& hiddenStates) const;
    // The projection [B, L, hidden] → [B, L, nHeads + 1, headDim].
    mx::Array project(const mx::Array& hiddenStates) const;
    // "index_qk_proj", for a caller that runs it with other products of the same input; its
    // output [B, L, (nHeads + 1) · headDim] goes through `reshapeProjection`.
    const mx::Linear& projection() const { return childAs<mx::Linear>("index_qk_proj"); }
    mx::Array reshapeProjection(const mx::Array& projected) const;
    // projected [B, L, nHeads + 1, headDim] → (queries, raw keys) as above.
    std::pair<mx::Array, mx::Array> split(const mx::Array& projected) const;

    // keys [B, T, D], T ≥ c ≥ 1 → [B, T / c, D]: each complete block's mean in float32, in the
    // keys' dtype; the trailing incomplete block is dropped.
    static mx::Array poolCompleteKeys(const mx::Array& keys, std::int64_t compressRatio);
    // poolCompleteKeys, "k_layernorm", then a head axis: [B, 1, T / c, D].
    mx::Array pooledKeys(const mx::Array& keys, std::int64_t compressRatio) const;
    // "k_layernorm" of pooled keys [B, n, D], then a head axis.
    mx::Array normalizePooledKeys(const mx::Array& pooled) const;

    // Block scores [B, L, f] float32 of rotated queries [B, H, L, D] against every complete block of
    // raw keys [B, T, D]: each block pooled, normalised and rotated at its first token's position
    // (positions [B or 1, T] or [3, B or 1, T]), as pooledKeys and the rotary embedding give them,
    // rounding to the keys' dtype where they do. One pass over the raw keys, without the pooled
    // keys ever being an array.
    mx::Array blockScoresOfRawKeys(const mx::Array& queries, const mx::Array& rawKeys, const mx::Array& positions,
                                   std::int64_t compressRatio) const;
    // The same on a chosen instruction-set path (which must be available), for tests.
    mx::Array blockScoresOfRawKeys(const mx::Array& queries, const mx::Array& rawKeys, const mx::Array& positions, std::int64_t compressRatio,
                                   kernels::BlockScorePath path) const;

    // The block mask of the step (see Qwen4ExpQSAMask::tokenMask) over every key so far, or none
    // when the budget covers every complete block. With a cache its offset before the call is
    // the base of the step's positions, and the step's raw keys and positions are appended to
    // it. Throws mx::ArrayError for a ratio or budget below 1, a budget below the ratio, or
    // shapes that do not fit.
    std::optional<mx::Array> makeMask(const mx::Array& hiddenStates, const mx::Array& positionIDs, Qwen4ExpQSAKVCache* cache,
                                      std::int64_t compressRatio, std::int64_t budget) const;
    std::optional<mx::Array> makeMaskFromProjected(const mx::Array& projected, const mx::Array& positionIDs, Qwen4ExpQSAKVCache* cache,
                                                   std::int64_t compressRatio, std::int64_t budget) const;

    std::int64_t nHeads() const { return nHeads_; }
    std::int64_t kvHeads() const { return 1; }
    std::int64_t headDim() const { return headDim_; }
    const Qwen4ExpMRoPE& rope() const { return rope_; }

private:
    // projected → (queries [B, L, nHeads, headDim] before their norm, raw keys [B, L, headDim]).
    std::pair<mx::Array, mx::Array> splitRaw(const mx::Array& projected) const;
    // With a cache whose keys these are, the blocks' turned keys are kept there between calls.
    mx::Array blockScores(const mx::Array& queries, const mx::Array& rawKeys, const mx::Array& positions, std::int64_t compressRatio,
                          kernels::BlockScorePath path, Qwen4ExpQSAKVCache* cache) const;

    std::int64_t nHeads_;
    std::int64_t headDim_;
    Qwen4ExpMRoPE rope_;
};

}  // namespace korvel::brightarc
