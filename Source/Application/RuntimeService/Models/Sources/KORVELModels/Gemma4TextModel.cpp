/*
 * Runs the Gemma 4 text decoder, from token embeddings through attention and feed-forward layers
 * to logits. The module classes only declare the parameter tree; they compute nothing themselves.
 * `resolve` walks that tree by path and gathers what a pass needs into one `Resolved` record,
 * which `embed`, `newCache` and `forward` then read. A caller embeds the tokens, may replace rows
 * of the result, and hands both rows and tokens to `forward`, with either no caches or one per
 * layer in layer order.
 */
#include "KORVELModels/Gemma4TextModel.h"

#include <optional>
#include <string>
#include <typeinfo>

#include "KORVELArray/Fast.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Quantized.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELModels/EmbeddingLookup.h"
#include "KORVELModels/Gemma4Masks.h"
#include "KORVELModels/Gemma4MixtureOfExperts.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/RotatingKVCache.h"
#include "KORVELModels/SharedInputProducts.h"

namespace korvel::models {

namespace {

// Holds a weight and nothing more: `resolve` copies it out as float32 and `forward` passes the
// copy to `mx::fast::rms_norm`.
class RMSNorm final : public mx::Module {
public:
    explicit RMSNorm(std::int64_t width) { registerParameter("weight", mx::placeholder({width})); }
};

class Attention final : public mx::Module {
public:
    Attention(const Gemma4TextConfiguration& c, const Gemma4LayerAttention& a) {
        // Queries and keys may have different head counts but share the head width. With 8 query
        // heads, 2 key-value heads and a width of 256, q_proj gives 8 · 256 = 2048 values per
        // position and k_proj 2 · 256 = 512.
        const std::int64_t queries = c.attentionHeads * a.headDimensions;
        const std::int64_t keys = a.keyValueHeads * a.headDimensions;
        registerChild("q_proj", std::make_shared<mx::Linear>(c.hiddenSize, queries, false));
        registerChild("k_proj", std::make_shared<mx::Linear>(c.hiddenSize, keys, false));
        // A layer whose values come from its keys has no v_proj at all, so `resolve` must leave it
        // out under the same condition.
        if (!a.valueFromKey) registerChild("v_proj", std::make_shared<mx::Linear>(c.hiddenSize, keys, false));
        registerChild("o_proj", std::make_shared<mx::Linear>(queries, c.hiddenSize, false));
        // The norms are one head wide because they run after the split into heads; all heads of a
        // layer share the one weight.
        registerChild("q_norm", std::make_shared<RMSNorm>(a.headDimensions));
        registerChild("k_norm", std::make_shared<RMSNorm>(a.headDimensions));
    }
};

class MLP final : public mx::Module {
public:
    // A gated unit without biases: `forward` combines the gate and up products with GEGLU and
    // projects the result back through down_proj.
    MLP(std::int64_t hidden, std::int64_t intermediate) {
        registerChild("gate_proj", std::make_shared<mx::Linear>(hidden, intermediate, false));
        registerChild("up_proj", std::make_shared<mx::Linear>(hidden, intermediate, false));
        registerChild("down_proj", std::make_shared<mx::Linear>(intermediate, hidden, false));
    }
};

class DecoderLayer final : public mx::Module {
public:
    DecoderLayer(const Gemma4TextConfiguration& c, const Gemma4LayerAttention& a) {
        registerChild("input_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
        registerChild("self_attn", std::make_shared<Attention>(c, a));
        registerChild("post_attention_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
        registerChild("pre_feedforward_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
        registerChild("post_feedforward_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
        registerChild("mlp", std::make_shared<MLP>(c.hiddenSize, c.intermediateSize));
        // The experts stand beside the dense MLP, not in its place. The suffixed norms belong to
        // the two branches: `_2` before the experts, then `_1` on the dense output and `_2` on the
        // experts' output.
        if (c.enableMoE) {
            registerChild("router", std::make_shared<Gemma4Router>(c.hiddenSize, c.numExperts, c.topKExperts, c.rmsNormEps));
            registerChild("experts", std::make_shared<Gemma4Experts>(c.hiddenSize, c.moeIntermediateSize, c.numExperts));
            registerChild("pre_feedforward_layernorm_2", std::make_shared<RMSNorm>(c.hiddenSize));
            registerChild("post_feedforward_layernorm_1", std::make_shared<RMSNorm>(c.hiddenSize));
            registerChild("post_feedforward_layernorm_2", std::make_shared<RMSNorm>(c.hiddenSize));
        }
        registerParameter("layer_scalar", mx::placeholder({1}));
    }
};

// Registered under "model", which gives the paths `resolve` looks up, such as
// "model.layers.0.self_attn.q_proj". Renaming a child here means changing those paths too.
class Inner final : public mx::Module {
public:
    explicit Inner(const Gemma4TextConfiguration& c) {
        registerChild("embed_tokens", std::make_shared<mx::Embedding>(c.vocabularySize, c.hiddenSize));
        std::vector<std::shared_ptr<mx::Module>> layers;
        for (const Gemma4LayerAttention& attention : c.layers) layers.push_back(std::make_shared<DecoderLayer>(c, attention));
        registerChildren("layers", std::move(layers));
        registerChild("norm", std::make_shared<RMSNorm>(c.hiddenSize));
    }
};

// [B, L, heads · D] → [B, L, heads, D]
mx::Array splitHeads(const mx::Array& x, std::int64_t heads, std::int64_t dimensions) {
    return mx::reshape(x, {x.shape(0), x.shape(1), heads, dimensions});
}

// [B, L, heads, D] → [B, heads, L, D]
mx::Array headsFirst(const mx::Array& x) { return mx::transpose(x, {0, 2, 1, 3}); }

// The keys a sliding layer's cache returns before a step's own: a rotating cache gives at most
// its size − 1 of them, any other cache all it holds.
std::int64_t keysBeforeStep(const KVCache* cache) {
    if (cache == nullptr) return 0;
    if (const auto* rotating = dynamic_cast<const RotatingKVCache*>(cache)) {
        // One place is kept for the step itself. With a size of 4, a cache holding 2 keys gives 2,
        // and a full one gives min(4, 3) = 3.
        return std::min(rotating->heldCount(), *rotating->maxSize() - 1);
    }
    return cache->offset();
}

}  // namespace

// What a forward pass reads, looked up once after the parameters are in.
struct Gemma4TextModel::Resolved {
    // One decoder layer, ready to run. The norms and the scalar are converted copies, so a
    // parameter replaced in the module tree shows up here only after another `resolve`.
    struct Layer {
        Gemma4LayerAttention attention;
        mx::Array periods;  // float32 [D/2]
        mx::Array inputNorm, postAttentionNorm, preFeedForwardNorm, postFeedForwardNorm, queryNorm, keyNorm;  // float32
        SharedInputProducts projections;  // q, k and (unless values are the keys) v
        std::shared_ptr<const mx::Linear> output;
        SharedInputProducts gateUp;
        std::shared_ptr<const mx::Linear> down;
        float scalar = 1;

        std::shared_ptr<const Gemma4Router> router;  // mixture-of-experts layers only
        std::shared_ptr<const Gemma4Experts> experts;
        mx::Array preExpertsNorm, postDenseNorm, postExpertsNorm;  // float32
    };

    std::vector<Layer> layers;
    std::shared_ptr<const mx::Embedding> embedding;
    std::optional<mx::QuantizedMatrix> packedEmbedding;
    // Stays empty for an unpacked table and for a subclass of the quantized embedding; `forward`
    // then goes through `as_linear`.
    std::optional<mx::QuantizedMatrix> packedHead;  // the table, where the head is its plain packed product
    mx::Array norm;  // float32
    std::optional<mx::Dtype> cacheStorage;
    // Indices of the first layer of each kind, whose caches stand for all of that kind when the
    // masks are built. They are optional because 0 is a real index and a model may lack one kind.
    std::optional<std::size_t> firstSliding;
    std::optional<std::size_t> firstFull;
};

// `configuration_` has to be initialized before the others, which read it and not the moved-from
// argument. The block token ids are dropped unless vision is bidirectional, so the sliding mask
// then gets an empty list.
Gemma4TextModel::Gemma4TextModel(Gemma4TextConfiguration configuration, std::vector<std::int32_t> blockTokenIDs)
    : configuration_(std::move(configuration)),
      blockTokenIDs_(configuration_.bidirectionalVision ? std::move(blockTokenIDs) : std::vector<std::int32_t>{}),
      embeddingScale_(gemma4EmbeddingScale(configuration_.hiddenSize)) {
    registerChild("model", std::make_shared<Inner>(configuration_));
    resolve();
}

Gemma4TextModel::~Gemma4TextModel() = default;

// Builds a whole new record and stores it in the last line. If a lookup or cast throws on the way,
// the previous record stays in place.
void Gemma4TextModel::resolve() {
    const Gemma4TextConfiguration& c = configuration_;
    auto resolved = std::make_shared<Resolved>();
    const auto floatNorm = [&](const std::string& path) {
        return mx::contiguous(mx::astype(module(path)->parameter("weight"), mx::float32));
    };
    // The cast accepts any subclass of `mx::Linear`, so a layer replaced by such a subclass still
    // resolves.
    const auto linear = [&](const std::string& path) {
        auto layer = std::dynamic_pointer_cast<const mx::Linear>(module(path));
        if (!layer) throw ModelError("The Gemma 4 decoder has no linear layer at \"" + path + "\".");
        return layer;
    };
    for (std::size_t i = 0; i < c.layers.size(); ++i) {
        const std::string prefix = "model.layers." + std::to_string(i) + ".";
        Resolved::Layer layer;
        layer.attention = c.layers[i];
        const bool full = layer.attention.type == Gemma4LayerType::full;
        // Full and sliding layers rotate with different RoPE settings, and the head width may vary
        // by layer, so the periods are worked out for each layer.
        const std::vector<float> periods = gemma4RoPEPeriods(layer.attention.headDimensions, full ? c.fullRoPE : c.slidingRoPE);
        layer.periods = mx::Array(periods, {static_cast<std::int64_t>(periods.size())});
        layer.inputNorm = floatNorm(prefix + "input_layernorm");
        layer.postAttentionNorm = floatNorm(prefix + "post_attention_layernorm");
        layer.preFeedForwardNorm = floatNorm(prefix + "pre_feedforward_layernorm");
        layer.postFeedForwardNorm = floatNorm(prefix + "post_feedforward_layernorm");
        layer.queryNorm = floatNorm(prefix + "self_attn.q_norm");
        layer.keyNorm = floatNorm(prefix + "self_attn.k_norm");
        // The order fixes the indices `forward` uses: 0 for queries, 1 for keys, 2 for values
        // where there is a v_proj. The gate and up products below are likewise 0 and 1.
        std::vector<std::string> projections{"q_proj", "k_proj"};
        if (!layer.attention.valueFromKey) projections.push_back("v_proj");
        layer.projections = SharedInputProducts(*module(prefix + "self_attn"), projections);
        layer.output = linear(prefix + "self_attn.o_proj");
        layer.gateUp = SharedInputProducts(*module(prefix + "mlp"), {"gate_proj", "up_proj"});
        layer.down = linear(prefix + "mlp.down_proj");
        // The scalar belongs to the layer module itself, so the prefix loses its final dot:
        // "model.layers.3." becomes "model.layers.3". Reading it as a plain float here spares
        // `forward` from fetching an array value in each layer.
        layer.scalar = mx::astype(module(prefix.substr(0, prefix.size() - 1))->parameter("layer_scalar"), mx::float32).toVector<float>().at(0);
        if (c.enableMoE) {
            auto router = std::dynamic_pointer_cast<Gemma4Router>(module(prefix + "router"));
            auto experts = std::dynamic_pointer_cast<const Gemma4Experts>(module(prefix + "experts"));
            if (!router || !experts) throw ModelError("A Gemma 4 mixture-of-experts layer lost its router or experts.");
            // The router has a lookup step of its own, which must run after its parameters change.
            // That is why it is cast to a non-const type while the experts are const.
            router->resolve();
            layer.router = std::move(router);
            layer.experts = std::move(experts);
            layer.preExpertsNorm = floatNorm(prefix + "pre_feedforward_layernorm_2");
            layer.postDenseNorm = floatNorm(prefix + "post_feedforward_layernorm_1");
            layer.postExpertsNorm = floatNorm(prefix + "post_feedforward_layernorm_2");
        }
        if (full && !resolved->firstFull) resolved->firstFull = i;
        if (!full && !resolved->firstSliding) resolved->firstSliding = i;
        resolved->layers.push_back(std::move(layer));
    }
    resolved->embedding = std::dynamic_pointer_cast<const mx::Embedding>(module("model.embed_tokens"));
    if (!resolved->embedding) throw ModelError("The Gemma 4 decoder lost its embedding.");
    if (const auto* packed = dynamic_cast<const mx::QuantizedEmbedding*>(resolved->embedding.get())) {
        resolved->packedEmbedding = mx::withCheckedLayout(packed->packed());
        // Only the exact type qualifies. A subclass may compute its head differently, and using
        // the bare packed product for it could give other logits.
        if (typeid(*packed) == typeid(mx::QuantizedEmbedding)) resolved->packedHead = resolved->packedEmbedding;
    }
    resolved->norm = floatNorm("model.norm");
    // Takes the type from the module's own weight. `resolved->norm` has already been converted to
    // float32 and no longer tells what the model was stored in.
    resolved->cacheStorage = sixteenBitCacheStorage(module("model.norm")->parameter("weight").dtype());
    resolved_ = std::move(resolved);
}

// Gives the scaled rows [B, L, hidden] that `forward` expects as its input.
mx::Array Gemma4TextModel::embed(const mx::Array& tokens) const {
    if (!tokens.valid() || tokens.ndim() != 2 || !mx::isInteger(tokens.dtype())) {
        throw ModelError("The Gemma 4 model takes integer tokens of shape [B, L].");
    }
    const Resolved& resolved = *resolved_;
    return embedTokens(tokens, *resolved.embedding, resolved.packedEmbedding, configuration_.hiddenSize, embeddingScale_);
}

std::optional<mx::Dtype> Gemma4TextModel::cacheStorage() const { return resolved_->cacheStorage; }

// The caches follow layer order, since `forward` pairs them by index. A sliding layer needs no
// more than its window, while a full layer attends to the entire past and gets a cache with no
// size limit.
KVCacheList Gemma4TextModel::newCache() const {
    KVCacheList caches;
    for (const Gemma4LayerAttention& layer : configuration_.layers) {
        if (layer.type == Gemma4LayerType::sliding) {
            caches.push_back(std::make_shared<RotatingKVCache>(configuration_.slidingWindow, resolved_->cacheStorage));
        } else {
            caches.push_back(std::make_shared<KVCacheSimple>(resolved_->cacheStorage));
        }
    }
    return caches;
}

std::vector<int> Gemma4TextModel::kvHeads() const {
    std::vector<int> heads;
    for (const Gemma4LayerAttention& layer : configuration_.layers) heads.push_back(static_cast<int>(layer.keyValueHeads));
    return heads;
}

// Takes the tokens next to the rows because the sliding mask is built from token ids, which cannot
// be recovered from embeddings. Caches are updated in place, so a pass with caches advances them
// by L positions.
mx::Array Gemma4TextModel::forward(const mx::Array& input, const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly,
                                   std::optional<LogitsPeak>* peak) const {
    const Gemma4TextConfiguration& c = configuration_;
    if (!input.valid() || input.ndim() != 3 || input.shape(2) != c.hiddenSize) {
        throw ModelError("The Gemma 4 decoder takes input rows of shape [B, L, hidden].");
    }
    if (!tokens.valid() || tokens.ndim() != 2 || tokens.shape(0) != input.shape(0) || tokens.shape(1) != input.shape(1)) {
        throw ModelError("The Gemma 4 decoder needs the tokens [B, L] of its input rows.");
    }
    if (!caches.empty() && caches.size() != c.layers.size()) throw ModelError("The Gemma 4 model needs one cache per layer, or none.");
    const Resolved& resolved = *resolved_;
    const std::int64_t batch = input.shape(0);
    const std::int64_t length = input.shape(1);
    if (length < 1) throw ModelError("The Gemma 4 model needs at least one position.");
    const auto cacheOf = [&](std::size_t layer) -> KVCache* { return caches.empty() ? nullptr : caches[layer].get(); };
    // Read before any layer updates its cache, and used for every rotation in this pass. After 10
    // cached positions a step of 3 is rotated as positions 10, 11 and 12.
    const std::int64_t offset = caches.empty() ? 0 : caches.front()->offset();

    mx::fast::AttentionMask fullMask;
    mx::fast::AttentionMask slidingMask;
    // One mask per layer kind serves the whole pass. Both must be built before the loop, while the
    // caches still hold only what came before this step.
    if (resolved.firstFull) fullMask = makeAttentionMask(length, cacheOf(*resolved.firstFull));
    if (resolved.firstSliding) {
        slidingMask = gemma4SlidingMask(mx::astype(tokens, mx::int32), keysBeforeStep(cacheOf(*resolved.firstSliding)), c.slidingWindow,
                                        blockTokenIDs_);
    }

    mx::Array h = mx::astype(input, mx::float32);
    for (std::size_t i = 0; i < resolved.layers.size(); ++i) {
        const Resolved::Layer& layer = resolved.layers[i];
        KVCache* cache = cacheOf(i);
        // The shared masks and the single offset hold only if all layers have seen the same number
        // of positions.
        if (cache != nullptr && cache->offset() != offset) throw ModelError("The Gemma 4 model's caches hold different lengths.");
        const Gemma4LayerAttention& a = layer.attention;
        const int d = static_cast<int>(a.headDimensions);

        const std::vector<mx::Array> projected = layer.projections(mx::fast::rms_norm(h, layer.inputNorm, c.rmsNormEps));
        // The norm works on the last axis, so it runs while that axis is one head wide; the heads
        // then move ahead of the positions for rotation and attention. No base is given because
        // the periods take its place.
        const mx::Array queries = mx::fast::rope(
            headsFirst(mx::fast::rms_norm(splitHeads(projected[0], c.attentionHeads, d), layer.queryNorm, c.rmsNormEps)), d, false,
            std::nullopt, 1.0f, offset, layer.periods);
        const mx::Array rawKeys = splitHeads(projected[1], a.keyValueHeads, d);
        // With values from keys, the values are the keys before their norm and rotation.
        const mx::Array rawValues = a.valueFromKey ? rawKeys : splitHeads(projected[2], a.keyValueHeads, d);
        mx::Array keys = mx::fast::rope(headsFirst(mx::fast::rms_norm(rawKeys, layer.keyNorm, c.rmsNormEps)), d, false, std::nullopt, 1.0f,
                                        offset, layer.periods);
        // The values are normalized without a learned weight and are not rotated.
        mx::Array values = headsFirst(mx::fast::rms_norm(rawValues, mx::Array(), c.rmsNormEps));
        // The cache returns its earlier entries joined with this step's, so keys and values may
        // now be longer than the queries.
        if (cache != nullptr) std::tie(keys, values) = cache->update(keys, values);
        // The scale is 1 instead of the usual 1/√D; queries and keys have already been normalized
        // per head.
        const mx::Array attended = mx::fast::scaled_dot_product_attention(
            queries, keys, values, 1.0f, a.type == Gemma4LayerType::full ? fullMask : slidingMask);
        // Swapping the two middle axes is its own inverse, so `headsFirst` also brings [B, heads,
        // L, D] back to [B, L, heads, D] before the heads are joined.
        const mx::Array merged = mx::reshape(headsFirst(attended), {batch, length, c.attentionHeads * a.headDimensions});
        h = mx::add(h, mx::fast::rms_norm((*layer.output)(merged), layer.postAttentionNorm, c.rmsNormEps));

        const std::vector<mx::Array> gateUp = layer.gateUp(mx::fast::rms_norm(h, layer.preFeedForwardNorm, c.rmsNormEps));
        mx::Array feedForward = (*layer.down)(mx::fast::geglu(gateUp[0], gateUp[1]));
        if (layer.router) {
            // The router reads the raw hidden state, the experts a normalized one. Both start from
            // the same `h` as the dense branch, and the sum of the two normalized branch outputs
            // still passes through the common post-feed-forward norm.
            const Gemma4Routing routing = (*layer.router)(h);
            const mx::Array experts = (*layer.experts)(mx::fast::rms_norm(h, layer.preExpertsNorm, c.rmsNormEps), routing);
            feedForward = mx::add(mx::fast::rms_norm(feedForward, layer.postDenseNorm, c.rmsNormEps),
                                  mx::fast::rms_norm(experts, layer.postExpertsNorm, c.rmsNormEps));
        }
        h = mx::add(h, mx::fast::rms_norm(feedForward, layer.postFeedForwardNorm, c.rmsNormEps));
        // Scales the whole running state, residual included, and not just this layer's
        // contribution.
        h = mx::multiply(h, layer.scalar);
    }

    // Cutting down to the last row before the final norm and the head avoids a vocabulary-wide
    // product for each earlier position. The length axis stays, so the logits are [B, 1,
    // vocabulary].
    if (lastPositionOnly && length > 1) h = mx::slice(h, {0, length - 1, 0}, {batch, length, c.hiddenSize});
    h = mx::fast::rms_norm(h, resolved.norm, c.rmsNormEps);
    // Tied: a packed table is used as the packed product's weight, never unpacked whole.
    if (peak != nullptr && lastPositionOnly && batch == 1 && resolved.packedHead) {
        mx::Array logits = headLogitsFindingPeak(h, *resolved.packedHead, *peak, c.finalLogitSoftcapping);
        if (logits.valid()) return logits;
    }
    const mx::Array logits = mx::astype(resolved.embedding->as_linear(h), mx::float32);
    return c.finalLogitSoftcapping ? mx::fast::softcap(logits, *c.finalLogitSoftcapping) : logits;
}

}  // namespace korvel::models
