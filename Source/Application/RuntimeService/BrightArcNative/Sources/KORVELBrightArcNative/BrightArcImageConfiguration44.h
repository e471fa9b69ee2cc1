#pragma once

// The picture bounds of the model's preprocessor: "preprocessor_config.json" for images and
// "video_preprocessor_config.json" for video frames in the checkpoint directory. Both files have
// one format; only the pixel bounds vary, the patch, merge and temporal sizes and the [-1, 1]
// normalisation are fixed and checked. A plain value; loading keeps no state and runs on the
// caller's thread.

#include <cstdint>
#include <filesystem>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel::brightarc {

struct BrightArcImageConfiguration44 {
    // Bounds of the target's pixel count (the file's "size" members "shortest_edge" and
    // "longest_edge", which are pixel counts despite their names).
    std::int64_t minimumPixels = 0;
    std::int64_t maximumPixels = 0;
    std::int64_t patchSize = 16;
    std::int64_t mergeSize = 2;
    std::int64_t temporalPatchSize = 2;

    // Read errors (FileError) and syntax errors (JSONReaderError) pass through; a file that fails
    // a check throws BrightArcVisionError44 invalidConfiguration.
    static BrightArcImageConfiguration44 load(const std::filesystem::path& directory);
    static BrightArcImageConfiguration44 loadVideo(const std::filesystem::path& directory);
    // The checks on a parsed file, in order: an object; "size" an object of whole numbers with
    // 1 ≤ "shortest_edge" ≤ "longest_edge"; "patch_size" 16; "merge_size" 2;
    // "temporal_patch_size" 2; "image_mean" and "image_std" [0.5, 0.5, 0.5].
    static BrightArcImageConfiguration44 decode(const JSON& json);

    friend bool operator==(const BrightArcImageConfiguration44&, const BrightArcImageConfiguration44&) = default;
};

}  // namespace korvel::brightarc
