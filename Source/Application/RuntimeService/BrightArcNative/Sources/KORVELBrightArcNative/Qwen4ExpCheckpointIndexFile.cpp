/*
 * Reads the checkpoint's index file into a map from tensor name to shard file name. Absent,
 * oversized and malformed files all end in the same invalidIndex error, while other read errors
 * pass through unchanged. The map's file names are returned unchecked, so a caller has to pass
 * them through qwen4ExpIsBareFileName before opening one.
 */
#include "KORVELBrightArcNative/Qwen4ExpCheckpointIndexFile.h"

#include <nlohmann/json.hpp>

#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/ModelLoadingError.h"

namespace korvel::brightarc {

namespace {
constexpr const char* indexName = "model.safetensors.index.json";
}

std::filesystem::path qwen4ExpIndexPath(const std::filesystem::path& directory) { return directory / indexName; }

std::map<std::string, std::string> qwen4ExpReadWeightMap(const std::filesystem::path& directory) {
    const auto invalid = [&] { return Qwen4ExpCheckpointSliceLoaderError::invalidIndex(qwen4ExpIndexPath(directory)); };
    std::optional<std::string> bytes;
    try {
        bytes = models::readModelFile(directory, indexName, qwen4ExpMaximumIndexBytes);
    } catch (const models::ModelLoadingError& error) {
        if (error.kind() == models::ModelLoadingError::Kind::fileTooLarge) throw invalid();
        throw;
    }
    if (!bytes) throw invalid();
    // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
    // tests.
    const nlohmann::json index = nlohmann::json::parse(*bytes, nullptr, false);
    if (index.is_discarded() || !index.is_object()) throw invalid();
    const auto found = index.find("weight_map");
    if (found == index.end() || !found->is_object()) throw invalid();
    std::map<std::string, std::string> weightMap;
    for (const auto& [name, file] : found->items()) {
        // One entry that is not a string rejects the whole index rather than being skipped.
        if (!file.is_string()) throw invalid();
        weightMap.emplace(name, file.get<std::string>());
    }
    return weightMap;
}

bool qwen4ExpIsBareFileName(const std::string& name) { return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos; }

}  // namespace korvel::brightarc
