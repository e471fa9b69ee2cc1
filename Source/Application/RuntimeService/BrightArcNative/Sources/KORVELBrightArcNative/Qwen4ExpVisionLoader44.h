#pragma once

// Builds the vision tower from the checkpoint: checks that config.json describes the pinned
// tower, reads every "vision_tower." tensor through uncached reads (announcing each allocation),
// renames them to the encoder's parameters and installs them with every check. Keeps no state:
// each call reads the files again and builds a new encoder. Runs on its caller's thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "KORVELBrightArcNative/Qwen4ExpVisionEncoder44.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

struct Qwen4ExpLoadedVisionEncoder44 {
    std::shared_ptr<Qwen4ExpVisionEncoder44> model;
    std::uint64_t materializedBytes = 0;  // bytes of all the encoder's parameters
    std::int64_t tensorCount = 0;         // distinct parameters read from the shards
};

struct Qwen4ExpVisionCheckpointLoader44 {
    // Throws BrightArcVisionError44 invalidConfiguration (a tower other than the pin's, fixed
    // fields other than 2304 positions and 3 channels, deep-stack layers, sizes the encoder cannot
    // build, no vision tensor, a shard name that is not a bare file name),
    // Qwen4ExpCheckpointSliceLoaderError invalidIndex, the configuration's, reader's and update's
    // errors, what `beforeAllocation` throws, and CancellationError when `stop` is requested
    // (checked before each tensor).
    static Qwen4ExpLoadedVisionEncoder44 load(const std::filesystem::path& directory, const BeforeAllocation& beforeAllocation,
                                              std::stop_token stop = {}, const BrightArcPinnedModel& pin = BrightArcPinnedModel::production());
};

}  // namespace korvel::brightarc
