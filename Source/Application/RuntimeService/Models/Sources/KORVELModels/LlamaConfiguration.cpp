/*
 * Turns the parsed config.json object into a LlamaConfiguration, stopping with a refusal at the
 * first value it cannot accept. Sizes are read first, because later defaults and checks are
 * computed from earlier ones; rope scaling, optional settings and the unsupported features follow.
 * The rope section has its own decoder, which gives back the unscaled defaults when nothing is to
 * be stretched. The result is a plain value that shares no state with the JSON.
 */
#include "KORVELModels/LlamaConfiguration.h"

#include <string>

#include "KORVELModels/ConfigurationValues.h"

namespace korvel::models {

namespace {

using namespace configuration;

// Only "linear" and "llama3" change the returned struct; an absent or null section, a section
// without a type, and "default" all leave it at Type::none with factor 1.
LlamaRoPEScaling decodeRoPEScaling(const nlohmann::json& configuration) {
    LlamaRoPEScaling scaling;
    const auto found = configuration.find("rope_scaling");
    if (found == configuration.end() || found->is_null()) return scaling;
    if (!found->is_object()) refuse("\"rope_scaling\" must be an object or null");
    // A "rope_type" key wins by being present, even when null: "type" is then not consulted and
    // the section means no scaling.
    const nlohmann::json& section = *found;
    // "type" is the older spelling of "rope_type".
    const auto typeKey = section.contains("rope_type") ? section.find("rope_type") : section.find("type");
    if (typeKey == section.end() || typeKey->is_null()) return scaling;
    if (!typeKey->is_string()) refuse("\"rope_scaling\" has a type that is not a string");
    const std::string type = typeKey->get<std::string>();
    if (type == "default") return scaling;
    if (type == "linear") {
        scaling.type = LlamaRoPEScaling::Type::linear;
        scaling.factor = positiveNumber(section, "factor", "rope_scaling");
        return scaling;
    }
    if (type != "llama3") refuse("\"rope_scaling\" has the type \"" + type + "\", which Llama models do not support");
    scaling.type = LlamaRoPEScaling::Type::llama3;
    // The factor has no fallback here, while the three values after it do.
    scaling.factor = positiveNumber(section, "factor", "rope_scaling");
    scaling.lowFrequencyFactor = positiveNumber(section, "low_freq_factor", "rope_scaling", 1.0);
    scaling.highFrequencyFactor = positiveNumber(section, "high_freq_factor", "rope_scaling", 4.0);
    scaling.originalMaxPositionEmbeddings = positiveInteger(section, "original_max_position_embeddings", "rope_scaling", 8192);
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
    c.vocabularySize = positiveInteger(configuration, "vocab_size");
    c.hiddenSize = positiveInteger(configuration, "hidden_size");
    c.layerCount = positiveInteger(configuration, "num_hidden_layers");
    c.attentionHeads = positiveInteger(configuration, "num_attention_heads");
    // Without the key, each query head gets its own key/value head.
    c.keyValueHeads = positiveInteger(configuration, "num_key_value_heads", {}, c.attentionHeads);
    // Each key/value head serves a whole number of query heads: 32 over 8 gives groups of 4, while
    // 32 over 5 is refused.
    if (c.attentionHeads % c.keyValueHeads != 0) {
        refuse("\"num_attention_heads\" must be a multiple of \"num_key_value_heads\"");
    }
    if (!configuration.contains("head_dim") && c.hiddenSize % c.attentionHeads != 0) {
        refuse("\"hidden_size\" must divide by \"num_attention_heads\" when \"head_dim\" is not given");
    }
    // The fallback is computed even when "head_dim" is given, which relies on the head count
    // already being known to be positive. A hidden size of 4096 over 32 heads gives 128.
    c.headDimensions = positiveInteger(configuration, "head_dim", {}, c.hiddenSize / c.attentionHeads);
    // The rotation turns feature i together with feature i + D/2, so an odd width would leave one
    // feature without a partner.
    if (c.headDimensions % 2 != 0) refuse("\"head_dim\" must be even for the rotary embedding");
    c.intermediateSize = positiveInteger(configuration, "intermediate_size");
    c.rmsNormEps = static_cast<float>(positiveNumber(configuration, "rms_norm_eps"));
    c.ropeTheta = static_cast<float>(positiveNumber(configuration, "rope_theta", {}, 10000.0));
    c.ropeScaling = decodeRoPEScaling(configuration);
    // Absent and null both leave the optional empty, so no limit is made up.
    if (configuration.contains("max_position_embeddings") && !configuration["max_position_embeddings"].is_null()) {
        c.maxPositionEmbeddings = positiveInteger(configuration, "max_position_embeddings");
    }
    const auto tied = configuration.find("tie_word_embeddings");
    // Absent or null keeps the struct's default, tied.
    if (tied != configuration.end() && !tied->is_null()) {
        if (!tied->is_boolean()) refuse("\"tie_word_embeddings\" must be true or false");
        c.tieWordEmbeddings = tied->get<bool>();
    }

    for (const char* key : {"attention_bias", "mlp_bias", "rope_traditional"}) {
        if (flag(configuration, key)) refuse(keyName({}, key) + " is true, which Llama models here do not support");
    }
    if (const auto activation = configuration.find("hidden_act"); activation != configuration.end() && !activation->is_null()) {
        // A missing activation is taken as SiLU. The message uses dump() because the value may be
        // of a type other than string.
        if (!activation->is_string() || activation->get<std::string>() != "silu") {
            refuse("\"hidden_act\" must be \"silu\", not " + activation->dump());
        }
    }
    if (const auto types = configuration.find("layer_types"); types != configuration.end() && !types->is_null()) {
        if (!types->is_array()) refuse("\"layer_types\" must be a list");
        for (const auto& type : *types) {
            // Only this one entry is refused; other entries pass, and one that is not a string
            // simply compares unequal.
            if (type == "sliding_attention") refuse("\"layer_types\" holds \"sliding_attention\", which Llama models here do not support");
        }
    }
    return c;
}

}  // namespace korvel::models
