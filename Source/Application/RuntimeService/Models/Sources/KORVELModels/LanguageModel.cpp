/*
 * Supplies the default prefill, peak-finding and cache creation that a model gets by implementing
 * `forward` and `kvHeads`. `prepare` pushes the prompt through `forward` chunk by chunk for its
 * effect on the caches, and hands back the tail for the first generation step.
 */
#include "KORVELModels/LanguageModel.h"

#include "KORVELArray/Movement.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/ModelError.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::models {

namespace {

// Positions [begin, end) of the last axis.
mx::Array lastAxisRange(const mx::Array& array, std::int64_t begin, std::int64_t end) {
    mx::Shape start(array.shape().size(), 0);
    mx::Shape stop = array.shape();
    start.back() = begin;
    stop.back() = end;
    return mx::slice(array, start, stop);
}

}  // namespace

const LMInput::Text& PrepareResult::remainingTokens() const {
    // The variant is read by index, with tokens at 0 and logits at 1, so the order of its
    // alternatives matters here.
    if (hasLogits()) throw ModelError("The prefill computed logits; no tokens remain.");
    return std::get<0>(value);
}

const mx::Array& PrepareResult::logits() const {
    if (!hasLogits()) throw ModelError("The prefill left tokens to run; it computed no logits.");
    return std::get<1>(value);
}

PrepareResult LanguageModel::prepare(const LMInput& input, const KVCacheList& caches, std::int64_t windowSize,
                                     std::stop_token stop) const {
    if (windowSize < 1) throw ModelError("The prefill step must be at least one token.");
    const mx::Array& tokens = input.text.tokens;
    if (!tokens.valid() || (tokens.ndim() != 1 && tokens.ndim() != 2)) {
        throw ModelError("A model takes prompt tokens of shape [N] or [B, N].");
    }
    const std::int64_t length = tokens.shape(-1);
    std::int64_t done = 0;
    // The strict comparison keeps at least one token of a non-empty prompt for the step that needs
    // logits. With a window of 512, 1200 tokens run as two chunks and leave 176, while 1024 run as
    // one and leave 512.
    while (length - done > windowSize) {
        checkCancellation(stop);
        mx::Array chunk = lastAxisRange(tokens, done, done + windowSize);
        // `forward` takes [B, L], so a lone sequence gets a batch axis of 1 here.
        if (chunk.ndim() == 1) chunk = mx::expand_dims(chunk, 0);
        (void)forward(chunk, caches, true);
        done += windowSize;
    }
    LMInput::Text rest;
    rest.tokens = lastAxisRange(tokens, done, length);
    if (input.text.mask) rest.mask = lastAxisRange(*input.text.mask, done, length);
    return {std::move(rest)};
}

mx::Array LanguageModel::forwardFindingPeak(const mx::Array& tokens, const KVCacheList& caches, std::optional<LogitsPeak>& peak) const {
    // Clears what an earlier step may have left, which would otherwise pass for the peak of these
    // logits.
    peak.reset();
    return forward(tokens, caches, true);
}

KVCacheList LanguageModel::newCache(const GenerateParameters*) const {
    KVCacheList caches;
    for (std::size_t layer = 0; layer < kvHeads().size(); ++layer) caches.push_back(std::make_shared<KVCacheSimple>(cacheStorage()));
    return caches;
}

}  // namespace korvel::models
