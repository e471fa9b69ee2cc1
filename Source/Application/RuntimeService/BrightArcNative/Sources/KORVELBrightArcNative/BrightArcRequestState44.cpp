/*
 * Tracks how far one request has come and supplies the inputs of its next row. `positionIDs` and
 * `injectFeatures` both describe the row that starts at `position`, so they must run before
 * `advance` moves past it and drops the media it no longer needs. The byte counts are computed
 * afresh from the arrays held at the time of the call.
 */
#include "KORVELBrightArcNative/BrightArcRequestState44.h"

#include <algorithm>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpMRoPE.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

// An overflowing sum sticks at the largest value instead of wrapping to a small one.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return checkedAdd(a, b).value_or(UINT64_MAX); }

std::int64_t promptLength(const std::optional<BrightArcVisionPrompt44>& prompt) {
    return prompt ? static_cast<std::int64_t>(prompt->tokenIDs.size()) : 0;
}

}  // namespace

mx::Array BrightArcRequestState44::positionIDs(std::int64_t length) const {
    // How many of the row's tokens still lie in the prompt: with 10 prompt tokens, position 8 and
    // length 5 it is 2. Past the prompt, or without one, the difference is not positive and
    // becomes 0.
    const std::int64_t inside = std::clamp<std::int64_t>(promptLength(mediaPrompt) - position, 0, length);
    if (inside == 0) return Qwen4ExpMRoPE::textPositionIDs(length, ropeOffset + position);
    const mx::Array own = mx::slice(mediaPrompt->positionIDs, {0, 0, position}, {3, 1, position + inside});
    if (inside == length) return own;
    // A row that runs past the prompt goes on from the index where the prompt ends.
    const mx::Array after = mx::astype(Qwen4ExpMRoPE::textPositionIDs(length - inside, ropeOffset + position + inside), own.dtype());
    // Axis 2 is the token axis. In the example above, two columns come from the prompt and three
    // count on from `ropeOffset` + 10.
    return mx::concatenate({own, after}, 2);
}

mx::Array BrightArcRequestState44::injectFeatures(const mx::Array& embeddings) const {
    if (!mediaPrompt || !visualFeatures.valid() || position >= promptLength(mediaPrompt)) return embeddings;
    const std::int64_t length = embeddings.shape(1);
    const std::int64_t inside = std::min(length, promptLength(mediaPrompt) - position);
    // `injecting` rejects a row that runs past the prompt, so a longer row is cut, and its tail is
    // joined on again unchanged.
    if (inside == length) return mediaPrompt->injecting(visualFeatures, embeddings, position);
    const mx::Array head = mx::slice(embeddings, {0, 0, 0}, {1, inside, embeddings.shape(2)});
    const mx::Array tail = mx::slice(embeddings, {0, inside, 0}, {1, length, embeddings.shape(2)});
    return mx::concatenate({mediaPrompt->injecting(visualFeatures, head, position), tail}, 1);
}

void BrightArcRequestState44::advance(std::int64_t length) {
    const std::optional<std::int64_t> next = checkedAdd(position, length);
    if (!next) throw mx::ArrayError("a request's position overflows");
    position = *next;
    if (mediaPrompt) {
        // Spans are in token order, so the last one's end is where the features stop being needed.
        // This must come before the reset below, as it reads the spans. `ropeOffset` stays,
        // because later tokens still need it.
        if (mediaPrompt->spans.empty() || position >= mediaPrompt->spans.back().tokenRange.upperBound) visualFeatures = mx::Array();
        if (position >= promptLength(mediaPrompt)) mediaPrompt.reset();
    }
}

std::uint64_t brightArcCacheStateBytes(const models::KVCache& cache) {
    std::uint64_t bytes = 0;
    for (const mx::Array& array : cache.state()) {
        if (array.valid()) bytes = saturatingAdd(bytes, array.nbytes());
    }
    return bytes;
}

std::uint64_t BrightArcRequestState44::cacheBytes() const {
    std::uint64_t bytes = 0;
    for (const auto& cache : caches) bytes = saturatingAdd(bytes, brightArcCacheStateBytes(*cache));
    return bytes;
}

std::uint64_t BrightArcRequestState44::maximumLayerCacheBytes() const {
    std::uint64_t largest = 0;
    for (const auto& cache : caches) largest = std::max(largest, brightArcCacheStateBytes(*cache));
    return largest;
}

std::uint64_t BrightArcRequestState44::mediaBytes() const {
    std::uint64_t bytes = visualFeatures.valid() ? visualFeatures.nbytes() : 0;
    if (mediaPrompt && mediaPrompt->positionIDs.valid()) bytes = saturatingAdd(bytes, mediaPrompt->positionIDs.nbytes());
    return bytes;
}

}  // namespace korvel::brightarc
