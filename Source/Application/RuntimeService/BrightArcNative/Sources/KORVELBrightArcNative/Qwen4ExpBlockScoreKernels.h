#pragma once

// The indexer's block scoring as one pass over its raw keys: each complete block of c keys is
// pooled (mean in float32), normalised ("k_layernorm"), turned by the rotary embedding at its
// first token's position and scored against every query row; the intermediate results are
// rounded to the keys' dtype where the array form rounds them. Blocks are independent, so threads
// split them. The AVX-512, AVX2+FMA and scalar paths compile the same body (the first scores more
// blocks at once in its larger register file) and give the same bits; nothing allocates.

#include <cstdint>

namespace korvel::brightarc::kernels {

enum class KeyElement { float32, bfloat16, float16 };

struct BlockScoreProblem {
    const void* keys = nullptr;  // [T, width] of `element`
    KeyElement element = KeyElement::float32;
    std::int64_t tokens = 0;
    std::int64_t width = 0;
    std::int64_t compressRatio = 1;
    const float* normWeight = nullptr;  // [width], the scale the norm applies
    float eps = 1e-6f;
    std::int64_t rotaryHalf = 0;            // channels j and j + rotaryHalf turn together, j < rotaryHalf
    const float* frequencies = nullptr;     // [rotaryHalf]
    const std::int32_t* slotPositions[64];  // per slot, the positions [T] of its axis
    const float* queries = nullptr;         // [heads · length, width], row h · length + l
    std::int64_t heads = 0;
    std::int64_t length = 0;
    float* scores = nullptr;  // [length, blocks]: Σ_h max(0, q · key) / √width
    std::int64_t blocks = 0;
    // When given, the blocks' pooled, normalised and turned keys [blocks, width] of `element`:
    // blocks below `cachedBlocks` are read from there instead of being computed from the raw
    // keys, the others are computed and written there.
    void* blockKeys = nullptr;
    std::int64_t cachedBlocks = 0;
};

enum class BlockScorePath { scalar, avx2, avx512 };

bool blockScorePathAvailable(BlockScorePath path);
BlockScorePath bestBlockScorePath();

// Scores blocks [blockBegin, blockEnd) of the problem.
void blockScores(const BlockScoreProblem& problem, std::int64_t blockBegin, std::int64_t blockEnd, BlockScorePath path);

}  // namespace korvel::brightarc::kernels
