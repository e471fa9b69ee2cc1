/*
 * Turns the JSON configuration of a gemma4 or gemma4_unified model into checked structs, and
 * derives two numeric inputs from such settings: the embedding scale and the rotary periods.
 * Gemma4Configuration::decode drives the work: it checks the model type, hands the text section to
 * Gemma4TextConfiguration::decode, then picks the vision and audio decoders by isUnified.
 * Unsupported features and inconsistent sizes go to refuse with the offending key in the message,
 * and the code after such a call relies on it not returning. The text section has to be decoded
 * before the unified vision section, which takes the text hidden size as a fallback.
 */
#include "KORVELModels/Gemma4Configuration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "KORVELArray/HalfFloat.h"
#include "KORVELModels/ConfigurationValues.h"

namespace korvel::models {

namespace {

using namespace configuration;

// Names the section in messages. It is not used for lookups here: the helpers below receive the
// text_config object itself as c.
const std::string textSection = "text_config";

// Returns exactly layerCount entries in layer order, which the text decoder relies on when it
// indexes the result by layer.
std::vector<Gemma4LayerType> layerTypes(const nlohmann::json& c, std::int64_t layerCount) {
    std::vector<Gemma4LayerType> types;
    if (!has(c, "layer_types")) {
        // Every sixth layer is full, and so is the last.
        for (std::int64_t i = 0; i < layerCount; ++i) {
            // With 8 layers, indices 5 (the sixth) and 7 (the last) are full and the other six are
            // sliding.
            types.push_back((i + 1) % 6 == 0 || i == layerCount - 1 ? Gemma4LayerType::full : Gemma4LayerType::sliding);
        }
        return types;
    }
    const nlohmann::json& list = c["layer_types"];
    // A shorter list would make the decoder read past the end of the returned vector, and a longer
    // one would leave entries that belong to no layer.
    if (!list.is_array() || static_cast<std::int64_t>(list.size()) != layerCount) {
        refuse(keyName(textSection, "layer_types") + " must list one type for each of the " + std::to_string(layerCount) + " layers");
    }
    for (const auto& type : list) {
        if (type == "sliding_attention") {
            types.push_back(Gemma4LayerType::sliding);
        } else if (type == "full_attention") {
            types.push_back(Gemma4LayerType::full);
        } else {
            refuse(keyName(textSection, "layer_types") + " holds " + type.dump() +
                   ", not \"sliding_attention\" or \"full_attention\"");
        }
    }
    return types;
}

// The fallback comes back whole when rope_parameters or the entry for layerType is missing. Once
// the entry exists, its fields are filled in one by one, and a missing field does not necessarily
// take the fallback's value.
Gemma4RoPEParameters ropeParameters(const nlohmann::json& c, const std::string& layerType, Gemma4RoPEParameters fallback) {
    if (!has(c, "rope_parameters")) return fallback;
    const nlohmann::json& all = c["rope_parameters"];
    if (!all.is_object()) refuse(keyName(textSection, "rope_parameters") + " must be an object");
    if (!has(all, layerType)) return fallback;
    const std::string section = textSection + ".rope_parameters." + layerType;
    const nlohmann::json& p = all[layerType];
    if (!p.is_object()) refuse(keyName(textSection + ".rope_parameters", layerType) + " must be an object");
    const std::string type = text(p, "rope_type", section, "default");
    if (type != "default" && type != "proportional") {
        refuse(keyName(section, "rope_type") + " is \"" + type + "\"; only \"default\" and \"proportional\" are supported");
    }
    Gemma4RoPEParameters parameters;
    parameters.theta = positiveNumber(p, "rope_theta", section, fallback.theta);
    // The fallback's partial factor carries over only to the proportional type. With a fallback of
    // 0.25 and no such key, a proportional entry gets 0.25, while a default entry gets 1.0 and so
    // turns every pair.
    parameters.partialRotaryFactor = positiveNumber(p, "partial_rotary_factor", section, type == "proportional" ? fallback.partialRotaryFactor : 1.0);
    if (parameters.partialRotaryFactor > 1) refuse(keyName(section, "partial_rotary_factor") + " cannot exceed 1");
    // A missing factor means 1, that is no scaling, whatever the fallback's factor is.
    parameters.factor = positiveNumber(p, "factor", section, 1.0);
    return parameters;
}

// The head size and key/value heads that "per_layer_config" gives a layer, keyed by its index
// ("05" or "5").
std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> perLayerAttention(const nlohmann::json& c, std::int64_t layerCount) {
    // Layers without an entry stay out of the map, so the caller keeps the sizes of their layer
    // type. An empty map therefore means no overrides.
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> entries;
    if (!has(c, "per_layer_config")) return entries;
    const nlohmann::json& map = c["per_layer_config"];
    if (!map.is_object()) refuse(keyName(textSection, "per_layer_config") + " must be an object");
    for (const auto& [key, entry] : map.items()) {
        std::int64_t index = -1;
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), index);
        // The whole key has to be a decimal number within the layer range. "5x" stops before the
        // end, an empty key sets the error, "-1" parses but is negative, and with 48 layers "48"
        // is one too high.
        if (error != std::errc() || end != key.data() + key.size() || index < 0 || index >= layerCount) {
            refuse(keyName(textSection + ".per_layer_config", key) + " does not name a layer");
        }
        const std::string section = textSection + ".per_layer_config." + key;
        if (!entry.is_object()) refuse(keyName(textSection + ".per_layer_config", key) + " must be an object");
        // Keys that parse to the same number, such as "05" and "5", share one slot, so the one
        // visited later replaces the other. An entry is read for both values, with no fallback to
        // the layer type's sizes.
        entries[index] = {positiveInteger(entry, "head_dim", section), positiveInteger(entry, "num_key_value_heads", section)};
    }
    return entries;
}

// Stores nothing; it only stops on settings that would change the model's structure or arithmetic
// in ways the decoded struct does not express. The two counts pass when they are absent or 0, and
// a missing hidden_activation passes as well.
void refuseUnsupported(const nlohmann::json& c) {
    if (nonNegativeInteger(c, "num_kv_shared_layers", textSection, 0) > 0) {
        refuse(keyName(textSection, "num_kv_shared_layers") + " is above 0; layers that share keys and values are not supported");
    }
    if (nonNegativeInteger(c, "hidden_size_per_layer_input", textSection, 0) > 0) {
        refuse(keyName(textSection, "hidden_size_per_layer_input") + " is above 0; per-layer input embeddings are not supported");
    }
    if (flag(c, "use_double_wide_mlp", textSection)) {
        refuse(keyName(textSection, "use_double_wide_mlp") + " is true; double-wide MLPs are not supported");
    }
    if (flag(c, "attention_bias", textSection)) {
        refuse(keyName(textSection, "attention_bias") + " is true; attention biases are not supported");
    }
    if (has(c, "hidden_activation") && text(c, "hidden_activation", textSection) != "gelu_pytorch_tanh") {
        refuse(keyName(textSection, "hidden_activation") + " must be \"gelu_pytorch_tanh\"");
    }
}

// hiddenSize is the text model's width and stands in for mm_embed_dim when that key is absent.
Gemma4UnifiedVisionConfiguration decodeUnifiedVision(const nlohmann::json& c, std::int64_t hiddenSize) {
    const std::string section = "vision_config";
    if (!c.is_object()) refuse(keyName({}, section) + " must be an object");
    Gemma4UnifiedVisionConfiguration v;
    v.patchSize = positiveInteger(c, "patch_size", section);
    v.poolingKernelSize = positiveInteger(c, "pooling_kernel_size", section);
    v.embedDimensions = positiveInteger(c, "mm_embed_dim", section, hiddenSize);
    v.positionTableSize = positiveInteger(c, "mm_posemb_size", section);
    v.rmsNormEps = static_cast<float>(positiveNumber(c, "rms_norm_eps", section, 1e-6));
    return v;
}

// The number of samples per token is taken directly from audio_embed_dim, so one token's embedding
// input is as wide as its run of samples.
Gemma4UnifiedAudioConfiguration decodeUnifiedAudio(const nlohmann::json& c) {
    const std::string section = "audio_config";
    if (!c.is_object()) refuse(keyName({}, section) + " must be an object");
    Gemma4UnifiedAudioConfiguration a;
    a.samplesPerToken = positiveInteger(c, "audio_embed_dim", section);
    a.rmsNormEps = static_cast<float>(positiveNumber(c, "rms_norm_eps", section, 1e-6));
    return a;
}

Gemma4VisionTowerConfiguration decodeVisionTower(const nlohmann::json& c) {
    const std::string section = "vision_config";
    if (!c.is_object()) refuse(keyName({}, section) + " must be an object");
    // Checked before any size is read, so a tower with clipped linears is refused for that reason
    // and not for some other key.
    if (flag(c, "use_clipped_linears", section)) refuse(keyName(section, "use_clipped_linears") + " is true; clipped linears are not supported");
    if (has(c, "hidden_activation") && text(c, "hidden_activation", section) != "gelu_pytorch_tanh") {
        refuse(keyName(section, "hidden_activation") + " must be \"gelu_pytorch_tanh\"");
    }
    Gemma4VisionTowerConfiguration v;
    v.hiddenSize = positiveInteger(c, "hidden_size", section);
    v.intermediateSize = positiveInteger(c, "intermediate_size", section);
    v.layerCount = positiveInteger(c, "num_hidden_layers", section);
    v.attentionHeads = positiveInteger(c, "num_attention_heads", section);
    // Without its own key this equals the attention head count, which passes the divisibility
    // check below trivially.
    v.keyValueHeads = positiveInteger(c, "num_key_value_heads", section, v.attentionHeads);
    v.headDimensions = positiveInteger(c, "head_dim", section);
    v.patchSize = positiveInteger(c, "patch_size", section);
    v.poolingKernelSize = positiveInteger(c, "pooling_kernel_size", section);
    v.positionEmbeddingSize = positiveInteger(c, "position_embedding_size", section);
    v.standardize = flag(c, "standardize", section);
    v.rmsNormEps = static_cast<float>(positiveNumber(c, "rms_norm_eps", section, 1e-6));
    // The nested object wins as soon as it is present: if it lacks rope_theta the result is 100,
    // even when a rope_theta stands directly in vision_config.
    if (has(c, "rope_parameters")) {
        if (!c["rope_parameters"].is_object()) refuse(keyName(section, "rope_parameters") + " must be an object");
        v.ropeTheta = positiveNumber(c["rope_parameters"], "rope_theta", section + ".rope_parameters", 100.0);
    } else {
        v.ropeTheta = positiveNumber(c, "rope_theta", section, 100.0);
    }
    if (v.attentionHeads % v.keyValueHeads != 0) {
        refuse(keyName(section, "num_key_value_heads") + " must divide " + keyName(section, "num_attention_heads"));
    }
    // For example 64 passes, 66 fails the multiple of 4, and 516 is a multiple of 4 but above the
    // limit.
    if (v.headDimensions % 4 != 0 || v.headDimensions > 512) {
        refuse(keyName(section, "head_dim") + " must be a multiple of 4 and at most 512");
    }
    return v;
}

}  // namespace

// Reads the shared sizes first, since the per-layer loop needs the layer count, the attention
// heads and the defaults of both layer types before it can settle and check each layer.
Gemma4TextConfiguration Gemma4TextConfiguration::decode(const nlohmann::json& c) {
    if (!c.is_object()) refuse(keyName({}, textSection) + " must be an object");
    refuseUnsupported(c);
    Gemma4TextConfiguration t;
    t.hiddenSize = positiveInteger(c, "hidden_size", textSection);
    t.intermediateSize = positiveInteger(c, "intermediate_size", textSection);
    t.layerCount = positiveInteger(c, "num_hidden_layers", textSection);
    t.vocabularySize = positiveInteger(c, "vocab_size", textSection);
    // The largest 32-bit signed value, 2147483647, is itself still accepted.
    if (t.vocabularySize > std::int64_t{std::numeric_limits<std::int32_t>::max()}) {
        refuse(keyName(textSection, "vocab_size") + " is too large");
    }
    t.attentionHeads = positiveInteger(c, "num_attention_heads", textSection);
    const std::int64_t slidingKeyValueHeads = positiveInteger(c, "num_key_value_heads", textSection);
    const std::int64_t slidingHeadDimensions = positiveInteger(c, "head_dim", textSection);
    const std::int64_t fullHeadDimensions = positiveInteger(c, "global_head_dim", textSection, 512);
    // Full layers share the sliding layers' key/value head count unless they are given their own.
    const std::int64_t fullKeyValueHeads = positiveInteger(c, "num_global_key_value_heads", textSection, slidingKeyValueHeads);
    const bool keyIsValue = flag(c, "attention_k_eq_v", textSection);
    const auto perLayer = perLayerAttention(c, t.layerCount);
    const std::vector<Gemma4LayerType> types = layerTypes(c, t.layerCount);
    for (std::int64_t i = 0; i < t.layerCount; ++i) {
        Gemma4LayerAttention layer;
        layer.type = types[static_cast<std::size_t>(i)];
        const bool full = layer.type == Gemma4LayerType::full;
        layer.headDimensions = full ? fullHeadDimensions : slidingHeadDimensions;
        layer.keyValueHeads = full ? fullKeyValueHeads : slidingKeyValueHeads;
        // These two names serve the messages only. They follow the source of each value, so a
        // refusal points at the key to correct: a full layer without num_global_key_value_heads is
        // reported under num_key_value_heads.
        std::string headKey = keyName(textSection, full ? "global_head_dim" : "head_dim");
        std::string keyValueKey = keyName(textSection, full && has(c, "num_global_key_value_heads") ? "num_global_key_value_heads" : "num_key_value_heads");
        // The override comes after the type's defaults and before the checks, so overridden sizes
        // are held to the same rules. It replaces both sizes but leaves the layer type alone.
        if (const auto entry = perLayer.find(i); entry != perLayer.end()) {
            layer.headDimensions = entry->second.first;
            layer.keyValueHeads = entry->second.second;
            headKey = keyValueKey = keyName(textSection, "per_layer_config");
        }
        // Sliding layers never take their values from the keys, even when attention_k_eq_v is
        // true.
        layer.valueFromKey = full && keyIsValue;
        // With 8 attention heads, 1, 2, 4 or 8 key/value heads pass, while 3 leaves a remainder of
        // 2 and is refused. The modulo relies on positiveInteger having ruled out zero.
        if (t.attentionHeads % layer.keyValueHeads != 0) {
            refuse(keyValueKey + " gives layer " + std::to_string(i) + " " + std::to_string(layer.keyValueHeads) +
                   " key/value heads, which do not divide " + keyName(textSection, "num_attention_heads"));
        }
        if (layer.headDimensions % 2 != 0 || layer.headDimensions > 512) {
            refuse(headKey + " gives layer " + std::to_string(i) + " a head size of " + std::to_string(layer.headDimensions) +
                   "; head sizes must be even and at most 512");
        }
        t.layers.push_back(layer);
    }
    t.slidingWindow = positiveInteger(c, "sliding_window", textSection);
    // The struct's initial values are passed as the fallback, so they are what a configuration
    // without RoPE settings ends up with.
    t.slidingRoPE = ropeParameters(c, "sliding_attention", t.slidingRoPE);
    t.fullRoPE = ropeParameters(c, "full_attention", t.fullRoPE);
    t.rmsNormEps = static_cast<float>(positiveNumber(c, "rms_norm_eps", textSection, 1e-6));
    // Presence and value are tested separately: an absent key keeps the struct's initial softcap,
    // while a key that is present but does not count for has() clears it, leaving no softcap.
    if (c.contains("final_logit_softcapping")) {
        t.finalLogitSoftcapping.reset();
        if (has(c, "final_logit_softcapping")) {
            t.finalLogitSoftcapping = static_cast<float>(positiveNumber(c, "final_logit_softcapping", textSection));
        }
    }
    if (has(c, "use_bidirectional_attention")) {
        const std::string mode = text(c, "use_bidirectional_attention", textSection);
        if (mode != "vision") {
            refuse(keyName(textSection, "use_bidirectional_attention") + " is \"" + mode + "\"; only \"vision\" or null are supported");
        }
        t.bidirectionalVision = true;
    }
    t.enableMoE = flag(c, "enable_moe_block", textSection);
    // The expert counts are read only when the block is enabled; otherwise they keep their initial
    // values and any such keys are ignored.
    if (t.enableMoE) {
        t.numExperts = positiveInteger(c, "num_experts", textSection);
        t.topKExperts = positiveInteger(c, "top_k_experts", textSection);
        t.moeIntermediateSize = positiveInteger(c, "moe_intermediate_size", textSection);
        if (t.topKExperts > t.numExperts) {
            refuse(keyName(textSection, "top_k_experts") + " cannot exceed " + keyName(textSection, "num_experts"));
        }
    }
    if (!flag(c, "tie_word_embeddings", textSection, true)) {
        refuse(keyName(textSection, "tie_word_embeddings") + " is false; the head of these models is the embedding table");
    }
    return t;
}

Gemma4Configuration Gemma4Configuration::decode(const nlohmann::json& c) {
    if (!c.is_object()) refuse("it is not an object");
    Gemma4Configuration result;
    // Qualified because the class has a member called text, which would hide the helper function
    // here.
    result.modelType = configuration::text(c, "model_type");
    if (result.modelType != "gemma4" && result.modelType != "gemma4_unified") {
        refuse(keyName({}, "model_type") + " is \"" + result.modelType + "\", not \"gemma4\" or \"gemma4_unified\"");
    }
    if (!has(c, "text_config")) refuse(keyName({}, "text_config") + " is missing");
    // The flag is checked at this level and again in the text section, so a false in either place
    // is refused.
    if (!flag(c, "tie_word_embeddings", {}, true)) {
        refuse(keyName({}, "tie_word_embeddings") + " is false; the head of these models is the embedding table");
    }
    if (has(c, "audio_config")) {
        if (!result.isUnified()) refuse(keyName({}, "audio_config") + " is set; the audio tower of these models is not supported");
        result.audioConfiguration = c["audio_config"];
    }
    // The raw JSON is kept next to the decoded struct, and its null state later tells whether
    // there is a vision part to decode.
    if (has(c, "vision_config")) result.visionConfiguration = c["vision_config"];
    result.text = Gemma4TextConfiguration::decode(c["text_config"]);
    if (result.isUnified()) {
        if (!result.visionConfiguration.is_null()) result.unifiedVision = decodeUnifiedVision(result.visionConfiguration, result.text.hiddenSize);
        if (!result.audioConfiguration.is_null()) result.unifiedAudio = decodeUnifiedAudio(result.audioConfiguration);
    } else if (!result.visionConfiguration.is_null()) {
        result.visionTower = decodeVisionTower(result.visionConfiguration);
    }

    Gemma4TokenIDs& ids = result.tokens;
    ids.image = tokenID(c, "image_token_id");
    ids.audio = tokenID(c, "audio_token_id");
    ids.video = tokenID(c, "video_token_id");
    ids.beginOfImage = tokenID(c, "boi_token_id");
    ids.endOfImage = tokenID(c, "eoi_token_id");
    ids.beginOfAudio = tokenID(c, "boa_token_id");
    // When both spellings are present, eoa_token_index wins and eoa_token_id is not read.
    ids.endOfAudio = has(c, "eoa_token_index") ? tokenID(c, "eoa_token_index") : tokenID(c, "eoa_token_id");
    return result;
}

// The root is rounded to bfloat16 and widened again, so the scale carries that format's 8
// significant bits. For a hidden size of 2560 the root is about 50.596 and the result is 50.5.
float gemma4EmbeddingScale(std::int64_t hiddenSize) {
    return mx::bfloat16ToFloat(mx::floatToBfloat16(static_cast<float>(std::sqrt(static_cast<double>(hiddenSize)))));
}

// Returns one period per pair of head dimensions. Pairs beyond the turning part stay infinite, so
// a position divided by such a period gives an angle of 0. With 8 dimensions, theta 10000, a
// partial factor of 0.5 and factor 1, the result is 1, 10, infinity, infinity.
std::vector<float> gemma4RoPEPeriods(std::int64_t headDimensions, const Gemma4RoPEParameters& parameters) {
    const std::int64_t pairs = headDimensions / 2;
    const auto turning = static_cast<std::int64_t>(std::floor(parameters.partialRotaryFactor * static_cast<double>(pairs)));
    std::vector<float> periods(static_cast<std::size_t>(pairs), std::numeric_limits<float>::infinity());
    // The minimum keeps the writes inside the vector if a caller passes a partial factor above 1,
    // which ropeParameters refuses but a struct filled by hand could hold.
    for (std::int64_t i = 0; i < std::min(turning, pairs); ++i) {
        // Divides by the full head size and not by the turning part, so a smaller partial factor
        // drops the later pairs without changing the periods of the earlier ones.
        const double exponent = 2.0 * static_cast<double>(i) / static_cast<double>(headDimensions);
        periods[static_cast<std::size_t>(i)] = static_cast<float>(std::pow(parameters.theta, exponent) * parameters.factor);
    }
    return periods;
}

}  // namespace korvel::models
