#pragma once

// Fills the global text model (embedding table, final mixer, output head) from the checkpoint:
// selects the global tensors of the index, reads them shard by shard (uncached reads announce each
// allocation first), renames them to the model's parameters and installs them with every check.
// Keeps no state: each call reads the files again. Runs on its caller's thread.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "KORVELBrightArcNative/Qwen4ExpGlobalTextModel.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

struct Qwen4ExpGlobalLoadReport {
    std::int64_t tensorCount = 0;        // tensors installed
    std::int64_t shardCount = 0;         // distinct files read
    std::int64_t materializedBytes = 0;  // bytes of all parameters, 0 unless materialised

    friend bool operator==(const Qwen4ExpGlobalLoadReport&, const Qwen4ExpGlobalLoadReport&) = default;
};

struct Qwen4ExpLoadedGlobalTextModel {
    std::shared_ptr<Qwen4ExpGlobalTextModel> model;
    Qwen4ExpGlobalLoadReport report;
};

struct Qwen4ExpGlobalCheckpointLoader {
    // Throws the configuration's errors; Qwen4ExpCheckpointSliceLoaderError invalidIndex for
    // config.json sizes the network cannot use, for an unusable index and for a shard name that is
    // not a bare file name (before anything is opened), missingTensor and duplicateTensor (the
    // local key); the reader's, safetensors' and update's errors; and what `beforeAllocation`
    // throws (uncached reads only, twice each tensor's bytes).
    static Qwen4ExpLoadedGlobalTextModel load(const std::filesystem::path& directory, bool materialize, const BeforeAllocation& beforeAllocation,
                                              bool uncachedIO);
};

}  // namespace korvel::brightarc
