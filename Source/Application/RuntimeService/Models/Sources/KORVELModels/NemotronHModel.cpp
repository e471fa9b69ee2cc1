/*
 * Assembles the Nemotron-H language model: a module tree that names the parameters, the rewriting
 * of checkpoint tensors to fit those names, and the forward pass. Construction only builds the
 * tree; `update` stores the weights and then gathers typed layers, float32 norms and cache
 * positions into one resolved record, without which `forward` refuses to run. The pass embeds the
 * tokens, adds each layer's mixer output to a running sum, and ends with a norm and the output
 * head. Mamba and attention layers keep their history in caches, listed in layer order.
 */
#include "KORVELModels/NemotronHModel.h"

#include <map>

#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/Quantized.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELArray/Selection.h"
#include "KORVELModels/EmbeddingLookup.h"
#include "KORVELModels/KVCacheSimple.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/NemotronHLayers.h"

namespace korvel::models {

namespace {

// Exists to give parameters their paths; the pass itself runs in `NemotronHModel::forward`.
// Whatever the block kind, the child is called "mixer", so lookups use one path and then cast to
// the type the configuration names.
class DecoderLayer final : public mx::Module {
public:
    DecoderLayer(const NemotronHConfiguration& c, NemotronHBlock block) {
        registerChild("norm", std::make_shared<NemotronHNorm>(c.hiddenSize));
        switch (block) {
        case NemotronHBlock::mamba: registerChild("mixer", std::make_shared<NemotronHMambaMixer>(c)); break;
        case NemotronHBlock::attention: registerChild("mixer", std::make_shared<NemotronHAttention>(c)); break;
        case NemotronHBlock::moe: registerChild("mixer", std::make_shared<NemotronHMoE>(c)); break;
        case NemotronHBlock::mlp: registerChild("mixer", std::make_shared<NemotronHMLP>(c.hiddenSize, c.intermediateSize)); break;
        }
    }
};

// Holds the embedding, the layers and the final norm under the names that `resolveLayers` looks
// up, such as "backbone.layers.3.mixer". Renaming a child breaks those lookups and the match with
// checkpoint keys.
class Backbone final : public mx::Module {
public:
    explicit Backbone(const NemotronHConfiguration& c) {
        registerChild("embeddings", std::make_shared<mx::Embedding>(c.vocabularySize, c.hiddenSize));
        std::vector<std::shared_ptr<mx::Module>> layers;
        for (const NemotronHBlock block : c.layers) layers.push_back(std::make_shared<DecoderLayer>(c, block));
        registerChildren("layers", std::move(layers));
        registerChild("norm_f", std::make_shared<NemotronHNorm>(c.hiddenSize));
    }
};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void refuseTensor(const std::string& key, const std::string& why) {
    throw ModelLoadingError(ModelLoadingError::Kind::invalidTensor, key, why);
}

// Per-expert tensors "<prefix>.mixer.experts.<e>.<up|down>_proj.<name>" stacked into
// "<prefix>.mixer.switch_mlp.<fc1|fc2>.<name>".
void stackExperts(mx::ParameterMap& weights) {
    static const std::string marker = ".mixer.experts.";
    std::map<std::string, std::map<std::int64_t, mx::Array>> stacks;
    for (auto it = weights.begin(); it != weights.end();) {
        const std::string& key = it->first;
        const std::size_t at = key.find(marker);
        // A missing marker is passed on as npos, so the single test below also turns away keys
        // that have nothing to do with experts.
        const std::size_t numberStart = at == std::string::npos ? at : at + marker.size();
        const std::size_t numberEnd = at == std::string::npos ? at : key.find('.', numberStart);
        // The text between the marker and the next dot must be digits only and not empty; other
        // keys stay in the map unchanged.
        if (numberEnd == std::string::npos || numberEnd == numberStart ||
            key.find_first_not_of("0123456789", numberStart) != numberEnd) {
            ++it;
            continue;
        }
        const std::string rest = key.substr(numberEnd + 1);
        std::string target;
        // The offsets 8 and 10 are the lengths of the two prefixes.
        // "P.mixer.experts.12.up_proj.weight" is filed as expert 12 of
        // "P.mixer.switch_mlp.fc1.weight".
        if (rest.rfind("up_proj.", 0) == 0) target = "switch_mlp.fc1." + rest.substr(8);
        if (rest.rfind("down_proj.", 0) == 0) target = "switch_mlp.fc2." + rest.substr(10);
        // Numbers of more than nine digits are left alone, so the conversion below cannot
        // overflow.
        if (target.empty() || numberEnd - numberStart > 9) {
            ++it;
            continue;
        }
        const std::int64_t expert = std::stoll(key.substr(numberStart, numberEnd - numberStart));
        stacks[key.substr(0, at) + ".mixer." + target].emplace(expert, it->second);
        // `key` refers into the entry being erased, so it must not be used after this line.
        it = weights.erase(it);
    }
    for (auto& [target, experts] : stacks) {
        if (weights.count(target) != 0) refuseTensor(target, "the checkpoint holds it both stacked and per expert");
        std::vector<mx::Array> ordered;
        for (const auto& [expert, tensor] : experts) {
            // The inner map is sorted by number, so each expert must equal the count gathered so
            // far. With 0, 1 and 3, the third one meets a count of 2 and the target is refused.
            if (expert != static_cast<std::int64_t>(ordered.size())) refuseTensor(target, "its experts are not numbered 0 to E − 1");
            ordered.push_back(tensor);
        }
        // Stacking on a new first axis makes the expert number the leading index of the result.
        weights.emplace(target, mx::stack(ordered, 0));
    }
}

// Bare non-finite tokens outside strings become null, so that a strict reader takes the text.
std::string withNonFiniteAsNull(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char character = text[i];
        if (inString) {
            result.push_back(character);
            // An escaped character is copied together with its backslash, so an escaped quote does
            // not end the string.
            if (character == '\\' && i + 1 < text.size()) {
                result.push_back(text[++i]);
            } else if (character == '"') {
                inString = false;
            }
            continue;
        }
        if (character == '"') inString = true;
        bool replaced = false;
        // The signed form has its own entry so that the minus goes too: {"a": -Infinity} becomes
        // {"a": null}, not -null.
        for (const std::string token : {"-Infinity", "Infinity", "NaN"}) {
            if (text.compare(i, token.size(), token) == 0) {
                result += "null";
                // Stops one short of the token's end because the loop adds the last step.
                i += token.size() - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) result.push_back(character);
    }
    return result;
}

}  // namespace

// What a forward pass reads, looked up once after the parameters are in.
struct NemotronHModel::Resolved {
    // Only the mixer pointer that matches `block` is set; the other three stay null, so `forward`
    // must switch on `block` before using one.
    struct Layer {
        NemotronHBlock block;
        mx::Array norm;  // float32
        std::shared_ptr<const NemotronHMambaMixer> mamba;
        std::shared_ptr<const NemotronHAttention> attention;
        std::shared_ptr<const NemotronHMoE> moe;
        std::shared_ptr<const NemotronHMLP> mlp;
        // The layer's entry in the cache list, or −1 for layers without a cache.
        std::int64_t cacheIndex = -1;
    };

    std::vector<Layer> layers;
    std::shared_ptr<const mx::Embedding> embedding;
    // Set only when the embedding is quantized.
    std::optional<mx::QuantizedMatrix> packedEmbedding;
    mx::Array norm;  // float32
    std::shared_ptr<const mx::Linear> head;  // none when tied
    // The number of Mamba and attention layers together, which a caller's cache list has to match.
    std::int64_t cacheCount = 0;
    std::optional<mx::Dtype> cacheStorage;
};

NemotronHModel::NemotronHModel(NemotronHConfiguration configuration) : configuration_(std::move(configuration)) {
    registerChild("backbone", std::make_shared<Backbone>(configuration_));
    if (!configuration_.tieWordEmbeddings) {
        registerChild("lm_head", std::make_shared<mx::Linear>(configuration_.hiddenSize, configuration_.vocabularySize, false));
    }
}

NemotronHModel::~NemotronHModel() = default;

// The strict reading comes first, so valid files are never rewritten. If the rewriting changes
// nothing, the first error is thrown on, since a second attempt would fail the same way.
nlohmann::json NemotronHModel::parseConfiguration(const std::string& configurationBytes) {
    try {
        return parseModelObject(configurationBytes, "config.json");
    } catch (const ModelLoadingError&) {
        const std::string rewritten = withNonFiniteAsNull(configurationBytes);
        if (rewritten == configurationBytes) throw;
        return parseModelObject(rewritten, "config.json");
    }
}

std::shared_ptr<LanguageModel> NemotronHModel::create(const std::string& configurationBytes) {
    return std::make_shared<NemotronHModel>(NemotronHConfiguration::decode(parseConfiguration(configurationBytes)));
}

// The resolved record holds converted copies of weights, so it has to be rebuilt after every
// change, and only once the base class has stored the new values.
void NemotronHModel::update(const mx::ParameterMap& values, mx::UpdateVerification verification) {
    LanguageModel::update(values, verification);
    resolveLayers();
}

// Fills a new record and installs it in the last step, so an exception on the way leaves the
// earlier `resolved_` in place.
void NemotronHModel::resolveLayers() {
    auto resolved = std::make_shared<Resolved>();
    const auto floatNorm = [&](const std::string& path) { return mx::contiguous(mx::astype(module(path)->parameter("weight"), mx::float32)); };
    for (std::size_t i = 0; i < configuration_.layers.size(); ++i) {
        const std::string prefix = "backbone.layers." + std::to_string(i) + ".";
        Resolved::Layer layer;
        layer.block = configuration_.layers[i];
        layer.norm = floatNorm(prefix + "norm");
        const std::shared_ptr<mx::Module> mixer = module(prefix + "mixer");
        switch (layer.block) {
        case NemotronHBlock::mamba: {
            auto typed = std::dynamic_pointer_cast<NemotronHMambaMixer>(mixer);
            if (!typed) throw ModelError("A Nemotron-H Mamba layer lost its mixer.");
            typed->resolve();
            layer.mamba = typed;
            // Cache positions count only layers that keep history: Mamba, experts, attention,
            // feed-forward gives 0, −1, 1, −1. `cachesStoring` must create its caches in this same
            // order.
            layer.cacheIndex = resolved->cacheCount++;
            break;
        }
        case NemotronHBlock::attention: {
            auto typed = std::dynamic_pointer_cast<NemotronHAttention>(mixer);
            if (!typed) throw ModelError("A Nemotron-H attention layer lost its mixer.");
            typed->resolve();
            layer.attention = typed;
            layer.cacheIndex = resolved->cacheCount++;
            break;
        }
        case NemotronHBlock::moe: {
            auto typed = std::dynamic_pointer_cast<NemotronHMoE>(mixer);
            if (!typed) throw ModelError("A Nemotron-H expert layer lost its mixer.");
            typed->resolve();
            layer.moe = typed;
            break;
        }
        case NemotronHBlock::mlp: {
            auto typed = std::dynamic_pointer_cast<NemotronHMLP>(mixer);
            if (!typed) throw ModelError("A Nemotron-H feed-forward layer lost its mixer.");
            typed->resolve();
            layer.mlp = typed;
            break;
        }
        }
        resolved->layers.push_back(std::move(layer));
    }
    resolved->embedding = std::dynamic_pointer_cast<const mx::Embedding>(module("backbone.embeddings"));
    if (!resolved->embedding) throw ModelError("The Nemotron-H model lost its embedding.");
    if (const auto* packed = dynamic_cast<const mx::QuantizedEmbedding*>(resolved->embedding.get())) resolved->packedEmbedding = mx::withCheckedLayout(packed->packed());
    resolved->norm = floatNorm("backbone.norm_f");
    // Reads the type of the norm weight as loaded; `resolved->norm` has already been converted to
    // float32 and would no longer tell.
    resolved->cacheStorage = sixteenBitCacheStorage(module("backbone.norm_f")->parameter("weight").dtype());
    if (!configuration_.tieWordEmbeddings) {
        resolved->head = std::dynamic_pointer_cast<const mx::Linear>(module("lm_head"));
        if (!resolved->head) throw ModelError("The Nemotron-H model lost its head.");
    }
    resolved_ = std::move(resolved);
}

// Drops entries starting with "mtp.", reorders convolution weights, then stacks the experts. It
// works on its own copy of the map, which it returns.
mx::ParameterMap NemotronHModel::sanitizeWeights(mx::ParameterMap weights) const {
    for (auto it = weights.begin(); it != weights.end();) {
        if (it->first.rfind("mtp.", 0) == 0) {
            it = weights.erase(it);
            continue;
        }
        mx::Array& tensor = it->second;
        // Moves the kernel axis to the middle: [C, 1, 4] becomes [C, 4, 1]. A last axis of 1 marks
        // a tensor already in that order, so a second run changes nothing.
        if (endsWith(it->first, ".conv1d.weight") && tensor.ndim() == 3 && tensor.shape(2) != 1) tensor = mx::swapaxes(tensor, 1, 2);
        ++it;
    }
    stackExperts(weights);
    return weights;
}

// Empty until weights have been loaded, so caches made before then get no storage type.
std::optional<mx::Dtype> NemotronHModel::cacheStorage() const { return resolved_ ? resolved_->cacheStorage : std::nullopt; }

KVCacheList NemotronHModel::newCache(const GenerateParameters*) const { return cachesStoring(cacheStorage()); }

// Expert and feed-forward layers get no entry, so the list is usually shorter than the layer list
// and must be indexed through `cacheIndex`, not by layer number.
KVCacheList NemotronHModel::cachesStoring(std::optional<mx::Dtype> storage) const {
    KVCacheList caches;
    for (const NemotronHBlock block : configuration_.layers) {
        if (block == NemotronHBlock::mamba) caches.push_back(std::make_shared<MambaCache>());
        if (block == NemotronHBlock::attention) caches.push_back(std::make_shared<KVCacheSimple>(storage));
    }
    return caches;
}

// Has one entry per attention layer; Mamba layers are left out, although they do have caches.
std::vector<int> NemotronHModel::kvHeads() const {
    return std::vector<int>(static_cast<std::size_t>(configuration_.count(NemotronHBlock::attention)),
                            static_cast<int>(configuration_.keyValueHeads));
}

std::vector<LoRALayer> NemotronHModel::loraLayers() const {
    std::vector<LoRALayer> layers;
    for (std::size_t i = 0; i < configuration_.layers.size(); ++i) {
        layers.push_back({module("backbone.layers." + std::to_string(i)), defaultLoRAKeys});
    }
    return layers;
}

mx::Array NemotronHModel::forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly) const {
    if (!tokens.valid() || tokens.ndim() != 2 || !mx::isInteger(tokens.dtype())) {
        throw ModelError("The Nemotron-H model takes integer tokens of shape [B, L].");
    }
    if (!resolved_) throw ModelError("The Nemotron-H model is used before its weights were loaded.");
    const Resolved& resolved = *resolved_;
    const NemotronHConfiguration& c = configuration_;
    const std::int64_t batch = tokens.shape(0);
    const std::int64_t length = tokens.shape(1);
    if (length < 1) throw ModelError("The Nemotron-H model needs at least one token.");
    // An empty list is allowed and means a pass without history. Any other size would pair layers
    // with the wrong caches.
    if (!caches.empty() && static_cast<std::int64_t>(caches.size()) != resolved.cacheCount) {
        throw ModelError("The Nemotron-H model needs one cache per Mamba or attention layer, or none.");
    }
    // A pass without caches keeps its keys as they are: nothing is kept for later steps.
    const KVCacheList fresh = caches.empty() ? cachesStoring(std::nullopt) : KVCacheList{};
    // Mamba layers need a cache object even in a single pass, so temporary ones stand in; `fresh`
    // keeps them alive until the pass ends.
    const KVCacheList& used = caches.empty() ? fresh : caches;

    mx::Array h = embedTokens(tokens, *resolved.embedding, resolved.packedEmbedding, c.hiddenSize);

    for (const Resolved::Layer& layer : resolved.layers) {
        const mx::Array normed = mx::fast::rms_norm(h, layer.norm, c.layerNormEpsilon);
        KVCache* cache = layer.cacheIndex >= 0 ? used[static_cast<std::size_t>(layer.cacheIndex)].get() : nullptr;
        mx::Array mixed;
        switch (layer.block) {
        case NemotronHBlock::mamba: {
            // The cast gives null for a missing cache and for one of another kind, so one test
            // covers both.
            auto* mambaCache = dynamic_cast<MambaCache*>(cache);
            if (mambaCache == nullptr) throw ModelError("A Nemotron-H Mamba layer needs a Mamba cache.");
            mixed = (*layer.mamba)(normed, *mambaCache);
            break;
        }
        case NemotronHBlock::attention:
            if (dynamic_cast<const MambaCache*>(cache) != nullptr) throw ModelError("A Nemotron-H attention layer needs a key/value cache.");
            mixed = (*layer.attention)(normed, cache);
            break;
        case NemotronHBlock::moe: mixed = (*layer.moe)(normed); break;
        case NemotronHBlock::mlp: mixed = (*layer.mlp)(normed); break;
        }
        // The mixer saw the normed input, but its output is added to the sum from before the norm.
        // It is converted first so that a narrower result does not enter the sum in its own type.
        h = mx::add(h, mx::astype(mixed, mx::float32));
    }

    // All positions had to go through the layers to fill the caches, but the final norm and the
    // head can skip the rest. With five tokens only index 4 is kept, giving [B, 1, hidden].
    if (lastPositionOnly && length > 1) h = mx::slice(h, {0, length - 1, 0}, {batch, length, c.hiddenSize});
    h = mx::fast::rms_norm(h, resolved.norm, c.layerNormEpsilon);
    // Without a separate head, the embedding matrix itself turns hidden values into vocabulary
    // scores.
    return mx::astype(resolved.head ? (*resolved.head)(h) : resolved.embedding->as_linear(h), mx::float32);
}

}  // namespace korvel::models
