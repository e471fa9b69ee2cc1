#include "KORVELModels/LlamaModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <typeinfo>

#include "KORVELArray/Fast.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Quantized.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELModels/EmbeddingLookup.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/RotatedStepInputs.h"
#include "KORVELModels/SharedInputProducts.h"

namespace korvel::models {

namespace {

class RMSNorm final : public mx::Module {
public:
    explicit RMSNorm(std::int64_t width) { registerParameter("weight", mx::placeholder({width})); }
};

class Attention final : public mx::Module {
public:
    explicit Attention(const LlamaConfiguration& c) {
        const std::int64_t queries = c.attentionHeads * c.headDimensions;
        const std::int64_t keys = c.keyValueHeads * c.headDimensions;
        registerChild("q_proj", std::make_shared<mx::Linear>(c.hiddenSize, queries, false));
        registerChild("k_proj", std::make_shared<mx::Linear>(c.hiddenSize, keys, false));
        registerChild("v_proj", std::make_shared<mx::Linear>(c.hiddenSize, keys, false));
        registerChild("o_proj", std::make_shared<mx::Linear>(queries, c.hiddenSize, false));
    }
};

class MLP final : public mx::Module {
public:
    explicit MLP(const LlamaConfiguration& c) {
        registerChild("gate_proj", std::make_shared<mx::Linear>(c.hiddenSize, c.intermediateSize, false));
        registerChild("up_proj", std::make_shared<mx::Linear>(c.hiddenSize, c.intermediateSize, false));
        registerChild("down_proj", std::make_shared<mx::Linear>(c.intermediateSize, c.hiddenSize, false));
    }
};

class DecoderLayer final : public mx::Module {
public:
    explicit DecoderLayer(const LlamaConfiguration& c) {
        registerChild("input_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
        registerChild("self_attn", std::make_shared<Attention>(c));
        registerChild("post_attention_layernorm", std::make_shared<RMSNorm>(c.hiddenSize));
        registerChild("mlp", std::make_shared<MLP>(c));
    }
};

class Inner final : public mx::Module {
public:
    explicit Inner(const LlamaConfiguration& c) {
        registerChild("embed_tokens", std::make_shared<mx::Embedding>(c.vocabularySize, c.hiddenSize));
        std::vector<std::shared_ptr<mx::Module>> layers;
        for (std::int64_t i = 0; i < c.layerCount; ++i) layers.push_back(std::make_shared<DecoderLayer>(c));
        registerChildren("layers", std::move(layers));
        registerChild("norm", std::make_shared<RMSNorm>(c.hiddenSize));
    }
};

// [B, L, heads · D] → [B, heads, L, D]
mx::Array headsOf(const mx::Array& x, std::int64_t heads, std::int64_t dimensions) {
    return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, dimensions}), {0, 2, 1, 3});
}

// Fetches a parameter's values into the cache ahead of their use.
void prefetchValues(const mx::Array& values) {
    if (!values.valid() || !values.isContiguous()) return;
    const auto* first = static_cast<const char*>(values.raw_data());
    const std::size_t bytes = static_cast<std::size_t>(values.size()) * values.itemsize();
    for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(first + offset, 0, 3);
}

// Rows of a prompt's last layer that go on past its attention when only the last position's
// logits are asked for: one tile's height of the packed prefill products, each row of which they
// compute alone, whatever rows share its tile.
constexpr std::int64_t lastLayerRows = 16;

// residual + layer(x); a packed layer's product is added to it block by block.
mx::Array addProduct(const mx::Array& residual, const mx::Linear& layer, const mx::Array& x) {
    const auto* packed = dynamic_cast<const mx::QuantizedLinear*>(&layer);
    if (packed == nullptr || packed->hasParameter("bias")) return mx::add(residual, layer(x));
    return mx::quantized_matmul_add(residual, x, packed->packed());
}

}  // namespace

// What a forward pass reads, looked up once after the parameters are in.
struct LlamaModel::Resolved {
    struct Layer {
        mx::Array inputNorm;  // float32
        mx::Array postNorm;   // float32
        SharedInputProducts queryKeyValue;
        std::shared_ptr<const mx::Linear> output;
        SharedInputProducts gateUp;
        std::shared_ptr<const mx::Linear> down;
        // The output and down projections alone, for a decode step's products.
        SharedInputProducts outputProduct;
        SharedInputProducts downProduct;
    };

    std::vector<Layer> layers;
    std::shared_ptr<const mx::Embedding> embedding;
    std::optional<mx::QuantizedMatrix> packedEmbedding;
    mx::Array norm;  // float32
    std::shared_ptr<const mx::Linear> head;  // none when tied
    // The head's packed weight, tied or not, where the head is the plain packed product (no bias,
    // no layer of its own around it).
    std::optional<mx::QuantizedMatrix> packedHead;
    std::optional<mx::Dtype> cacheStorage;
};

LlamaModel::LlamaModel(LlamaConfiguration configuration)
    : configuration_(std::move(configuration)),
      rope_(configuration_.headDimensions, configuration_.ropeTheta, configuration_.ropeScaling) {
    registerChild("model", std::make_shared<Inner>(configuration_));
    if (!configuration_.tieWordEmbeddings) {
        registerChild("lm_head", std::make_shared<mx::Linear>(configuration_.hiddenSize, configuration_.vocabularySize, false));
    }
    resolve();
}

LlamaModel::~LlamaModel() = default;

std::shared_ptr<LanguageModel> LlamaModel::create(const std::string& configurationBytes) {
    return std::make_shared<LlamaModel>(LlamaConfiguration::decode(parseModelObject(configurationBytes, "config.json")));
}

void LlamaModel::update(const mx::ParameterMap& values, mx::UpdateVerification verification) {
    LanguageModel::update(values, verification);
    resolve();
}

void LlamaModel::resolve() {
    auto resolved = std::make_shared<Resolved>();
    const auto floatNorm = [&](const std::string& path) { return mx::astype(module(path)->parameter("weight"), mx::float32); };
    for (std::int64_t i = 0; i < configuration_.layerCount; ++i) {
        const std::string prefix = "model.layers." + std::to_string(i) + ".";
        Resolved::Layer layer;
        layer.inputNorm = floatNorm(prefix + "input_layernorm");
        layer.postNorm = floatNorm(prefix + "post_attention_layernorm");
        layer.queryKeyValue = SharedInputProducts(*module(prefix + "self_attn"), {"q_proj", "k_proj", "v_proj"});
        layer.output = std::dynamic_pointer_cast<const mx::Linear>(module(prefix + "self_attn.o_proj"));
        layer.gateUp = SharedInputProducts(*module(prefix + "mlp"), {"gate_proj", "up_proj"});
        layer.down = std::dynamic_pointer_cast<const mx::Linear>(module(prefix + "mlp.down_proj"));
        if (!layer.output || !layer.down) throw ModelError("A Llama layer lost its output projections.");
        layer.outputProduct = SharedInputProducts(*module(prefix + "self_attn"), {"o_proj"});
        layer.downProduct = SharedInputProducts(*module(prefix + "mlp"), {"down_proj"});
        resolved->layers.push_back(std::move(layer));
    }
    resolved->embedding = std::dynamic_pointer_cast<const mx::Embedding>(module("model.embed_tokens"));
    if (!resolved->embedding) throw ModelError("The Llama model lost its embedding.");
    if (const auto* packed = dynamic_cast<const mx::QuantizedEmbedding*>(resolved->embedding.get())) {
        resolved->packedEmbedding = mx::withCheckedLayout(packed->packed());
    }
    resolved->norm = floatNorm("model.norm");
    resolved->cacheStorage = sixteenBitCacheStorage(module("model.norm")->parameter("weight").dtype());
    if (!configuration_.tieWordEmbeddings) {
        resolved->head = std::dynamic_pointer_cast<const mx::Linear>(module("lm_head"));
        if (!resolved->head) throw ModelError("The Llama model lost its head.");
        const mx::Linear& head = *resolved->head;
        if (typeid(head) == typeid(mx::QuantizedLinear) && !head.hasParameter("bias")) {
            resolved->packedHead = static_cast<const mx::QuantizedLinear&>(head).packed();
        }
    } else if (const mx::Embedding& table = *resolved->embedding; typeid(table) == typeid(mx::QuantizedEmbedding)) {
        resolved->packedHead = resolved->packedEmbedding;
    }
    resolved_ = std::move(resolved);
}

mx::ParameterMap LlamaModel::sanitizeWeights(mx::ParameterMap weights) const {
    static const std::string frequencies = ".self_attn.rotary_emb.inv_freq";
    for (auto it = weights.begin(); it != weights.end();) {
        const std::string& key = it->first;
        if (key.size() >= frequencies.size() && key.compare(key.size() - frequencies.size(), frequencies.size(), frequencies) == 0) {
            it = weights.erase(it);
            continue;
        }
        if (configuration_.tieWordEmbeddings && key.rfind("lm_head.", 0) == 0) {
            throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json",
                                    "\"tie_word_embeddings\" makes the head the embedding table, but the checkpoint holds \"" +
                                        key + "\"");
        }
        ++it;
    }
    return weights;
}

std::optional<mx::Dtype> LlamaModel::cacheStorage() const { return resolved_->cacheStorage; }

std::vector<int> LlamaModel::kvHeads() const {
    return std::vector<int>(static_cast<std::size_t>(configuration_.layerCount), static_cast<int>(configuration_.keyValueHeads));
}

mx::Array LlamaModel::forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly) const {
    return run(tokens, caches, lastPositionOnly, nullptr);
}

mx::Array LlamaModel::forwardFindingPeak(const mx::Array& tokens, const KVCacheList& caches, std::optional<LogitsPeak>& peak) const {
    peak.reset();
    return run(tokens, caches, true, &peak);
}

mx::Array LlamaModel::run(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly, std::optional<LogitsPeak>* peak) const {
    if (!tokens.valid() || tokens.ndim() != 2 || !mx::isInteger(tokens.dtype())) {
        throw ModelError("The Llama model takes integer tokens of shape [B, L].");
    }
    if (!caches.empty() && static_cast<std::int64_t>(caches.size()) != configuration_.layerCount) {
        throw ModelError("The Llama model needs one cache per layer, or none.");
    }
    const Resolved& resolved = *resolved_;
    const LlamaConfiguration& c = configuration_;
    const std::int64_t batch = tokens.shape(0);
    const std::int64_t length = tokens.shape(1);
    if (length < 1) throw ModelError("The Llama model needs at least one token.");

    mx::Array h = embedTokens(tokens, *resolved.embedding, resolved.packedEmbedding, c.hiddenSize);

    const std::int64_t offset = caches.empty() ? 0 : caches.front()->ropeOffset();
    const mx::fast::AttentionMask mask = makeAttentionMask(length, caches.empty() ? nullptr : caches.front().get());
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.headDimensions));
    // Every norm after the first reads a residual sum; the last sum goes on to the head's norm
    // here only when every position does.
    const bool headNormsAll = !(lastPositionOnly && length > 1);
    // A decode step's one row: each product adds its residual as its threads finish, and the
    // product after a sum normalises it where it prepares its input.
    const bool oneRow = batch * length == 1;
    mx::Array normed =
        resolved.layers.empty() || oneRow ? mx::Array() : mx::fast::rms_norm(h, resolved.layers.front().inputNorm, c.rmsNormEps);
    const ProjectedHeads heads{c.attentionHeads, c.keyValueHeads, c.headDimensions};
    // A decode step's angles (cosines, then sines), made once for the heads of every layer.
    std::array<float, 512> stepAngles;
    const bool decodeStep = !caches.empty() && oneRow && c.headDimensions <= static_cast<std::int64_t>(stepAngles.size());
    if (decodeStep) std::copy_n(rope_.angles(offset), c.headDimensions, stepAngles.begin());
    const auto projected = [&](const Resolved::Layer& layer, KVCache* cache) {
        const std::vector<mx::Array> qkv =
            oneRow ? layer.queryKeyValue(h, mx::RmsNormedInput{layer.inputNorm, c.rmsNormEps}) : layer.queryKeyValue(normed);
        // The cache rows this step writes are fetched while its queries and keys are rotated.
        if (cache != nullptr) cache->prefetchUpdate(length);
        AttentionInputs in{rope_(headsOf(qkv[0], c.attentionHeads, c.headDimensions), offset),
                           rope_(headsOf(qkv[1], c.keyValueHeads, c.headDimensions), offset),
                           headsOf(qkv[2], c.keyValueHeads, c.headDimensions)};
        if (cache != nullptr) std::tie(in.keys, in.values) = cache->update(in.keys, in.values);
        return in;
    };
    for (std::size_t i = 0; i < resolved.layers.size(); ++i) {
        const Resolved::Layer& layer = resolved.layers[i];
        KVCache* cache = caches.empty() ? nullptr : caches[i].get();
        if (cache != nullptr && cache->ropeOffset() != offset) throw ModelError("The Llama model's caches hold different lengths.");

        // A decode step's heads are rotated and written into the cache by the products' threads.
        std::optional<AttentionInputs> in;
        if (cache != nullptr && decodeStep) {
            const mx::RmsNormedInput norm{layer.inputNorm, c.rmsNormEps};
            in = rotatedStepInputs(layer.queryKeyValue, h, heads, stepAngles.data(), *cache, &norm);
        }
        if (!in) in = projected(layer, cache);
        if (oneRow) {
            // What the calls after attention read of their own first, while attention runs.
            layer.outputProduct.prefetch();
            layer.gateUp.prefetch();
            layer.downProduct.prefetch();
            prefetchValues(layer.postNorm);
        }
        const mx::Array attended = mx::fast::scaled_dot_product_attention(in->queries, in->keys, in->values, scale, mask);
        // [B, heads, L, D] → [B, L, heads · D]; a single position's heads already lie in that order.
        const mx::Shape mergedShape{batch, length, c.attentionHeads * c.headDimensions};
        const mx::Array merged = length == 1 ? mx::reshape(attended, mergedShape) : mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), mergedShape);
        if (!oneRow) {
            // A prompt's rows: each packed product's blocks are added to the residual as the
            // tiles write them, and the norm reads the sum.
            const bool last = i + 1 == resolved.layers.size();
            const mx::Array* nextNorm = !last ? &resolved.layers[i + 1].inputNorm : headNormsAll ? &resolved.norm : nullptr;
            if (last && !headNormsAll && length > lastLayerRows) {
                // Only the last position reaches the head: after the last attention (whose keys
                // and values the cache keeps for every position) the rows before go no further.
                // The last rows of a tile's height are kept, not one, so that the last row takes
                // the products' path of a whole prompt and comes out the same.
                const mx::Shape rowsEnd{batch, length, c.hiddenSize};
                h = addProduct(mx::slice(h, {0, length - lastLayerRows, 0}, rowsEnd), *layer.output,
                               mx::slice(merged, {0, length - lastLayerRows, 0}, mergedShape));
            } else {
                h = addProduct(h, *layer.output, merged);
            }
            normed = mx::fast::rms_norm(h, layer.postNorm, c.rmsNormEps);
            h = addProduct(h, *layer.down, layer.gateUp.swiglu(normed));
            if (nextNorm != nullptr) normed = mx::fast::rms_norm(h, *nextNorm, c.rmsNormEps);
        } else {
            h = layer.outputProduct.addedTo(h, merged);
            // What the next layer's first product (or the head's norm) reads first.
            if (i + 1 < resolved.layers.size()) {
                resolved.layers[i + 1].queryKeyValue.prefetch();
                prefetchValues(resolved.layers[i + 1].inputNorm);
            } else {
                prefetchValues(resolved.norm);
            }
            h = layer.gateUp.swiglu(h, h, mx::RmsNormedInput{layer.postNorm, c.rmsNormEps}, layer.downProduct);
        }
    }

    if (resolved.layers.empty() || !headNormsAll || oneRow) {
        if (!headNormsAll) h = mx::slice(h, {0, h.shape(1) - 1, 0}, {batch, h.shape(1), c.hiddenSize});
        normed = mx::fast::rms_norm(h, resolved.norm, c.rmsNormEps);
    }
    h = std::move(normed);
    // Tied: a packed table is used as the packed product's weight, never unpacked whole.
    if (peak != nullptr && resolved.packedHead && batch == 1) {
        mx::Array logits = headLogitsFindingPeak(h, *resolved.packedHead, *peak);
        if (logits.valid()) return logits;
    }
    return mx::astype(resolved.head ? (*resolved.head)(h) : resolved.embedding->as_linear(h), mx::float32);
}

}  // namespace korvel::models
