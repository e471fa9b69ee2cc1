/*
 * Decodes a parsed config.json into the sizes and switches of a hybrid network, refusing what the
 * network cannot compute. The layer pattern is settled first, because the kinds of layer it holds
 * decide which further keys are read. Each group of sizes is then filled by its own helper, which
 * also checks that the sizes fit together. Sizes of a kind the pattern lacks keep their defaults,
 * so a reader must not use them without such a layer.
 */
#include "KORVELModels/NemotronHConfiguration.h"

#include <cmath>
#include <limits>

#include "KORVELModels/ConfigurationValues.h"

namespace korvel::models {

namespace {

using JSON = nlohmann::json;
using configuration::has;

// Never returns, which lets callers use a value directly after the check that refuses it, as
// layerPattern does with *block.
[[noreturn]] void refuse(const std::string& key, const std::string& problem) { configuration::refuse(configuration::keyName({}, key) + " " + problem); }

std::int64_t positiveInteger(const JSON& object, const std::string& key, std::optional<std::int64_t> fallback = std::nullopt) {
    return configuration::positiveInteger(object, key, {}, fallback);
}

bool flag(const JSON& object, const std::string& key, bool fallback) { return configuration::flag(object, key, {}, fallback); }

void refuseTrue(const JSON& object, const std::string& key, const std::string& why) {
    if (flag(object, key, false)) refuse(key, "is true, but " + why);
}

// A missing key is accepted as the expected value; a present one must be a string that matches
// exactly, case included.
void requireText(const JSON& object, const std::string& key, const std::string& expected) {
    if (!has(object, key)) return;
    const JSON& value = object.at(key);
    if (!value.is_string() || value.get<std::string>() != expected) refuse(key, "is not \"" + expected + "\", the only one computed here");
}

// These characters are the enumerator values themselves, so pattern() writes back the text that
// was read here. Keep the two in step when adding a kind.
std::optional<NemotronHBlock> blockOfCharacter(char character) {
    switch (character) {
    case 'M': return NemotronHBlock::mamba;
    case '*': return NemotronHBlock::attention;
    case 'E': return NemotronHBlock::moe;
    case '-': return NemotronHBlock::mlp;
    default: return std::nullopt;
    }
}

// The list form has two words each for the Mamba and attention kinds; both lead to the same block,
// so the spelling is not kept.
std::optional<NemotronHBlock> blockOfWord(const std::string& word) {
    if (word == "mamba" || word == "linear_attention") return NemotronHBlock::mamba;
    if (word == "attention" || word == "full_attention") return NemotronHBlock::attention;
    if (word == "moe") return NemotronHBlock::moe;
    if (word == "mlp") return NemotronHBlock::mlp;
    return std::nullopt;
}

// Reads both spellings of the pattern where present and returns one block per layer, in network
// order. Given together they must agree: "M*" fits ["mamba", "full_attention"], while "M*" beside
// ["mamba"] is refused.
std::vector<NemotronHBlock> layerPattern(const JSON& object) {
    std::optional<std::vector<NemotronHBlock>> fromText;
    std::optional<std::vector<NemotronHBlock>> fromList;
    if (has(object, "hybrid_override_pattern")) {
        const JSON& value = object.at("hybrid_override_pattern");
        if (!value.is_string()) refuse("hybrid_override_pattern", "is not a text");
        // The optional is engaged before any character is read, so an empty text still counts as
        // given and disagrees with a non-empty list instead of giving way to it.
        fromText.emplace();
        for (const char character : value.get<std::string>()) {
            const auto block = blockOfCharacter(character);
            if (!block) refuse("hybrid_override_pattern", std::string("holds the unknown layer kind '") + character + "'");
            fromText->push_back(*block);
        }
    }
    if (has(object, "layers_block_type")) {
        const JSON& value = object.at("layers_block_type");
        if (!value.is_array()) refuse("layers_block_type", "is not a list");
        fromList.emplace();
        for (const JSON& entry : value) {
            const auto block = entry.is_string() ? blockOfWord(entry.get<std::string>()) : std::nullopt;
            if (!block) refuse("layers_block_type", "holds an unknown layer kind");
            fromList->push_back(*block);
        }
    }
    if (fromText && fromList && *fromText != *fromList) refuse("layers_block_type", "does not agree with \"hybrid_override_pattern\"");
    std::vector<NemotronHBlock> layers = fromText ? *fromText : fromList ? *fromList : std::vector<NemotronHBlock>{};
    if (layers.empty()) refuse("hybrid_override_pattern", "is missing or empty, and no \"layers_block_type\" names the layers");
    // Bounds the layer count at decoding, and names the key the layers were taken from; the text
    // form is named when both are present.
    if (static_cast<std::int64_t>(layers.size()) > configuration::maximumLayerCount) {
        refuse(fromText ? "hybrid_override_pattern" : "layers_block_type",
               "names " + std::to_string(layers.size()) + " layers, above the supported maximum of " +
                   std::to_string(configuration::maximumLayerCount));
    }
    return layers;
}

// "time_step_limit": [low, high]; a null (a non-finite number a Python writer left as null) or
// missing bound is open.
void timeStepLimit(const JSON& object, NemotronHConfiguration& c) {
    // The struct's own default for the upper bound is 0, which would clip every step to nothing,
    // so the open range is set before the early return below.
    c.timeStepMinimum = 0;
    c.timeStepMaximum = std::numeric_limits<float>::infinity();
    if (!has(object, "time_step_limit")) return;
    const JSON& value = object.at("time_step_limit");
    if (!value.is_array() || value.size() != 2) refuse("time_step_limit", "is not a pair of bounds");
    for (const JSON& bound : value) {
        if (!bound.is_null() && !bound.is_number()) refuse("time_step_limit", "holds a bound that is not a number");
    }
    // A negative lower bound is raised to 0, so [-1, null] becomes 0 to infinity and [0.001, 0.1]
    // is kept as given.
    if (value[0].is_number()) c.timeStepMinimum = std::max(0.0f, static_cast<float>(value[0].get<double>()));
    if (value[1].is_number() && std::isfinite(value[1].get<double>())) c.timeStepMaximum = static_cast<float>(value[1].get<double>());
    // Compared after the defaults are merged in, so [null, -1] is refused as well: its open lower
    // bound is 0, which lies above -1.
    if (!(c.timeStepMinimum <= c.timeStepMaximum)) refuse("time_step_limit", "has a lower bound above its upper bound");
}

// Called only for patterns with a Mamba layer; the five sizes have no fallback there, while the
// convolution bias defaults to on.
void mambaSizes(const JSON& object, NemotronHConfiguration& c) {
    c.mambaHeads = positiveInteger(object, "mamba_num_heads");
    c.mambaHeadDimensions = positiveInteger(object, "mamba_head_dim");
    c.stateSize = positiveInteger(object, "ssm_state_size");
    c.groups = positiveInteger(object, "n_groups");
    c.convolutionKernel = positiveInteger(object, "conv_kernel");
    c.convolutionBias = flag(object, "use_conv_bias", true);
    // Heads are shared evenly among the groups: 128 heads in 8 groups give 16 each, while 128
    // heads in 3 groups would leave two over.
    if (c.mambaHeads % c.groups != 0) refuse("n_groups", "does not divide \"mamba_num_heads\"");
    if (c.convolutionKernel > 64) refuse("conv_kernel", "is wider than 64 taps");
    requireText(object, "mamba_hidden_act", "silu");
    timeStepLimit(object, c);
}

void attentionSizes(const JSON& object, NemotronHConfiguration& c) {
    c.attentionHeads = positiveInteger(object, "num_attention_heads");
    // Without its own key, each query head gets its own key-value head. With 32 query heads and 8
    // key-value heads, each of the latter serves 4 queries.
    c.keyValueHeads = positiveInteger(object, "num_key_value_heads", c.attentionHeads);
    if (c.attentionHeads % c.keyValueHeads != 0) refuse("num_key_value_heads", "does not divide \"num_attention_heads\"");
    // The head width falls back to the hidden size split over the heads only when that is exact:
    // 4096 over 32 gives 128, while 4096 over 36 leaves no fallback and "head_dim" must be given.
    // A given width wins and need not multiply back to the hidden size.
    std::optional<std::int64_t> derived;
    if (c.hiddenSize % c.attentionHeads == 0) derived = c.hiddenSize / c.attentionHeads;
    c.headDimensions = positiveInteger(object, "head_dim", derived);
    if (c.headDimensions > 512) refuse("head_dim", "is wider than 512");
}

void expertSizes(const JSON& object, NemotronHConfiguration& c) {
    c.routedExperts = positiveInteger(object, "n_routed_experts");
    c.expertsPerToken = positiveInteger(object, "num_experts_per_tok");
    // A token cannot be sent to more distinct experts than exist.
    if (c.expertsPerToken > c.routedExperts) refuse("num_experts_per_tok", "is more than \"n_routed_experts\"");
    c.expertIntermediateSize = positiveInteger(object, "moe_intermediate_size");
    c.routedScalingFactor = static_cast<float>(configuration::positiveNumber(object, "routed_scaling_factor", {}, 1.0));
    c.normalizeTopKProbabilities = flag(object, "norm_topk_prob", true);
    if (has(object, "n_shared_experts")) {
        const JSON& shared = object.at("n_shared_experts");
        if (!shared.is_number_integer() || shared.get<std::int64_t>() < 0 || shared.get<std::int64_t>() > 1) {
            refuse("n_shared_experts", "is neither null, 0 nor 1");
        }
        // The shared width is required only when the count is 1. With 0 the optional stays empty,
        // and NemotronHMoE then builds no shared expert.
        if (shared.get<std::int64_t>() == 1) c.sharedExpertIntermediateSize = positiveInteger(object, "moe_shared_expert_intermediate_size");
    }
}

// Variants of the published family that the network here does not compute.
void refuseVariants(const JSON& object) {
    if (has(object, "moe_latent_size")) refuse("moe_latent_size", "is set, but latent experts are not computed here");
    // "n_group" concerns expert routing and is distinct from "n_groups", the Mamba group count
    // read in mambaSizes. A value of 1 means no grouping and passes.
    if (has(object, "n_group")) {
        const JSON& groups = object.at("n_group");
        if (!groups.is_number_integer() || groups.get<std::int64_t>() < 1) refuse("n_group", "is not a positive integer");
        if (groups.get<std::int64_t>() > 1) refuse("n_group", "is above 1, but group-limited routing is not computed here");
    }
    refuseTrue(object, "mamba_proj_bias", "projection biases are not computed here");
    refuseTrue(object, "use_bias", "projection biases are not computed here");
    refuseTrue(object, "attention_bias", "attention biases are not computed here");
    refuseTrue(object, "mlp_bias", "feed-forward biases are not computed here");
    requireText(object, "mlp_hidden_act", "relu2");
}

}  // namespace

std::int64_t NemotronHConfiguration::count(NemotronHBlock block) const {
    std::int64_t n = 0;
    for (const NemotronHBlock layer : layers) n += layer == block ? 1 : 0;
    return n;
}

std::string NemotronHConfiguration::pattern() const {
    std::string text;
    // The cast works because each enumerator's value is its pattern character.
    for (const NemotronHBlock layer : layers) text.push_back(static_cast<char>(layer));
    return text;
}

// The order matters: hiddenSize must be set before attentionSizes derives a head width from it,
// and layers before count() is asked.
NemotronHConfiguration NemotronHConfiguration::decode(const nlohmann::json& object) {
    if (!object.is_object()) configuration::refuse("it is not a JSON object");
    NemotronHConfiguration c;
    c.vocabularySize = positiveInteger(object, "vocab_size");
    c.hiddenSize = positiveInteger(object, "hidden_size");
    c.layers = layerPattern(object);
    c.layerNormEpsilon = static_cast<float>(configuration::positiveNumber(object, "layer_norm_epsilon", {}, 1e-5));
    c.tieWordEmbeddings = flag(object, "tie_word_embeddings", false);
    // Runs whatever the pattern holds, so a refused variant is reported even when no layer of its
    // kind is present.
    refuseVariants(object);

    if (c.count(NemotronHBlock::mamba) > 0) mambaSizes(object, c);
    if (c.count(NemotronHBlock::attention) > 0) attentionSizes(object, c);
    if (c.count(NemotronHBlock::moe) > 0) expertSizes(object, c);
    if (c.count(NemotronHBlock::mlp) > 0) c.intermediateSize = positiveInteger(object, "intermediate_size");
    return c;
}

}  // namespace korvel::models
