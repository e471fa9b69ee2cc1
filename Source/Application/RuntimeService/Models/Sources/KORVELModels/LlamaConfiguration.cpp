#include "KORVELModels/LlamaConfiguration.h"

#include <string>

#include "KORVELModels/ModelLoadingError.h"

namespace korvel::models {

namespace {

[[noreturn]] void refuse(const std::string& detail) {
    throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json", detail);
}

std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// A positive integer at `key`; `fallback` when the key is absent or null.
std::int64_t size(const nlohmann::json& object, const std::string& key, std::optional<std::int64_t> fallback = std::nullopt) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        if (fallback) return *fallback;
        refuse(quoted(key) + " is missing");
    }
    if (!found->is_number_integer() || found->get<std::int64_t>() < 1) refuse(quoted(key) + " must be a positive integer");
    return found->get<std::int64_t>();
}

// A positive finite number at `key`; `fallback` when absent or null.
double positive(const nlohmann::json& object, const std::string& key, std::optional<double> fallback = std::nullopt) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        if (fallback) return *fallback;
        refuse(quoted(key) + " is missing");
    }
    if (!found->is_number() || !(found->get<double>() > 0)) refuse(quoted(key) + " must be a positive number");
    return found->get<double>();
}

bool flag(const nlohmann::json& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return false;
    if (!found->is_boolean()) refuse(quoted(key) + " must be true or false");
    return found->get<bool>();
}

LlamaRoPEScaling decodeRoPEScaling(const nlohmann::json& configuration) {
    LlamaRoPEScaling scaling;
    const auto found = configuration.find("rope_scaling");
    if (found == configuration.end() || found->is_null()) return scaling;
    if (!found->is_object()) refuse("\"rope_scaling\" must be an object or null");
    const nlohmann::json& section = *found;
    // "type" is the older spelling of "rope_type".
    const auto typeKey = section.contains("rope_type") ? section.find("rope_type") : section.find("type");
    if (typeKey == section.end() || typeKey->is_null()) return scaling;
    if (!typeKey->is_string()) refuse("\"rope_scaling\" has a type that is not a string");
    const std::string type = typeKey->get<std::string>();
    if (type == "default") return scaling;
    if (type == "linear") {
        scaling.type = LlamaRoPEScaling::Type::linear;
        scaling.factor = positive(section, "factor");
        return scaling;
    }
    if (type != "llama3") refuse("\"rope_scaling\" has the type \"" + type + "\", which Llama models do not support");
    scaling.type = LlamaRoPEScaling::Type::llama3;
    scaling.factor = positive(section, "factor");
    scaling.lowFrequencyFactor = positive(section, "low_freq_factor", 1.0);
    scaling.highFrequencyFactor = positive(section, "high_freq_factor", 4.0);
    scaling.originalMaxPositionEmbeddings = size(section, "original_max_position_embeddings", 8192);
    // The blend between the two wavelength bounds divides by their difference.
    if (scaling.highFrequencyFactor <= scaling.lowFrequencyFactor) {
        refuse("\"rope_scaling\" needs a \"high_freq_factor\" above its \"low_freq_factor\"");
    }
    return scaling;
}

}  // namespace

LlamaConfiguration LlamaConfiguration::decode(const nlohmann::json& configuration) {
    if (!configuration.is_object()) refuse("it is not an object");
    LlamaConfiguration c;
    c.vocabularySize = size(configuration, "vocab_size");
    c.hiddenSize = size(configuration, "hidden_size");
    c.layerCount = size(configuration, "num_hidden_layers");
    c.attentionHeads = size(configuration, "num_attention_heads");
    c.keyValueHeads = size(configuration, "num_key_value_heads", c.attentionHeads);
    if (c.attentionHeads % c.keyValueHeads != 0) {
        refuse("\"num_attention_heads\" must be a multiple of \"num_key_value_heads\"");
    }
    if (!configuration.contains("head_dim") && c.hiddenSize % c.attentionHeads != 0) {
        refuse("\"hidden_size\" must divide by \"num_attention_heads\" when \"head_dim\" is not given");
    }
    c.headDimensions = size(configuration, "head_dim", c.hiddenSize / c.attentionHeads);
    if (c.headDimensions % 2 != 0) refuse("\"head_dim\" must be even for the rotary embedding");
    c.intermediateSize = size(configuration, "intermediate_size");
    c.rmsNormEps = static_cast<float>(positive(configuration, "rms_norm_eps"));
    c.ropeTheta = static_cast<float>(positive(configuration, "rope_theta", 10000.0));
    c.ropeScaling = decodeRoPEScaling(configuration);
    if (configuration.contains("max_position_embeddings") && !configuration["max_position_embeddings"].is_null()) {
        c.maxPositionEmbeddings = size(configuration, "max_position_embeddings");
    }
    const auto tied = configuration.find("tie_word_embeddings");
    if (tied != configuration.end() && !tied->is_null()) {
        if (!tied->is_boolean()) refuse("\"tie_word_embeddings\" must be true or false");
        c.tieWordEmbeddings = tied->get<bool>();
    }

    for (const char* key : {"attention_bias", "mlp_bias", "rope_traditional"}) {
        if (flag(configuration, key)) refuse(quoted(key) + " is true, which Llama models here do not support");
    }
    if (const auto activation = configuration.find("hidden_act"); activation != configuration.end() && !activation->is_null()) {
        if (!activation->is_string() || activation->get<std::string>() != "silu") {
            refuse("\"hidden_act\" must be \"silu\", not " + activation->dump());
        }
    }
    if (const auto types = configuration.find("layer_types"); types != configuration.end() && !types->is_null()) {
        if (!types->is_array()) refuse("\"layer_types\" must be a list");
        for (const auto& type : *types) {
            if (type == "sliding_attention") refuse("\"layer_types\" holds \"sliding_attention\", which Llama models here do not support");
        }
    }
    return c;
}

}  // namespace korvel::models
