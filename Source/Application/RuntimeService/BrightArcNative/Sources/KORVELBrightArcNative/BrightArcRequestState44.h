#pragma once

// What the BrightArc runtime keeps for one request: its caches (one per decoder layer), the number
// of tokens they hold, and its bound pictures until the prompt has passed them. Shared between the
// runtime's request map and a running pass; one pass at a time uses it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELBrightArcNative/BrightArcVisionPrompt44.h"
#include "KORVELModels/KVCache.h"

namespace korvel::brightarc {

class BrightArcRequestState44 final {
public:
    BrightArcRequestState44(std::vector<std::shared_ptr<models::KVCache>> caches, std::int64_t position)
        : caches(std::move(caches)), position(position) {}

    std::vector<std::shared_ptr<models::KVCache>> caches;
    std::int64_t position = 0;
    // The media prompt while the request is inside it.
    std::optional<BrightArcVisionPrompt44> mediaPrompt;
    // The encoded visual tokens [visual tokens, hidden] until the last of them has passed.
    mx::Array visualFeatures;
    // Added to the position of every token past the media prompt: the prompt's next position
    // minus its token count once pictures are bound, else 0.
    std::int64_t ropeOffset = 0;

    // int32 [3, 1, length]: the positions of the next `length` tokens. Inside the media prompt
    // the prompt's own; past it ropeOffset + the token's index, on all three axes.
    mx::Array positionIDs(std::int64_t length) const;
    // The next row's embeddings [1, length, hidden] with the visual features written where the
    // row covers visual tokens (BrightArcVisionError44 invalidPixelShape for features that do not
    // fit the prompt).
    mx::Array injectFeatures(const mx::Array& embeddings) const;
    // Moves the position on by `length`, dropping the features once the last visual span has
    // passed and the prompt once its last token has.
    void advance(std::int64_t length);

    // Bytes of every state array of every cache (saturating at the largest value).
    std::uint64_t cacheBytes() const;
    // The largest of the per-cache sums.
    std::uint64_t maximumLayerCacheBytes() const;
    // Bytes of the features and, while the prompt is held, of its position ids.
    std::uint64_t mediaBytes() const;
};

// Bytes of one cache's state arrays.
std::uint64_t brightArcCacheStateBytes(const models::KVCache& cache);

}  // namespace korvel::brightarc
