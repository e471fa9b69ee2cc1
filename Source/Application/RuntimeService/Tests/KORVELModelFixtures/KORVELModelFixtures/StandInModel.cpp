#include "KORVELModelFixtures/StandInModel.h"

#include <cmath>

#include "KORVELArray/Ops.h"
#include "KORVELModels/Activations.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelTypeRegistry.h"
#include "KORVELModels/SwitchLayers.h"

namespace korvel::models::fixtures {

namespace {

std::int64_t sizeOf(const nlohmann::json& configuration, const char* key, std::optional<std::int64_t> fallback = std::nullopt) {
    const auto found = configuration.find(key);
    if (found == configuration.end()) {
        if (fallback) return *fallback;
        throw ModelError(std::string("The stand-in configuration has no \"") + key + "\".");
    }
    if (!found->is_number_integer() || found->get<std::int64_t>() < 0) {
        throw ModelError(std::string("The stand-in configuration's \"") + key + "\" is not a size.");
    }
    return found->get<std::int64_t>();
}

class Norm final : public mx::Module {
public:
    explicit Norm(std::int64_t width) { registerParameter("weight", mx::placeholder({width})); }
    mx::Array operator()(const mx::Array& x, float eps) const {
        return mx::fast::rms_norm(x, mx::astype(parameter("weight"), mx::float32), eps);
    }
};

class Attention final : public mx::Module {
public:
    Attention(std::int64_t width, std::int64_t heads, std::int64_t kvHeads, std::int64_t headDimensions) {
        registerChild("q_proj", std::make_shared<mx::Linear>(width, heads * headDimensions, false));
        registerChild("k_proj", std::make_shared<mx::Linear>(width, kvHeads * headDimensions, false));
        registerChild("v_proj", std::make_shared<mx::Linear>(width, kvHeads * headDimensions, false));
        registerChild("o_proj", std::make_shared<mx::Linear>(heads * headDimensions, width, false));
    }

    mx::Array operator()(const mx::Array& x, KVCache* cache, std::int64_t heads, std::int64_t kvHeads, std::int64_t headDimensions) const {
        const std::int64_t batch = x.shape(0);
        const std::int64_t length = x.shape(1);
        auto split = [&](const char* key, std::int64_t count) {
            const mx::Array projected = childAs<mx::Linear>(key)(x);
            return mx::transpose(mx::reshape(projected, {batch, length, count, headDimensions}), {0, 2, 1, 3});
        };
        const mx::Array queries = split("q_proj", heads);
        mx::Array keys = split("k_proj", kvHeads);
        mx::Array values = split("v_proj", kvHeads);
        const mx::fast::AttentionMask mask = makeAttentionMask(length, cache);
        if (cache != nullptr) std::tie(keys, values) = cache->update(keys, values);
        const mx::Array attended = mx::fast::scaled_dot_product_attention(
            queries, keys, values, 1.0f / std::sqrt(static_cast<float>(headDimensions)), mask);
        const mx::Array merged = mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {batch, length, heads * headDimensions});
        return childAs<mx::Linear>("o_proj")(merged);
    }
};

class MLP final : public mx::Module {
public:
    MLP(std::int64_t width, std::int64_t hidden, std::int64_t experts) {
        registerChild("gate_proj", std::make_shared<mx::Linear>(width, hidden, false));
        registerChild("up_proj", std::make_shared<mx::Linear>(width, hidden, false));
        registerChild("down_proj", std::make_shared<mx::Linear>(hidden, width, false));
        if (experts > 0) registerChild("experts", std::make_shared<SwitchLinear>(width, width, experts));
    }

    mx::Array operator()(const mx::Array& x) const {
        mx::Array y = childAs<mx::Linear>("down_proj")(siluProduct(childAs<mx::Linear>("gate_proj")(x), childAs<mx::Linear>("up_proj")(x)));
        if (const auto experts = module("experts")) {
            // Every row through the last expert: enough to make the expert weights count.
            const auto& layer = dynamic_cast<const SwitchLinear&>(*experts);
            const std::int64_t rows = x.size() / x.shape(-1);
            const mx::Array flat = mx::reshape(x, {rows, x.shape(-1)});
            const mx::Array indices = mx::full({rows}, static_cast<std::int32_t>(layer.numExperts() - 1), mx::int32);
            y = mx::add(y, mx::reshape(mx::astype(layer(flat, indices), mx::float32), y.shape()));
        }
        return y;
    }
};

class Layer final : public mx::Module {
public:
    Layer(std::int64_t width, std::int64_t hidden, std::int64_t heads, std::int64_t kvHeads, std::int64_t headDimensions,
          std::int64_t experts) {
        registerChild("input_layernorm", std::make_shared<Norm>(width));
        registerChild("self_attn", std::make_shared<Attention>(width, heads, kvHeads, headDimensions));
        registerChild("post_attention_layernorm", std::make_shared<Norm>(width));
        registerChild("mlp", std::make_shared<MLP>(width, hidden, experts));
    }

    mx::Array operator()(const mx::Array& h, KVCache* cache, std::int64_t heads, std::int64_t kvHeads, std::int64_t headDimensions,
                         float eps) const {
        const mx::Array attended =
            childAs<Attention>("self_attn")(childAs<Norm>("input_layernorm")(h, eps), cache, heads, kvHeads, headDimensions);
        const mx::Array mid = mx::add(h, attended);
        return mx::add(mid, childAs<MLP>("mlp")(childAs<Norm>("post_attention_layernorm")(mid, eps)));
    }
};

class Inner final : public mx::Module {
public:
    Inner(std::int64_t vocabulary, std::int64_t width, std::vector<std::shared_ptr<mx::Module>> layers) {
        registerChild("embed_tokens", std::make_shared<mx::Embedding>(vocabulary, width));
        registerChildren("layers", std::move(layers));
        registerChild("norm", std::make_shared<Norm>(width));
    }
};

}  // namespace

StandInModel::StandInModel(const nlohmann::json& configuration) {
    const std::int64_t vocabulary = sizeOf(configuration, "vocab_size");
    const std::int64_t width = sizeOf(configuration, "hidden_size");
    const std::int64_t hidden = sizeOf(configuration, "intermediate_size");
    layers_ = sizeOf(configuration, "num_hidden_layers");
    heads_ = sizeOf(configuration, "num_attention_heads");
    kvHeads_ = sizeOf(configuration, "num_key_value_heads", heads_);
    const std::int64_t experts = sizeOf(configuration, "num_experts", 0);
    if (heads_ < 1 || kvHeads_ < 1 || width % heads_ != 0 || heads_ % kvHeads_ != 0) {
        throw ModelError("The stand-in configuration's head counts do not fit its width.");
    }
    headDimensions_ = width / heads_;
    tied_ = configuration.value("tie_word_embeddings", true);
    experts_ = experts > 0;
    eps_ = configuration.value("rms_norm_eps", 1e-5f);

    std::vector<std::shared_ptr<mx::Module>> layers;
    for (std::int64_t i = 0; i < layers_; ++i) {
        layers.push_back(std::make_shared<Layer>(width, hidden, heads_, kvHeads_, headDimensions_, experts));
    }
    registerChild("model", std::make_shared<Inner>(vocabulary, width, std::move(layers)));
    if (!tied_) registerChild("lm_head", std::make_shared<mx::Linear>(width, vocabulary, false));
}

std::shared_ptr<LanguageModel> StandInModel::create(const std::string& configurationBytes) {
    return std::make_shared<StandInModel>(nlohmann::json::parse(configurationBytes));
}

mx::Array StandInModel::forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly) const {
    if (tokens.ndim() != 2) throw ModelError("The stand-in model takes tokens [B, L].");
    if (!caches.empty() && static_cast<std::int64_t>(caches.size()) != layers_) throw ModelError("The stand-in model needs one cache per layer.");
    const auto& embedding = dynamic_cast<const mx::Embedding&>(*module("model.embed_tokens"));
    mx::Array h = mx::astype(embedding(tokens), mx::float32);
    for (std::int64_t i = 0; i < layers_; ++i) {
        const auto& layer = dynamic_cast<const Layer&>(*module("model.layers." + std::to_string(i)));
        h = layer(h, caches.empty() ? nullptr : caches[static_cast<std::size_t>(i)].get(), heads_, kvHeads_, headDimensions_, eps_);
    }
    h = dynamic_cast<const Norm&>(*module("model.norm"))(h, eps_);
    if (lastPositionOnly) {
        const std::int64_t length = h.shape(1);
        h = mx::slice(h, {0, length - 1, 0}, {h.shape(0), length, h.shape(2)});
    }
    if (tied_) return mx::astype(embedding.as_linear(h), mx::float32);
    return mx::astype(dynamic_cast<const mx::Linear&>(*module("lm_head"))(h), mx::float32);
}

std::vector<int> StandInModel::kvHeads() const { return std::vector<int>(static_cast<std::size_t>(layers_), static_cast<int>(kvHeads_)); }

nlohmann::json standInConfiguration(std::int64_t vocabularySize) {
    return {{"model_type", standInModelType}, {"vocab_size", vocabularySize}, {"hidden_size", 64}, {"intermediate_size", 128},
            {"num_hidden_layers", 2},          {"num_attention_heads", 4},    {"num_key_value_heads", 2}, {"tie_word_embeddings", true}};
}

void registerStandInModel() { ModelTypeRegistry::languageModels()->registerModelType(standInModelType, &StandInModel::create); }

}  // namespace korvel::models::fixtures
