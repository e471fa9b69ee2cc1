#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KORVELArray/Module.h"
#include "KORVELModels/Gemma4Configuration.h"
#include "KORVELModels/KVCache.h"
#include "KORVELModels/LogitsPeak.h"

namespace korvel::models {

// The Gemma 4 text decoder, the "language_model" node of a Gemma 4 checkpoint (its parameters
// under "model.": "embed_tokens", "layers.N.…", "norm"). Pre- and post-normed attention and
// feed-forward halves; sliding layers of grouped-query attention over a window and full layers
// with their own head size, key/value heads and proportional rotary embedding (and, with
// `attention_k_eq_v`, values that are the raw keys); per-head query and key norms and an
// unweighted value norm; attention scale 1; a GELU (tanh) gated feed-forward block, beside which
// mixture-of-experts layers add routed experts; a learned scalar on the residual stream after
// each layer; the tied head with its logit soft-cap. Activations are float32 over float or packed
// weights.
//
// Built and loaded by its model, which calls `resolve` once the parameters are in; afterwards any
// number of threads may run it, each with its own caches. A decode step reads each weight once:
// projections that share an input run as one product, keys and values are written into the
// caches in place, and only the positions asked for reach the head.
class Gemma4TextModel final : public mx::Module {
public:
    // `blockTokenIDs`: the image and video soft tokens whose runs attend both ways on sliding
    // layers (used only when the configuration asks for it).
    Gemma4TextModel(Gemma4TextConfiguration configuration, std::vector<std::int32_t> blockTokenIDs);
    ~Gemma4TextModel() override;

    const Gemma4TextConfiguration& configuration() const { return configuration_; }
    const std::vector<std::int32_t>& blockTokenIDs() const { return blockTokenIDs_; }

    // Looks the layers up and takes their norms and scalars in float32; call after every update.
    void resolve();

    // The embeddings of tokens [B, L] (an integer dtype): float32 [B, L, hidden], scaled by
    // `gemma4EmbeddingScale`.
    mx::Array embed(const mx::Array& tokens) const;

    // Logits [B, L, vocabulary] (or [B, 1, vocabulary] with `lastPositionOnly`), float32, for the
    // input rows `h` [B, L, hidden] of `tokens` [B, L] (which decide the media blocks of the
    // masks), continuing the sequence of `caches` (one per layer, or none for a fresh sequence).
    // ModelError for shapes or caches that do not fit.
    // With `peak`, the head of one sequence's last position finds the peak of its logits where it
    // can (see `LanguageModel::forwardFindingPeak`).
    mx::Array forward(const mx::Array& h, const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly,
                      std::optional<LogitsPeak>* peak = nullptr) const;

    // A RotatingKVCache of the window for each sliding layer, a KVCacheSimple for each full one.
    KVCacheList newCache() const;
    // The dtype its caches store: the checkpoint's when it is 16-bit (read from the final norm's
    // weight), else none.
    std::optional<mx::Dtype> cacheStorage() const;
    std::vector<int> kvHeads() const;

private:
    struct Resolved;

    Gemma4TextConfiguration configuration_;
    std::vector<std::int32_t> blockTokenIDs_;
    float embeddingScale_;
    std::shared_ptr<const Resolved> resolved_;
};

}  // namespace korvel::models
