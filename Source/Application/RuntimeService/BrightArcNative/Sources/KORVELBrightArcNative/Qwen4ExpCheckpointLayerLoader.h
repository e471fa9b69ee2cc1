#pragma once

// Builds one decoder layer from the checkpoint: finds the layer's tensor keys (through an index
// built once per checkpoint, or by reading the index file again), reads them shard by shard,
// renames them to the layer's parameters, dequantises them unless the checkpoint's packing is
// kept, and installs them with every check. Neither type keeps state between calls; a load runs
// on its caller's thread and leaves nothing behind when it fails.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KORVELArray/Module.h"
#include "KORVELBrightArcNative/Qwen4ExpDecoderLayer.h"
#include "KORVELBrightArcNative/Qwen4ExpFusionLevel.h"
#include "KORVELBrightArcNative/Qwen4ExpLayerBenchAblation.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

// The index file's keys of every decoder layer, by layer number, then shard file, each list sorted.
struct Qwen4ExpCheckpointLayerIndex {
    std::map<std::int64_t, std::map<std::string, std::vector<std::string>>> keysByLayer;

    // Reads `directory`/model.safetensors.index.json. Throws Qwen4ExpCheckpointSliceLoaderError
    // invalidIndex (the index file) when it is absent, over 64 MiB or not a string weight map.
    explicit Qwen4ExpCheckpointLayerIndex(const std::filesystem::path& directory);
    Qwen4ExpCheckpointLayerIndex() = default;
};

struct Qwen4ExpLoadedDecoderLayer {
    std::unique_ptr<Qwen4ExpDecoderLayer> layer;
    std::int64_t layerIndex = 0;
    std::int64_t tensorCount = 0;        // the layer's keys over all its files, skipped ones included
    std::int64_t shardCount = 0;         // distinct files read
    std::int64_t materializedBytes = 0;  // bytes of the resident tensors, 0 unless materialised
};

struct Qwen4ExpCheckpointLayerLoader {
    // Throws the configuration's errors; Qwen4ExpCheckpointSliceLoaderError invalidIndex for
    // config.json sizes the layers cannot use (see qwen4ExpCheckLoadableConfiguration), for a
    // shard name that is not a bare file name (the index file, before anything is opened) and for
    // a dequantising load without a packing mode (config.json); unsupportedLayer, missingTensor,
    // duplicateTensor; the reader's, the n-gram storage's and the update's errors; and what
    // `beforeAllocation` throws (uncached reads only, twice each tensor's bytes).
    static Qwen4ExpLoadedDecoderLayer load(std::int64_t layer, const std::filesystem::path& directory,
                                           const std::optional<Qwen4ExpCheckpointLayerIndex>& index, bool materialize,
                                           const BeforeAllocation& beforeAllocation, bool useCheckpointQuantization, bool uncachedIO,
                                           Qwen4ExpFusionLevel fusionLevel = Qwen4ExpFusionLevel::none,
                                           std::optional<std::int64_t> routedExpertCount = std::nullopt,
                                           Qwen4ExpLayerBenchAblation ablation = Qwen4ExpLayerBenchAblation::none);

    // The map with every packed ".weight" that has its ".scales" replaced by its float32 values
    // (the experts' quantisation for "switch_mlp", else the main one) and the ".scales" and
    // ".biases" entries gone; everything else as it was. The router and the shared gate are packed
    // at 8 bits, group 64 whatever the main quantisation says, so a layer dequantised under another
    // main quantisation does not load whole: the mode exists for checkpoints packed uniformly.
    static mx::ParameterMap dequantize(const mx::ParameterMap& weights, const Qwen4ExpQuantizationSpec& main,
                                       const std::optional<Qwen4ExpQuantizationSpec>& experts);

    // The position in "ple_layer_ids" (which counts layers from 1) of this 0-based layer, if any.
    static std::optional<std::int64_t> pleSlot(const Qwen4ExpTextConfiguration& text, std::int64_t layer);
};

}  // namespace korvel::brightarc
