/*
 * Builds small random checkpoints in memory and writes them to a folder as a model directory. A
 * text configuration comes first; makeBrightArcCheckpoint decodes it, instantiates each decoder
 * layer and the global model to learn their parameters, and files random values under checkpoint
 * names in two shards. The checkpoint keeps tensors by file beside an index from name to file, and
 * its editing methods change both, so a test can alter it before writeBrightArcCheckpoint puts it
 * on disk. The runtime variants enlarge the vocabulary and derive a matching pin from the same
 * configuration.
 */
#include "KORVELBrightArcFixtures/BrightArcCheckpoint.h"

#include <random>
#include <stdexcept>

#include "KORVELArray/Ops.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELBrightArcFixtures/BrightArcWeights.h"
#include "KORVELBrightArcNative/Qwen4ExpDecoderLayer.h"
#include "KORVELBrightArcNative/Qwen4ExpGlobalTextModel.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELModelFixtures/ModelFixtures.h"

namespace korvel::brightarc::fixtures {

namespace {

constexpr const char* firstShard = "model-00001-of-00002.safetensors";
constexpr const char* secondShard = "model-00002-of-00002.safetensors";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first: for a text shorter than the suffix the subtraction would wrap
    // around, and compare would throw.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Floats in the checkpoint's dtype; packed words and integers as they are; n-gram scales and
// biases bfloat16 whatever the rest uses.
mx::Array stored(const std::string& key, const mx::Array& value, mx::Dtype dtype) {
    // Quantised weights are bit patterns packed into uint32 words. A conversion to a float type
    // would change them as numbers and destroy the packing.
    if (value.dtype() == mx::Dtype::uint32 || value.dtype() == mx::Dtype::int64 || value.dtype() == mx::Dtype::int32) return value;
    if (contains(key, ".ngram_embedding.shards.") && (endsWith(key, ".scales") || endsWith(key, ".biases"))) {
        return mx::astype(value, mx::Dtype::bfloat16);
    }
    return mx::astype(value, dtype);
}

}  // namespace

// The entries depend on each other: "layer_types" needs one item per hidden layer, here four, with
// the full layer in the place the interval of 4 gives it. "ple_layer_ids" counts layers from 1, so
// [2] means the layer with index 1.
nlohmann::json tinyTextConfigurationJSON() {
    return {
        {"model_type", "qwen4_exp_text"},
        {"hidden_size", 64},
        {"num_hidden_layers", 4},
        {"num_attention_heads", 4},
        {"num_key_value_heads", 2},
        {"head_dim", 96},
        {"hidden_act", "silu"},
        {"layer_types", {"linear_attention", "linear_attention", "linear_attention", "full_attention"}},
        {"full_attention_interval", 4},
        {"linear_num_key_heads", 2},
        {"linear_num_value_heads", 4},
        {"linear_key_head_dim", 32},
        {"linear_value_head_dim", 32},
        {"linear_conv_kernel_dim", 4},
        {"num_experts", 8},
        {"num_experts_per_tok", 2},
        {"moe_intermediate_size", 32},
        {"shared_expert_intermediate_size", 64},
        {"indexer_budget", 8},
        {"indexer_compress_ratio", 4},
        {"indexer_head_dim", 64},
        {"indexer_kv_heads", 1},
        {"indexer_n_heads", 4},
        {"hc_count", 4},
        {"hc_lowrank", 32},
        {"ngram_size", 3},
        {"ngram_vocab_size_base", 61},
        {"split_ngram_parts", 128},
        {"ple_embed_dim", 512},
        {"eos_token_id", 7},
        {"ple_layer_ids", {2}},
        {"ple_conv_kernel_size", 4},
        {"vocab_size", 512},
        {"max_position_embeddings", 4096},
    };
}

nlohmann::json checkpointConfigurationJSON(const nlohmann::json& textConfiguration, const Qwen4ExpVisionConfiguration& vision) {
    nlohmann::json quantization = {{"group_size", 32}, {"bits", 4}, {"mode", "affine"}};
    const nlohmann::json eightBit = {{"group_size", 64}, {"bits", 8}, {"mode", "affine"}};
    const std::int64_t layers = textConfiguration.at("num_hidden_layers").get<std::int64_t>();
    // Adds the exceptions to the same object that holds the main settings, keyed by full module
    // path, such as "language_model.model.layers.0.mlp.gate". Four layers give eight such entries.
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const std::string prefix = "language_model.model.layers." + std::to_string(layer) + ".mlp.";
        quantization[prefix + "gate"] = eightBit;
        quantization[prefix + "shared_expert_gate"] = eightBit;
    }
    return {
        {"model_type", "qwen4_exp"},
        {"architectures", {"Qwen4ExpForConditionalGeneration"}},
        {"image_token_id", 248056},
        {"video_token_id", 248057},
        {"vision_start_token_id", 248053},
        {"vision_end_token_id", 248054},
        {"text_config", textConfiguration},
        {"vision_config", visionConfigurationJSON(vision)},
        {"quantization", quantization},
    };
}

nlohmann::json runtimeTextConfigurationJSON(std::int64_t maxPositionEmbeddings) {
    nlohmann::json text = tinyTextConfigurationJSON();
    // The image, video and vision token ids in checkpointConfigurationJSON go up to 248057. They
    // lie far outside the small vocabulary of 512 but inside this one.
    text["vocab_size"] = 248320;
    text["max_position_embeddings"] = maxPositionEmbeddings;
    return text;
}

Qwen4ExpVisionConfiguration runtimeVision() {
    Qwen4ExpVisionConfiguration vision = tinyVision();
    // Has to equal the "patch_size" that writeBrightArcCheckpoint puts into both preprocessor
    // files.
    vision.patchSize = 16;
    return vision;
}

// Reads the values back from the JSON the checkpoint is made with, so a changed configuration
// gives a changed pin. pinFor supplies the vision side and the remaining fields; the text fields
// are then overwritten.
BrightArcPinnedModel runtimePinFor(const nlohmann::json& configuration) {
    const auto decoded = decodeJSON<Qwen4ExpConfiguration>(configuration);
    const Qwen4ExpTextConfiguration& text = decoded.textConfiguration;
    BrightArcPinnedModel pin = pinFor(decoded.visionConfiguration);
    pin.hiddenLayerCount = text.numHiddenLayers;
    pin.hiddenSize = text.hiddenSize;
    pin.expertCount = text.numExperts;
    pin.expertsPerToken = text.numExpertsPerToken;
    pin.perLayerEmbeddingLayerIDs = text.pleLayerIDs;
    pin.vocabularySize = text.vocabSize;
    return pin;
}

mx::ParameterMap BrightArcCheckpoint::tensors() const {
    mx::ParameterMap all;
    for (const auto& [file, tensors] : files) all.insert(tensors.begin(), tensors.end());
    return all;
}

// Throws std::out_of_range for a name the index does not have. The target file may be new, since
// add creates it.
void BrightArcCheckpoint::move(const std::string& key, const std::string& file) {
    const std::string from = weightMap.at(key);
    // Copied before the erase, which destroys the map's own element.
    const mx::Array value = files.at(from).at(key);
    files.at(from).erase(key);
    add(key, file, value);
}

// Replaces a tensor of the same name in that file. Tensors in other files are left as they are, so
// use move for a name that is already stored elsewhere.
void BrightArcCheckpoint::add(const std::string& key, const std::string& file, const mx::Array& value) {
    files[file][key] = value;
    weightMap[key] = file;
}

void BrightArcCheckpoint::remove(const std::string& key) {
    // The index entry names the file, so it must be erased last. A file that loses its last tensor
    // stays in `files` and is still written.
    files.at(weightMap.at(key)).erase(key);
    weightMap.erase(key);
}

BrightArcCheckpointOptions tinyCheckpointOptions(std::uint32_t seed, mx::Dtype dtype) {
    BrightArcCheckpointOptions options;
    options.seed = seed;
    options.dtype = dtype;
    options.vision = tinyVision();
    return options;
}

// One generator supplies all the random weights in turn, so a seed repeats its checkpoint only
// while the order of the draws stays the same. A draw added early changes the values of those
// after it.
BrightArcCheckpoint makeBrightArcCheckpoint(const nlohmann::json& textConfiguration, const BrightArcCheckpointOptions& options) {
    const auto text = decodeJSON<Qwen4ExpTextConfiguration>(textConfiguration);
    // Must agree with the main "quantization" entry that checkpointConfigurationJSON writes, group
    // size 32 and 4 bits.
    const Qwen4ExpQuantizationSpec quantization(32, 4, mx::QuantizationMode::affine);
    std::mt19937 generator(options.seed);
    BrightArcCheckpoint checkpoint;
    checkpoint.configuration = checkpointConfigurationJSON(textConfiguration, options.vision);
    // Stores under the full checkpoint name, because `stored` looks for ".ngram_embedding.shards."
    // with its leading dot.
    const auto put = [&](const std::string& key, const mx::Array& value, const char* file) { checkpoint.add(key, file, stored(key, value, options.dtype)); };

    for (std::int64_t layer = 0; layer < text.numHiddenLayers; ++layer) {
        std::optional<std::int64_t> slot;
        for (std::size_t i = 0; i < text.pleLayerIDs.size(); ++i) {
            // The ids count from 1 and `layer` from 0. With [2], layer 1 gets slot 0 and the other
            // layers get none. If an id occurs twice, the first position is kept.
            if (text.pleLayerIDs[i] == layer + 1 && !slot) slot = static_cast<std::int64_t>(i);
        }
        // Built without a lazy storage, so that the n-gram shards are parameters to fill.
        const Qwen4ExpDecoderLayer module(text, layer, slot, 1e-6f, quantization, quantization);
        const std::string prefix = "language_model.model.layers." + std::to_string(layer) + ".";
        for (const auto& [name, value] : randomModuleWeights(module, quantization, quantization, generator, 0.2f, options.dtype)) {
            // Splits each layer over both files: "mlp." tensors go to the second shard, except
            // those of a hyper connection, which stay in the first with the rest. A loader
            // therefore has to gather a layer across shards.
            put(prefix + name, value, contains(name, "mlp.") && !contains(name, "hyper_connection") ? secondShard : firstShard);
        }
        // Only layers with full attention get this table, in the small network just layer 3. Its
        // length is half the head dimension of 96 and is fixed here, so it does not follow a
        // changed "head_dim".
        if (!module.isLinear()) put(prefix + "self_attn.rotary_emb.inv_freq", mx::ones({48}), firstShard);
    }

    const Qwen4ExpGlobalTextModel global(text, quantization);
    for (const auto& [name, value] : randomModuleWeights(global, quantization, quantization, generator, 0.5f, options.dtype)) {
        // rfind with position 0 tests for a prefix. The head belongs beside "model", not under it:
        // "lm_head.weight" becomes "language_model.lm_head.weight", while other names go below
        // "language_model.model.".
        if (name.rfind("lm_head.", 0) == 0) put("language_model." + name, value, secondShard);
        else put("language_model.model." + name, value, firstShard);
    }
    put("model.language_model.layers.0.unused.weight", mx::ones({4}), firstShard);

    for (const auto& [name, value] : randomVisionWeights(options.vision, generator)) {
        // The position embedding is a bare parameter in the tower but carries a ".weight" suffix
        // in the checkpoint; other names only gain the prefix.
        put("vision_tower." + (name == "pos_embed" ? std::string("pos_embed.weight") : name), value, firstShard);
    }
    return checkpoint;
}

// Writes over files of the same name but does not empty the folder, so shards from an earlier,
// different checkpoint would remain. The index comes from weightMap and the shards from `files`,
// which is why edits should go through add, move and remove.
void writeBrightArcCheckpoint(const std::filesystem::path& folder, const BrightArcCheckpoint& checkpoint, bool withTokenizer) {
    std::filesystem::create_directories(folder);
    writeText(folder / "config.json", checkpoint.configuration.dump());
    writeText(folder / "model.safetensors.index.json",
              nlohmann::json{{"metadata", nlohmann::json::object()}, {"weight_map", checkpoint.weightMap}}.dump());
    for (const auto& [file, tensors] : checkpoint.files) mx::save_safetensors(folder / file, tensors);
    const auto preprocessor = [](std::int64_t shortest, std::int64_t longest) {
        return nlohmann::json{{"size", {{"shortest_edge", shortest}, {"longest_edge", longest}}},
                              {"patch_size", 16},
                              {"merge_size", 2},
                              {"temporal_patch_size", 2},
                              {"image_mean", {0.5, 0.5, 0.5}},
                              {"image_std", {0.5, 0.5, 0.5}}}
            .dump();
    };
    writeText(folder / "preprocessor_config.json", preprocessor(65536, 16777216));
    writeText(folder / "video_preprocessor_config.json", preprocessor(4096, 25165824));
    // Without configured fixtures the checkpoint is written with no tokenizer and no error, so a
    // test that needs one has to check for the fixtures itself.
    if (withTokenizer && models::fixtures::fixturesConfigured()) {
        for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
            const std::filesystem::path from = models::fixtures::qwen3TokenizerFolder() / name;
            // A tokenizer file missing from the fixtures is skipped. Overwriting is allowed so
            // that the same folder can be written twice; copy_file would otherwise fail on the
            // existing file.
            if (std::filesystem::exists(from)) std::filesystem::copy_file(from, folder / name, std::filesystem::copy_options::overwrite_existing);
        }
    }
}

}  // namespace korvel::brightarc::fixtures
