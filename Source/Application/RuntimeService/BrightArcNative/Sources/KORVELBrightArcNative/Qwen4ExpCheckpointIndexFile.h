#pragma once

// The checkpoint's "model.safetensors.index.json" as the BrightArc loaders read it: its
// "weight_map" from tensor name to the shard file holding it. File names come from the
// checkpoint, so each is checked to be a bare name before it is joined to the directory.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace korvel::brightarc {

inline constexpr std::uint64_t qwen4ExpMaximumIndexBytes = 64ull << 20;

std::filesystem::path qwen4ExpIndexPath(const std::filesystem::path& directory);

// tensor name → file name. Throws Qwen4ExpCheckpointSliceLoaderError `invalidIndex` (the index
// file's path) when the file is absent, larger than 64 MiB, not a JSON object, or has no
// "weight_map" object of strings; models::ModelLoadingError when it cannot be read.
std::map<std::string, std::string> qwen4ExpReadWeightMap(const std::filesystem::path& directory);

// Whether `name` names a file directly inside a directory: not empty, ".", ".." or holding "/".
bool qwen4ExpIsBareFileName(const std::string& name);

}  // namespace korvel::brightarc
