#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "KORVELArray/Module.h"
#include "KORVELModels/KVCache.h"
#include "KORVELModels/LMInput.h"
#include "KORVELModels/LogitsPeak.h"
#include "KORVELModels/MessageGenerator.h"

namespace korvel::models {

// The settings of one generation (sampling, prefill step, cache limits); defined with the
// generation loop. A model may read them when it makes its caches.
struct GenerateParameters;

// What a model's prefill leaves: the tokens still to run in the first generation step, or the
// logits of the last prompt position when the model computed them itself.
struct PrepareResult {
    std::variant<LMInput::Text, mx::Array> value;

    bool hasLogits() const { return value.index() == 1; }
    // ModelError when the other one is held.
    const LMInput::Text& remainingTokens() const;
    const mx::Array& logits() const;
};

// A module a low-rank adapter may attach to, with the keys of its layers to adapt.
struct LoRALayer {
    std::shared_ptr<mx::Module> module;
    std::vector<std::string> keys;
};

// The keys adapters take when a model names no others.
inline const std::vector<std::string> defaultLoRAKeys{"q_proj", "v_proj"};

// A language model: a module tree built from its configuration and filled from a checkpoint,
// with the calls generation needs. Built and loaded by one owner; afterwards its compute calls
// (`prepare`, `forward`, `newCache`) change no module state, and each generation brings its own
// caches, which one thread at a time passes in.
class LanguageModel : public mx::Module {
public:
    static constexpr std::int64_t defaultPrefillStepSize = 512;

    // The prefill: while more than `windowSize` tokens remain, runs the next `windowSize` of them
    // into `caches` (their logits are dropped), then returns the rest. Tokens [N] or [B, N] are
    // chunked along their last axis; the rest keeps their rank, and the mask is cut alike.
    // Checks `stop` before each chunk (CancellationError). ModelError when windowSize < 1.
    virtual PrepareResult prepare(const LMInput& input, const KVCacheList& caches,
                                  std::int64_t windowSize = defaultPrefillStepSize, std::stop_token stop = {}) const;

    // Logits [B, L, vocabulary] for tokens [B, L], continuing the sequence held by `caches` (one
    // per layer; empty for a fresh sequence without caches) and adding the new positions to
    // them. With `lastPositionOnly` only the last position reaches the head: [B, 1, vocabulary].
    virtual mx::Array forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly = false) const = 0;
    // `forward(tokens, caches, true)`; a model whose head can find the peak of the last
    // position's logits while it writes them also sets `peak` (for one sequence), so that a
    // greedy choice reads no more of the row. This default leaves it empty.
    virtual mx::Array forwardFindingPeak(const mx::Array& tokens, const KVCacheList& caches, std::optional<LogitsPeak>& peak) const;

    // Fresh caches for one generation, one per layer. This default gives a KVCacheSimple per
    // entry of `kvHeads`, storing `cacheStorage`.
    virtual KVCacheList newCache(const GenerateParameters* parameters = nullptr) const;
    // The dtype this model's key/value caches store keys and values in: the checkpoint's 16-bit
    // dtype where the network's is 16-bit; none (the keys' own float32) by default.
    virtual std::optional<mx::Dtype> cacheStorage() const { return std::nullopt; }

    // Renames, drops or reshapes checkpoint tensors into this model's parameter keys before they
    // are loaded. The variant with the checkpoint's metadata (the safetensors "__metadata__"
    // strings) calls the plain one unless a model overrides `sanitizeWithMetadata`.
    mx::ParameterMap sanitize(mx::ParameterMap weights) const { return sanitizeWeights(std::move(weights)); }
    mx::ParameterMap sanitize(mx::ParameterMap weights, const std::map<std::string, std::string>& metadata) const {
        return sanitizeWithMetadata(std::move(weights), metadata);
    }

    // The key/value head count of each attention layer, in layer order.
    virtual std::vector<int> kvHeads() const = 0;
    // The modules offered to low-rank adapters; none by default.
    virtual std::vector<LoRALayer> loraLayers() const { return {}; }
    // How this model's chat messages reach its template.
    virtual std::shared_ptr<const MessageGenerator> messageGenerator() const { return MessageGenerator::standard(); }
    // Token ids the model must never be given to sample (the generation loop hides their logits).
    virtual std::vector<std::int32_t> suppressedTokenIDs() const { return {}; }
    // The placeholder ids a prompt holds in place of media (image, audio, video): their rows come
    // from the model's media path, never from its text embedding.
    virtual std::vector<std::int32_t> mediaPlaceholderTokenIDs() const { return {}; }

protected:
    virtual mx::ParameterMap sanitizeWeights(mx::ParameterMap weights) const { return weights; }
    virtual mx::ParameterMap sanitizeWithMetadata(mx::ParameterMap weights, const std::map<std::string, std::string>&) const {
        return sanitizeWeights(std::move(weights));
    }
};

}  // namespace korvel::models
