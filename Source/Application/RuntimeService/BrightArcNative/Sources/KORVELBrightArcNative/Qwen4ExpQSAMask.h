#pragma once

// Which keys a query of a sparse-attention layer may see. Keys fall in blocks of c tokens; each
// complete block is scored against the query by its pooled indexer key, and a query whose past
// holds more complete blocks than the budget allows sees only the best-scoring of them plus its
// own unfinished block. Stateless; any thread may call it.

#include <cstdint>

#include "KORVELArray/Array.h"

namespace korvel::brightarc {

struct Qwen4ExpQSAMask {
    // query [B, H, L, D] and pooled keys [B, 1, f, D] → float32 [B, L, f]: the dot products in
    // float32, each clamped below at 0, summed over the heads and divided by √D.
    static mx::Array blockScores(const mx::Array& query, const mx::Array& pooledKeys);

    // Bool [B, 1, L, T] (or [1, 1, L, T] when the budget covers every complete block), true where
    // query i (at position offset + i) may see key j. With f = pooled blocks, V = budget / c and
    // K_i = min(⌊(offset + i + 1) / c⌋, f): a query with K_i > V sees the tokens of its V best
    // visible blocks and its own unfinished block, up to itself; any other sees every key up to
    // itself. Throws mx::ArrayError when c or V is below 1, or positions leave 32 bits.
    static mx::Array tokenMask(const mx::Array& query, const mx::Array& pooledKeys, std::int64_t keyLength, std::int64_t budget,
                               std::int64_t compressRatio, std::int64_t offset);
    // Turns off (and on again) choosing the best blocks by the score of the last one kept, so that
    // they are chosen by a partial sort of their indices, for tests and benchmarks comparing the two.
    // Both keep the same blocks when no two scores tie at the limit. Takes effect at once.
    static void allowSelectionByThreshold(bool allowed);

    // The same mask from block scores [B, L, f] already taken.
    static mx::Array tokenMaskFromScores(const mx::Array& scores, std::int64_t keyLength, std::int64_t budget, std::int64_t compressRatio,
                                         std::int64_t offset);
};

}  // namespace korvel::brightarc
