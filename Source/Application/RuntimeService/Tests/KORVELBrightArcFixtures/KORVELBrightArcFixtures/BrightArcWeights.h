#pragma once

// Test support for the BrightArc network: random weights in the checkpoint's layout (packed
// affine where the modules hold them packed), configurations that load, and a tiny vision tower.
// Deterministic for a seed; any thread may call these.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"
#include "KORVELArray/Quantized.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"

namespace korvel::brightarc::fixtures {

// `text` as the file at `path`, replacing it.
void writeText(const std::filesystem::path& path, const std::string& text);

// A config.json that loads: 8 layers, every fourth full attention, the fixed invariants met.
nlohmann::json validConfigurationJSON();

// Uniform values in [-scale, scale] as float32 (or converted to `dtype`).
mx::Array randomArray(const mx::Shape& shape, std::mt19937& generator, float scale = 1.0f, mx::Dtype dtype = mx::Dtype::float32);

// `w` [rows, columns] quantised affine in the checkpoint layout, as `prefix`.weight (uint32),
// `prefix`.scales and `prefix`.biases (in `dtype`), added to `into`.
void addQuantized(mx::ParameterMap& into, const std::string& prefix, const mx::Array& w, int groupSize, int bits,
                  mx::Dtype dtype = mx::Dtype::bfloat16);

// Whether a linear layer's path is the experts' router or the shared expert's gate, which the
// checkpoint always packs at 8 bits, group 64.
bool isEightBitPath(const std::string& path);

// Random values for every parameter of `module`, as a checkpoint would hold them: linear
// weights uniform in ±`scale` (packed affine where the module holds them packed, with scales
// and biases in `scalesDtype`: 8 bits g64 for the router and shared gate, the experts' quantisation for
// "switch_mlp", else the layer's), norm weights near their neutral value, integer parameters
// (the n-gram tables' hashing constants) as the module made them.
mx::ParameterMap randomModuleWeights(const mx::Module& module, const std::optional<Qwen4ExpQuantizationSpec>& layer,
                                     const std::optional<Qwen4ExpQuantizationSpec>& experts, std::mt19937& generator, float scale = 0.3f,
                                     mx::Dtype scalesDtype = mx::Dtype::float32);

// A vision tower small enough to compute by hand: hidden 32, 2 heads, depth 2, MLP 48, patch 4,
// merge 2, temporal 2, output 64; and the pin that accepts it.
Qwen4ExpVisionConfiguration tinyVision();
BrightArcPinnedModel pinFor(const Qwen4ExpVisionConfiguration& vision);
// "vision_config" of config.json, with 2304 positions, 3 channels and no deep-stack layers.
nlohmann::json visionConfigurationJSON(const Qwen4ExpVisionConfiguration& vision);
// Random weights for every parameter of an encoder of `vision` (layer norms near 1).
mx::ParameterMap randomVisionWeights(const Qwen4ExpVisionConfiguration& vision, std::mt19937& generator);

// What a vision checkpoint is written from; `edit` may change any of it before it is written.
struct VisionCheckpoint {
    nlohmann::json configuration;                      // config.json
    std::map<std::string, std::string> weightMap;      // the index's "weight_map"
    std::map<std::string, std::map<std::string, mx::Array>> files;  // file name → checkpoint tensors
};
// The encoder's weights as "vision_tower." tensors (the table as "pos_embed.weight", the
// convolution channels first when asked), the blocks in "vision-b.safetensors" and the rest in
// "vision-a.safetensors", beside a config.json that loads; written into `folder`.
VisionCheckpoint visionCheckpoint(const Qwen4ExpVisionConfiguration& vision, const mx::ParameterMap& weights, bool channelsFirst);
void writeVisionCheckpoint(const std::filesystem::path& folder, const VisionCheckpoint& checkpoint);

}  // namespace korvel::brightarc::fixtures
