/*
 * Makes random weights and matching configurations for the network and its vision tower, and
 * writes vision checkpoints to disk. A module or encoder is asked for its parameters, and each
 * placeholder's name, shape and dtype decide how its values are drawn and whether they are packed.
 * The caller's generator is shared by all draws, so the order of calls and of parameters decides
 * the values. For vision, the weights are renamed and split into files together with an index, and
 * the writer then saves exactly that structure, including edits made in between.
 */
#include "KORVELBrightArcFixtures/BrightArcWeights.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "KORVELArray/Ops.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELBrightArcNative/Qwen4ExpVisionEncoder44.h"

namespace korvel::brightarc::fixtures {

// Binary mode keeps the bytes exactly as given, with no newline translation. The parent folder has
// to exist, because an ofstream creates the file but no directories.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
    // A failed open leaves the stream in a failed state, so this one test after the write reports
    // it as well.
    if (!stream) throw std::runtime_error("cannot write " + path.string());
}

nlohmann::json validConfigurationJSON() {
    nlohmann::json layerTypes = nlohmann::json::array();
    // Layers 3 and 7 become full attention, which has to stay in step with the 8 hidden layers and
    // the interval of 4 given below.
    for (int layer = 0; layer < 8; ++layer) layerTypes.push_back(layer % 4 == 3 ? "full_attention" : "linear_attention");
    return {
        {"model_type", "qwen4_exp"},
        {"architectures", {"Qwen4ExpForConditionalGeneration"}},
        {"image_token_id", 151655},
        {"video_token_id", 151656},
        {"vision_start_token_id", 151652},
        {"vision_end_token_id", 151653},
        {"text_config",
         {
             {"hidden_size", 64},
             {"num_hidden_layers", 8},
             {"num_attention_heads", 4},
             {"num_key_value_heads", 2},
             {"head_dim", 16},
             {"hidden_act", "silu"},
             {"layer_types", layerTypes},
             {"full_attention_interval", 4},
             {"linear_num_key_heads", 2},
             {"linear_num_value_heads", 4},
             {"linear_key_head_dim", 16},
             {"linear_value_head_dim", 16},
             {"linear_conv_kernel_dim", 4},
             {"num_experts", 8},
             {"num_experts_per_tok", 2},
             {"moe_intermediate_size", 32},
             {"shared_expert_intermediate_size", 32},
             {"indexer_budget", 64},
             {"indexer_compress_ratio", 4},
             {"indexer_head_dim", 16},
             {"indexer_kv_heads", 1},
             {"indexer_n_heads", 2},
             {"hc_count", 4},
             {"hc_lowrank", 8},
             {"ngram_size", 3},
             {"ngram_vocab_size_base", 1000},
             {"split_ngram_parts", 128},
             {"eos_token_id", 151645},
             {"ple_layer_ids", {0, 4}},
             {"ple_conv_kernel_size", 4},
             {"vocab_size", 1024},
             {"max_position_embeddings", 4096},
         }},
    };
}

// Values are drawn as float32 and converted afterwards, so the same generator state gives the same
// underlying draws for any dtype. Each call moves the generator on by one draw or more per
// element, which shifts everything drawn later.
mx::Array randomArray(const mx::Shape& shape, std::mt19937& generator, float scale, mx::Dtype dtype) {
    std::uniform_real_distribution<float> distribution(-scale, scale);
    std::vector<float> values(static_cast<std::size_t>(mx::elementCount(shape)));
    for (auto& value : values) value = distribution(generator);
    return mx::astype(mx::Array(values, shape), dtype);
}

void addQuantized(mx::ParameterMap& into, const std::string& prefix, const mx::Array& w, int groupSize, int bits, mx::Dtype dtype) {
    // The cast comes before the quantisation so that the scales and biases come out in the
    // requested dtype.
    const mx::QuantizedWeight q = mx::quantize(mx::astype(w, dtype), groupSize, bits);
    into[prefix + ".weight"] = q.weight;
    into[prefix + ".scales"] = q.scales;
    into[prefix + ".biases"] = q.biases;
}

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool isEightBitPath(const std::string& path) {
    // The dot in the suffix limits the match to a whole path component: "mlp.gate" matches, while
    // a name such as "mlp.up_gate" does not.
    return path == "gate" || endsWith(path, ".gate") || path == "shared_expert_gate" || endsWith(path, ".shared_expert_gate");
}

mx::ParameterMap randomModuleWeights(const mx::Module& module, const std::optional<Qwen4ExpQuantizationSpec>& layer,
                                     const std::optional<Qwen4ExpQuantizationSpec>& experts, std::mt19937& generator, float scale,
                                     mx::Dtype scalesDtype) {
    mx::ParameterMap weights;
    for (const auto& [name, placeholder] : module.parameters()) {
        if (endsWith(name, ".scales") || endsWith(name, ".biases")) continue;  // made with their packed weight
        if (placeholder.dtype() == mx::Dtype::int64) {
            weights[name] = placeholder;
            continue;
        }
        if (placeholder.dtype() == mx::Dtype::uint32) {
            // Drops the seven characters of ".weight", so "mlp.gate.weight" becomes "mlp.gate",
            // the stem that the scales and biases share.
            const std::string path = name.substr(0, name.size() - 7);
            std::optional<Qwen4ExpQuantizationSpec> quantization = layer;
            // The 8-bit rule is tested first and wins over the other two. Without an expert
            // quantisation the "switch_mlp" weights fall back to the layer's, so the layer's has
            // to be set whenever a packed weight ends up using it.
            if (isEightBitPath(path)) quantization = Qwen4ExpQuantizationSpec::eightBit();
            else if (path.find("switch_mlp") != std::string::npos && experts) quantization = experts;
            mx::Shape logical = placeholder.shape();
            // The placeholder has the packed shape, counted in 32-bit words, while quantize takes
            // the unpacked one. At 4 bits a word holds 8 values, so a last dimension of 8 becomes
            // 64; at 8 bits it holds 4, so 16 becomes 64.
            logical.back() = logical.back() * 32 / quantization->bits;
            const mx::QuantizedWeight packed = mx::quantize(mx::astype(randomArray(logical, generator, scale), scalesDtype), quantization->groupSize, quantization->bits);
            weights[name] = packed.weight;
            weights[path + ".scales"] = packed.scales;
            weights[path + ".biases"] = packed.biases;
            continue;
        }
        const bool offsetNorm = endsWith(name, "norm.weight") || endsWith(name, "layernorm.weight") || endsWith(name, "norm_key.weight") ||
                                endsWith(name, "norm_query.weight") || endsWith(name, "norm_conv.weight");
        if (offsetNorm) {
            // Offset norms (1 + w) near 1; the gated norm of the linear attention multiplies by w itself.
            const bool gatedNorm = name.find("linear_attn.norm.weight") != std::string::npos || name == "norm.weight";
            mx::Array value = randomArray(placeholder.shape(), generator, 0.2f);
            weights[name] = gatedNorm ? mx::add(value, 1.0f) : value;
            continue;
        }
        // Convolution weights use ±0.5 whatever scale the caller asked for.
        weights[name] = randomArray(placeholder.shape(), generator, name.find("conv1d") != std::string::npos ? 0.5f : scale);
    }
    return weights;
}

Qwen4ExpVisionConfiguration tinyVision() {
    Qwen4ExpVisionConfiguration vision;
    vision.hiddenSize = 32;
    vision.intermediateSize = 48;
    vision.depth = 2;
    vision.numHeads = 2;
    vision.patchSize = 4;
    vision.spatialMergeSize = 2;
    vision.temporalPatchSize = 2;
    // Equal to the text "hidden_size" of validConfigurationJSON, which visionCheckpoint pairs with
    // a vision configuration; change the two together.
    vision.outHiddenSize = 64;
    return vision;
}

// Starts from the production pin and replaces the vision fields set below. The intermediate size,
// the head count and the patch size of the configuration are not carried into the pin.
BrightArcPinnedModel pinFor(const Qwen4ExpVisionConfiguration& vision) {
    BrightArcPinnedModel pin = BrightArcPinnedModel::production();
    pin.visionHiddenSize = vision.hiddenSize;
    pin.visionDepth = vision.depth;
    pin.visionSpatialMergeSize = vision.spatialMergeSize;
    pin.visionTemporalPatchSize = vision.temporalPatchSize;
    pin.visionOutHiddenSize = vision.outHiddenSize;
    return pin;
}

nlohmann::json visionConfigurationJSON(const Qwen4ExpVisionConfiguration& vision) {
    return {{"hidden_size", vision.hiddenSize},
            {"intermediate_size", vision.intermediateSize},
            {"depth", vision.depth},
            {"num_heads", vision.numHeads},
            {"patch_size", vision.patchSize},
            {"spatial_merge_size", vision.spatialMergeSize},
            {"temporal_patch_size", vision.temporalPatchSize},
            {"out_hidden_size", vision.outHiddenSize},
            {"num_position_embeddings", 2304},
            {"in_channels", 3},
            {"deepstack_visual_indexes", nlohmann::json::array()}};
}

mx::ParameterMap randomVisionWeights(const Qwen4ExpVisionConfiguration& vision, std::mt19937& generator) {
    // Built just to list the parameter names and shapes; the values it holds are not used.
    const Qwen4ExpVisionEncoder44 encoder(vision);
    mx::ParameterMap weights;
    for (const auto& [name, placeholder] : encoder.parameters()) {
        // Picks the norms' weights, which are shifted to lie between 0.9 and 1.1. A norm's bias
        // fails the suffix test and stays within ±0.1 around zero. The size test keeps the
        // unsigned subtraction from wrapping on short names.
        const bool norm = name.find("norm") != std::string::npos && name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
        const float scale = name == "pos_embed" ? 1.0f : name.find("bias") != std::string::npos ? 0.1f : 0.3f;
        mx::Array value = randomArray(placeholder.shape(), generator, norm ? 0.1f : scale);
        if (norm) value = mx::add(value, 1.0f);
        weights[name] = value;
    }
    return weights;
}

VisionCheckpoint visionCheckpoint(const Qwen4ExpVisionConfiguration& vision, const mx::ParameterMap& weights, bool channelsFirst) {
    VisionCheckpoint checkpoint;
    checkpoint.configuration = validConfigurationJSON();
    checkpoint.configuration["vision_config"] = visionConfigurationJSON(vision);
    for (const auto& [name, value] : weights) {
        std::string key = "vision_tower." + (name == "pos_embed" ? std::string("pos_embed.weight") : name);
        mx::Array tensor = value;
        // Moves the last axis to second place, so a weight of shape [32, 2, 4, 4, 3] becomes [32,
        // 3, 2, 4, 4]; contiguous then lays the elements out in that new order.
        if (name == "patch_embed.proj.weight" && channelsFirst) tensor = mx::contiguous(mx::transpose(value, {0, 4, 1, 2, 3}));
        const std::string file = name.rfind("blocks.", 0) == 0 ? "vision-b.safetensors" : "vision-a.safetensors";
        // The tensor and its index entry are added under the same key and file name. Code that
        // renames or removes one of them must do the same to the other, since both are written as
        // they stand.
        checkpoint.files[file][key] = tensor;
        checkpoint.weightMap[key] = file;
    }
    return checkpoint;
}

void writeVisionCheckpoint(const std::filesystem::path& folder, const VisionCheckpoint& checkpoint) {
    writeText(folder / "config.json", checkpoint.configuration.dump());
    writeText(folder / "model.safetensors.index.json",
              nlohmann::json{{"metadata", nlohmann::json::object()}, {"weight_map", checkpoint.weightMap}}.dump());
    for (const auto& [file, tensors] : checkpoint.files) mx::save_safetensors(folder / file, tensors);
}

}  // namespace korvel::brightarc::fixtures
