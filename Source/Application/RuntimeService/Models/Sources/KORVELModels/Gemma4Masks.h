#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELArray/Fast.h"

namespace korvel::models {

// The attention masks of the Gemma 4 decoder. Full layers are causal. Sliding layers of window W
// let the query at position i see the key at position j when j > i − W and either j ≤ i, or i and
// j lie in one media block: a maximal run of image or video soft tokens, which attend to each
// other both ways. The window bounds a block too, so a block token sees at most W − 1 positions
// before it, but every later token of its block.

// The block of each token of one sequence: −1 outside, 0, 1, … for the maximal runs of tokens
// whose id is one of `blockTokenIDs`, in order.
std::vector<std::int64_t> gemma4MediaBlocks(std::span<const std::int32_t> tokens, std::span<const std::int32_t> blockTokenIDs);

// Whether the positions [0, length) of `tokens` hold a block that continues past position
// `length` − 1 into position `length`: a prefill chunk ending there would split it.
bool gemma4SplitsMediaBlock(std::span<const std::int32_t> tokens, std::int64_t length, std::span<const std::int32_t> blockTokenIDs);

// The mask of a sliding layer for the n = tokens.shape(1) new positions of `tokens` [B, n] (int32)
// that follow `keysBefore` cached keys, the step's keys being the cached ones followed by the
// new ones (as RotatingKVCache returns them; keysBefore ≤ W − 1 or the sequence start). Blocks are
// taken from `tokens` alone: a step never starts inside a block that an earlier step began.
// Without blocks in the step this is the causal window mask (no array, or the causal flag, when
// nothing more is hidden); with one a bool array [B, 1, n, keysBefore + n].
mx::fast::AttentionMask gemma4SlidingMask(const mx::Array& tokens, std::int64_t keysBefore, std::int64_t window,
                                          std::span<const std::int32_t> blockTokenIDs);

}  // namespace korvel::models
