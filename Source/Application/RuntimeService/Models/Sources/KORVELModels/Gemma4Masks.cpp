/*
 * Builds the attention mask for sliding-window layers in which the tokens of one media block may
 * also see later tokens of that block. Runs of block tokens are numbered per batch row, and the
 * mask joins that numbering with the windowed causal rule. A separate check tells whether cutting
 * a prompt at some length would fall inside such a run.
 */
#include "KORVELModels/Gemma4Masks.h"

#include <algorithm>

#include "KORVELArray/Ops.h"
#include "KORVELModels/KVCache.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

namespace {

bool isBlockToken(std::int32_t token, std::span<const std::int32_t> blockTokenIDs) {
    return std::find(blockTokenIDs.begin(), blockTokenIDs.end(), token) != blockTokenIDs.end();
}

}  // namespace

// Adjacent block tokens share a number even when their ids differ; other tokens get −1. With block
// id 7, tokens 5 7 7 3 7 give −1 0 0 −1 1.
std::vector<std::int64_t> gemma4MediaBlocks(std::span<const std::int32_t> tokens, std::span<const std::int32_t> blockTokenIDs) {
    std::vector<std::int64_t> blocks(tokens.size(), -1);
    std::int64_t next = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!isBlockToken(tokens[i], blockTokenIDs)) continue;
        const bool continues = i > 0 && blocks[i - 1] >= 0;
        blocks[i] = continues ? blocks[i - 1] : next++;
    }
    return blocks;
}

bool gemma4SplitsMediaBlock(std::span<const std::int32_t> tokens, std::int64_t length, std::span<const std::int32_t> blockTokenIDs) {
    // A cut at either end of the prompt splits nothing, and ruling those out keeps both lookups
    // below in range.
    if (length < 1 || length >= static_cast<std::int64_t>(tokens.size())) return false;
    const auto at = static_cast<std::size_t>(length);
    return isBlockToken(tokens[at - 1], blockTokenIDs) && isBlockToken(tokens[at], blockTokenIDs);
}

mx::fast::AttentionMask gemma4SlidingMask(const mx::Array& tokens, std::int64_t keysBefore, std::int64_t window,
                                          std::span<const std::int32_t> blockTokenIDs) {
    if (!tokens.valid() || tokens.ndim() != 2 || tokens.dtype() != mx::int32) {
        throw ModelError("A Gemma 4 sliding mask needs int32 tokens of shape [B, n].");
    }
    const std::int64_t batch = tokens.shape(0);
    const std::int64_t n = tokens.shape(1);
    // Row b is read below as ids + b · n, which needs row-major storage without gaps.
    const mx::Array contiguousTokens = mx::contiguous(tokens);
    const std::int32_t* ids = contiguousTokens.data<std::int32_t>();

    std::vector<std::vector<std::int64_t>> blocks;
    bool anyBlock = false;
    if (n > 1 && !blockTokenIDs.empty()) {
        for (std::int64_t b = 0; b < batch; ++b) {
            blocks.push_back(gemma4MediaBlocks({ids + b * n, static_cast<std::size_t>(n)}, blockTokenIDs));
            // A block of one token sees nothing more than the causal rule shows it.
            const auto& row = blocks.back();
            for (std::int64_t i = 0; i + 1 < n && !anyBlock; ++i) anyBlock = row[i] >= 0 && row[i] == row[i + 1];
        }
    }
    // Past this return, blocks holds an entry for every batch row, which the loops below index.
    if (!anyBlock) return causalAttentionMask(n, keysBefore, window);

    const std::int64_t keys = keysBefore + n;
    mx::Array mask = mx::Array::empty({batch, 1, n, keys}, mx::bool_);
    auto* seen = static_cast<bool*>(mask.mutable_data());
    for (std::int64_t b = 0; b < batch; ++b) {
        const std::vector<std::int64_t>& block = blocks[static_cast<std::size_t>(b)];
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t query = keysBefore + i;
            bool* row = seen + (b * n + i) * keys;
            for (std::int64_t j = 0; j < keys; ++j) {
                const std::int64_t step = j - keysBefore;  // the key's index among the new positions
                // With window 3, query 5 sees keys 3, 4 and 5.
                const bool causal = j <= query && j > query - window;
                // Testing step > i first keeps cached keys, whose step is negative, from indexing
                // block. Only later keys are added, so earlier tokens of the block stay subject to
                // the window.
                const bool sameBlock = step > i && block[static_cast<std::size_t>(i)] >= 0 &&
                                       block[static_cast<std::size_t>(i)] == block[static_cast<std::size_t>(step)];
                row[j] = causal || sameBlock;
            }
        }
    }
    return {false, mask};
}

}  // namespace korvel::models
