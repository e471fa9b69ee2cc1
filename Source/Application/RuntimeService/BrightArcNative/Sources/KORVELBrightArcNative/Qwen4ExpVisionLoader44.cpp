/*
 * Turns a checkpoint directory into a ready encoder, cheapest checks first. The configuration is
 * compared with the pin, then the weight map is filtered to the vision tensors and grouped by
 * shard, and only after that is a shard opened. Tensors are read one at a time into a map under
 * the encoder's own parameter names, and the encoder is built and filled from that map at the end.
 * A throw at any step leaves the caller with no result.
 */
#include "KORVELBrightArcNative/Qwen4ExpVisionLoader44.h"

#include <map>

#include <nlohmann/json.hpp>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/BrightArcVisionError44.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointIndexFile.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpUncachedTensorReader.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

constexpr std::string_view prefix = "vision_tower.";

// Every refusal in this file carries the same case, so a caller cannot tell which check failed.
// Being noreturn, it lets the code after a failed test rely on that test.
[[noreturn]] void refuse() { throw BrightArcVisionError44(BrightArcVisionError44::Case::invalidConfiguration); }

// A missing key or a value of another type counts as unequal instead of throwing. The comparison
// is made as double, so 2304 and 2304.0 both match 2304.
bool numberEquals(const nlohmann::json& object, const char* key, double value) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number() && found->get<double>() == value;
}

// A non-empty list of integers under "deepstack_visual_indexes" asks for layers this engine
// does not have.
bool asksForDeepStack(const nlohmann::json& vision) {
    const auto found = vision.find("deepstack_visual_indexes");
    if (found == vision.end() || !found->is_array() || found->empty()) return false;
    for (const auto& entry : *found) {
        // One entry that is not an integer makes the whole list count as no request: [5, 11] asks
        // for layers, [5, "x"] does not.
        if (!entry.is_number_integer() && !entry.is_number_unsigned()) return false;
    }
    return true;
}

// Reads the raw JSON beside the parsed configuration, because the position count, channel count
// and deep-stack list are tested as the file states them. Head count, patch size and MLP width are
// not compared with the pin, so they get range checks instead.
void checkConfiguration(const std::filesystem::path& directory, const Qwen4ExpVisionConfiguration& vision, const BrightArcPinnedModel& pin) {
    const nlohmann::json raw = models::parseModelObject(models::readModelConfiguration(directory), "config.json");
    const auto section = raw.find("vision_config");
    if (section == raw.end() || !section->is_object()) refuse();
    if (!numberEquals(*section, "num_position_embeddings", static_cast<double>(Qwen4ExpVisionEncoder44::positionTableRows)) ||
        !numberEquals(*section, "in_channels", 3) || asksForDeepStack(*section)) {
        refuse();
    }
    if (vision.hiddenSize != pin.visionHiddenSize || vision.depth != pin.visionDepth || vision.spatialMergeSize != pin.visionSpatialMergeSize ||
        vision.temporalPatchSize != pin.visionTemporalPatchSize || vision.outHiddenSize != pin.visionOutHiddenSize) {
        refuse();
    }
    // What the encoder divides by or multiplies up must be usable: heads that divide the width,
    // patches and an MLP of at least one, and a per-patch byte estimate that fits 64 bits.
    if (vision.numHeads < 1 || vision.hiddenSize % vision.numHeads != 0 || vision.patchSize < 1 || vision.intermediateSize < 1) refuse();
    if (!Qwen4ExpVisionEncoder44::bytesPerPatch(vision)) refuse();
}

}  // namespace

Qwen4ExpLoadedVisionEncoder44 Qwen4ExpVisionCheckpointLoader44::load(const std::filesystem::path& directory, const BeforeAllocation& beforeAllocation,
                                                                     std::stop_token stop, const BrightArcPinnedModel& pin) {
    const Qwen4ExpVisionConfiguration vision = Qwen4ExpConfiguration::load(directory).visionConfiguration;
    checkConfiguration(directory, vision, pin);

    std::map<std::string, std::vector<std::string>> keysByFile;
    for (const auto& [key, file] : qwen4ExpReadWeightMap(directory)) {
        // Searching backwards from position 0 can only match at the very start, so a name with the
        // prefix further in is left out.
        if (key.rfind(prefix, 0) == 0) keysByFile[file].push_back(key);
    }
    if (keysByFile.empty()) refuse();
    // Every name is checked before any file is opened: the index must not reach outside the checkpoint.
    for (const auto& [file, keys] : keysByFile) {
        if (!qwen4ExpIsBareFileName(file) || file.find("..") != std::string::npos) refuse();
    }

    mx::ParameterMap tensors;
    for (auto& [file, keys] : keysByFile) {
        // Grouping by file means one reader serves all the keys of a shard. Sorting then makes the
        // read order depend on names alone.
        const Qwen4ExpUncachedTensorReader reader(directory / file);
        std::sort(keys.begin(), keys.end());
        for (const std::string& key : keys) {
            checkCancellation(stop);
            // The zero-byte call lets the hook stop the load before this tensor is touched; the
            // reader then receives the same hook for its own allocations.
            if (beforeAllocation) beforeAllocation(0);
            mx::Array tensor = reader.array(key, beforeAllocation);
            std::string name = key.substr(prefix.size());
            if (name == "pos_embed.weight") name = "pos_embed";
            // The convolution may be stored channels first, [h, 3, T, p, p].
            if (name == "patch_embed.proj.weight" && tensor.ndim() == 5 && tensor.shape(4) != 3) tensor = mx::transpose(tensor, {0, 2, 3, 4, 1});
            tensors[name] = std::move(tensor);
        }
    }

    auto encoder = std::make_shared<Qwen4ExpVisionEncoder44>(vision);
    encoder->update(tensors, mx::UpdateVerification::all);
    Qwen4ExpLoadedVisionEncoder44 loaded;
    loaded.model = std::move(encoder);
    // The local pointer is empty after the move, so the size has to be read through
    // `loaded.model`.
    loaded.materializedBytes = loaded.model->parameterBytes();
    loaded.tensorCount = static_cast<std::int64_t>(tensors.size());
    return loaded;
}

}  // namespace korvel::brightarc
