/*
 * Reads config.json into the typed configuration and refuses values that the BrightArc code does
 * not handle. The load goes from bounded bytes to JSON, then through the fromJSON overloads, which
 * nest from the whole configuration down to text, vision and quantisation, and ends in validate.
 * Decoding looks only at presence and type; the rules between values are held by validate alone,
 * so a configuration decoded without load has not been checked. Failures leave load as
 * Qwen4ExpConfigurationError, with the file or the offending value in the message.
 */
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"

#include <algorithm>
#include <fstream>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel::brightarc {

Qwen4ExpConfigurationError Qwen4ExpConfigurationError::missingConfig(std::filesystem::path file) {
    Qwen4ExpConfigurationError error(Case::missingConfig);
    error.file_ = std::move(file);
    return error;
}

Qwen4ExpConfigurationError Qwen4ExpConfigurationError::invalidJSON(std::filesystem::path file) {
    Qwen4ExpConfigurationError error(Case::invalidJSON);
    error.file_ = std::move(file);
    return error;
}

// Carries the model_type as found, not the expected one.
Qwen4ExpConfigurationError Qwen4ExpConfigurationError::unsupportedModelType(std::string found) {
    Qwen4ExpConfigurationError error(Case::unsupportedModelType);
    error.text_ = std::move(found);
    return error;
}

// Expected is num_hidden_layers and actual the length of layer_types; swapping them would compile
// but reverse the message.
Qwen4ExpConfigurationError Qwen4ExpConfigurationError::layerTypeCount(std::int64_t expected, std::int64_t actual) {
    Qwen4ExpConfigurationError error(Case::layerTypeCount);
    error.expected_ = expected;
    error.actual_ = actual;
    return error;
}

// The message is shown to the reader after a fixed French prefix, so it is written in French as
// well.
Qwen4ExpConfigurationError Qwen4ExpConfigurationError::invariant(std::string message) {
    Qwen4ExpConfigurationError error(Case::invariant);
    error.text_ = std::move(message);
    return error;
}

Qwen4ExpConfigurationError Qwen4ExpConfigurationError::missingFullAttention() {
    return Qwen4ExpConfigurationError(Case::missingFullAttention);
}

std::string Qwen4ExpConfigurationError::description() const {
    switch (case_) {
    case Case::missingConfig: return "config.json absent : " + file_.string();
    case Case::invalidJSON: return "config.json invalide : " + file_.string();
    case Case::unsupportedModelType: return "model_type Bright-Arc inattendu : " + text_;
    case Case::layerTypeCount:
        return "Nombre de layer_types invalide : attendu " + std::to_string(expected_) + ", obtenu " + std::to_string(actual_);
    case Case::invariant: return "Invariant Bright-Arc invalide : " + text_;
    case Case::missingFullAttention: return "La configuration Bright-Arc ne contient aucune couche full_attention.";
    }
    // Reached only for a value outside the enumeration, which is why it names no file.
    return "config.json invalide";
}

void fromJSON(const JSON& json, Qwen4ExpTextConfiguration& out) {
    const JSONObjectReader reader(json);
    // Fields are read into a local value and moved to out at the end, so a throw halfway leaves
    // the caller's object as it was. The other overloads below do the same.
    Qwen4ExpTextConfiguration value;
    reader.required("hidden_size", value.hiddenSize);
    reader.required("num_hidden_layers", value.numHiddenLayers);
    reader.required("num_attention_heads", value.numAttentionHeads);
    reader.required("num_key_value_heads", value.numKeyValueHeads);
    reader.required("head_dim", value.headDim);
    reader.optional("hidden_act", value.hiddenAct);
    reader.optional("output_gate_type", value.outputGateType);
    // Each entry is decoded to a LayerType. The length is compared with num_hidden_layers only in
    // validate.
    reader.required("layer_types", value.layerTypes);
    reader.required("full_attention_interval", value.fullAttentionInterval);
    reader.required("linear_num_key_heads", value.linearNumKeyHeads);
    reader.required("linear_num_value_heads", value.linearNumValueHeads);
    reader.required("linear_key_head_dim", value.linearKeyHeadDim);
    reader.required("linear_value_head_dim", value.linearValueHeadDim);
    reader.required("linear_conv_kernel_dim", value.linearConvKernelDim);
    reader.required("num_experts", value.numExperts);
    reader.required("num_experts_per_tok", value.numExpertsPerToken);
    reader.required("moe_intermediate_size", value.moeIntermediateSize);
    reader.required("shared_expert_intermediate_size", value.sharedExpertIntermediateSize);
    reader.required("indexer_budget", value.indexerBudget);
    reader.required("indexer_compress_ratio", value.indexerCompressRatio);
    reader.required("indexer_head_dim", value.indexerHeadDim);
    reader.required("indexer_kv_heads", value.indexerKVHeads);
    reader.required("indexer_n_heads", value.indexerNHeads);
    reader.required("hc_count", value.hcCount);
    reader.required("hc_lowrank", value.hcLowrank);
    reader.required("ngram_size", value.ngramSize);
    reader.required("ngram_vocab_size_base", value.ngramVocabSizeBase);
    reader.required("split_ngram_parts", value.splitNgramParts);
    // May stay unset; the layer loader then counts 8 heads per n-gram.
    reader.optional("heads_per_ngram", value.headsPerNgram);
    // May stay unset; the layer loader then takes hidden_size as the embedding width.
    reader.optional("ple_embed_dim", value.pleEmbedDim);
    reader.optional("make_ngram_vocab_size_divisible_by", value.makeNgramVocabSizeDivisibleBy);
    reader.optional("eos_token_id", value.eosTokenID);
    // These IDs count layers from 1, unlike the 0-based layer numbers used elsewhere;
    // Qwen4ExpCheckpointLayerLoader::pleSlot makes the conversion.
    reader.required("ple_layer_ids", value.pleLayerIDs);
    reader.required("ple_conv_kernel_size", value.pleConvKernelSize);
    reader.required("vocab_size", value.vocabSize);
    reader.required("max_position_embeddings", value.maxPositionEmbeddings);
    out = std::move(value);
}

void fromJSON(const JSON& json, Qwen4ExpVisionConfiguration& out) {
    const JSONObjectReader reader(json);
    Qwen4ExpVisionConfiguration value;
    reader.required("hidden_size", value.hiddenSize);
    reader.required("intermediate_size", value.intermediateSize);
    reader.required("depth", value.depth);
    reader.required("num_heads", value.numHeads);
    reader.required("patch_size", value.patchSize);
    reader.required("spatial_merge_size", value.spatialMergeSize);
    reader.required("temporal_patch_size", value.temporalPatchSize);
    reader.required("out_hidden_size", value.outHiddenSize);
    out = value;
}

void fromJSON(const JSON& json, Qwen4ExpQuantizationOverride& out) {
    const JSONObjectReader reader(json);
    Qwen4ExpQuantizationOverride value;
    // An override has to give both group size and bits itself; neither is taken over from the main
    // quantisation it sits in.
    reader.required("group_size", value.groupSize);
    reader.required("bits", value.bits);
    reader.optional("mode", value.mode);
    out = std::move(value);
}

void fromJSON(const JSON& json, Qwen4ExpQuantization& out) {
    const JSONObjectReader reader(json);
    Qwen4ExpQuantization value;
    reader.required("group_size", value.groupSize);
    reader.required("bits", value.bits);
    reader.optional("mode", value.mode);
    // The experts' weights may be packed differently from the rest. Without this entry the layer
    // loader's dequantize uses the main values for them too.
    reader.optional("experts", value.experts);
    out = std::move(value);
}

void fromJSON(const JSON& json, Qwen4ExpConfiguration& out) {
    const JSONObjectReader reader(json);
    Qwen4ExpConfiguration value;
    reader.required("model_type", value.modelType);
    // A configuration without this list decodes with an empty one, as it is not among the things
    // validate looks at.
    value.architectures = reader.valueOr<std::vector<std::string>>("architectures", {});
    reader.optional("image_token_id", value.imageTokenID);
    reader.optional("video_token_id", value.videoTokenID);
    reader.optional("vision_start_token_id", value.visionStartTokenID);
    reader.optional("vision_end_token_id", value.visionEndTokenID);
    reader.required("text_config", value.textConfiguration);
    // A text-only configuration has no such section and gets a default vision configuration, so
    // its presence cannot be told from the decoded value.
    value.visionConfiguration = reader.valueOr<Qwen4ExpVisionConfiguration>("vision_config", {});
    // "quantization" wins; "quantization_config" is read only when it is absent or null, so a
    // broken "quantization" fails even beside a valid "quantization_config".
    value.quantization = reader.optional<Qwen4ExpQuantization>("quantization");
    if (!value.quantization) value.quantization = reader.optional<Qwen4ExpQuantization>("quantization_config");
    out = std::move(value);
}

namespace {

// The file's bytes, at most `maximumFileBytes`; nothing when it cannot be read or is larger.
std::optional<std::string> boundedContents(const std::filesystem::path& file) {
    // The reason for a failed read is dropped here, so load reports an unreadable or oversized
    // file in the same way as broken JSON.
    try {
        return readBoundedRegularFile(file, Qwen4ExpConfiguration::maximumFileBytes);
    } catch (const RegularFileError&) {
        return std::nullopt;
    }
}

}  // namespace

Qwen4ExpConfiguration Qwen4ExpConfiguration::load(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / "config.json";
    std::error_code statusError;
    // The error_code overload does not throw. Only a file that is truly absent, a dangling
    // symbolic link included, counts as missing; one whose status cannot be read for lack of
    // permission goes on to the read and fails there as invalid.
    if (std::filesystem::status(file, statusError).type() == std::filesystem::file_type::not_found) {
        throw Qwen4ExpConfigurationError::missingConfig(file);
    }
    const std::optional<std::string> bytes = boundedContents(file);
    if (!bytes) throw Qwen4ExpConfigurationError::invalidJSON(file);
    Qwen4ExpConfiguration configuration;
    try {
        configuration = decodeJSON<Qwen4ExpConfiguration>(readJSON(*bytes));
    } catch (const Qwen4ExpConfigurationError&) {
        throw;
    } catch (const Error&) {
        throw Qwen4ExpConfigurationError::invalidJSON(file);
    } catch (const std::exception&) {
        // nlohmann's own exceptions (a value that does not convert) mean the same.
        throw Qwen4ExpConfigurationError::invalidJSON(file);
    }
    // Runs after the handlers, so a broken rule reaches the caller as its own case and not as
    // invalid JSON.
    configuration.validate();
    return configuration;
}

// Checks run in order and the first failure is the one reported. The model type comes first, so a
// configuration of another model is named as such before its sizes are judged.
void Qwen4ExpConfiguration::validate() const {
    using LayerType = Qwen4ExpTextConfiguration::LayerType;
    const Qwen4ExpTextConfiguration& text = textConfiguration;
    if (modelType != "qwen4_exp") throw Qwen4ExpConfigurationError::unsupportedModelType(modelType);
    const auto layerCount = static_cast<std::int64_t>(text.layerTypes.size());
    // With num_hidden_layers 48 and 47 entries in layer_types, this reports 48 expected and 47
    // found. Code that indexes layerTypes by layer number relies on the two being equal.
    if (layerCount != text.numHiddenLayers) {
        throw Qwen4ExpConfigurationError::layerTypeCount(text.numHiddenLayers, layerCount);
    }
    // This also rejects an empty configuration: zero layers with an empty list pass the count
    // above, but the search then finds nothing.
    if (std::find(text.layerTypes.begin(), text.layerTypes.end(), LayerType::fullAttention) == text.layerTypes.end()) {
        throw Qwen4ExpConfigurationError::missingFullAttention();
    }
    if (text.hcCount != 4) throw Qwen4ExpConfigurationError::invariant("hc_count doit valoir 4");
    // The layer loader hands this number to the n-gram storage as the count of parts.
    if (text.splitNgramParts != 128) throw Qwen4ExpConfigurationError::invariant("split_ngram_parts doit valoir 128");
    // The layer loader derives its n-gram heads from ngramSize - 1, which this fixes at 2.
    if (text.ngramSize != 3) throw Qwen4ExpConfigurationError::invariant("ngram_size doit valoir 3");
    // Zero is refused along with negative values, and both fields share one message that does not
    // say which of them failed.
    if (text.indexerBudget <= 0 || text.indexerCompressRatio <= 0) {
        throw Qwen4ExpConfigurationError::invariant("les paramètres QSA indexer doivent être positifs");
    }
}

}  // namespace korvel::brightarc
