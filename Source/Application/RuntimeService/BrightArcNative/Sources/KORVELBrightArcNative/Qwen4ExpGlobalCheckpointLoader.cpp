/*
 * Builds a Qwen4ExpGlobalTextModel from a checkpoint directory in one static call. The
 * configuration is read and checked first; then the weight map is filtered through the prefix
 * table and grouped by shard, so that each shard is opened once. Every tensor kept is filed under
 * its child's prefix, and the model is constructed only after all shards have been read. A throw
 * at any earlier point therefore leaves no model behind.
 */
#include "KORVELBrightArcNative/Qwen4ExpGlobalCheckpointLoader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KORVELArray/Safetensors.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointIndexFile.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpLoadableConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpUncachedTensorReader.h"
#include "KORVELBrightArcNative/Qwen4ExpWeightSanitizer.h"

namespace korvel::brightarc {

namespace {

// Views into string literals, so they stay valid for the whole run.
struct Prefix {
    std::string_view checkpoint;  // as selected in the index
    std::string_view normalized;  // after name normalisation
    std::string_view local;       // the model's child
};

// Each entry ends in a dot, so a longer sibling name cannot match and cutting the prefix off
// leaves the bare parameter name. Only the head's row differs between its first two columns.
constexpr std::array<Prefix, 3> prefixes{{
    {"language_model.model.embed_tokens.", "language_model.model.embed_tokens.", "embed_tokens."},
    {"language_model.model.hyper_connection_mixer.", "language_model.model.hyper_connection_mixer.", "hyper_connection_mixer."},
    {"language_model.lm_head.", "language_model.model.lm_head.", "lm_head."},
}};

// compare clamps to the text's length, so a text shorter than the prefix is simply unequal and
// does not throw.
bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

Qwen4ExpLoadedGlobalTextModel Qwen4ExpGlobalCheckpointLoader::load(const std::filesystem::path& directory, bool materialize,
                                                                   const BeforeAllocation& beforeAllocation, bool uncachedIO) {
    const Qwen4ExpConfiguration configuration = Qwen4ExpConfiguration::load(directory);
    qwen4ExpCheckLoadableConfiguration(configuration, directory);

    // Ordered by file name; with the keys sorted below, the read order, and so which error comes
    // first, does not depend on the order of the weight map.
    std::map<std::string, std::vector<std::string>> keysByFile;
    for (const auto& entry : qwen4ExpReadWeightMap(directory)) {
        const std::string& key = entry.first;
        const bool global = std::any_of(prefixes.begin(), prefixes.end(), [&](const Prefix& prefix) { return startsWith(key, prefix.checkpoint); });
        if (global) keysByFile[entry.second].push_back(key);
    }
    // Names come from the checkpoint: none may reach outside its directory, checked before any file is opened.
    for (auto& [file, keys] : keysByFile) {
        if (!qwen4ExpIsBareFileName(file)) throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(qwen4ExpIndexPath(directory));
        std::sort(keys.begin(), keys.end());
    }

    Qwen4ExpGlobalLoadReport report;
    std::map<std::string, mx::ParameterMap> groups;  // local prefix → parameter → array
    std::int64_t installed = 0;
    for (const auto& [file, keys] : keysByFile) {
        ++report.shardCount;
        // Exactly one of the two is engaged, and both end with the iteration, so no reader
        // outlives its shard.
        std::optional<Qwen4ExpUncachedTensorReader> reader;
        std::optional<mx::SafetensorsFile> cached;
        if (uncachedIO) reader.emplace(directory / file);
        else cached.emplace(directory / file);
        for (const std::string& key : keys) {
            mx::Array tensor;
            if (reader) {
                try {
                    tensor = reader->array(key, beforeAllocation);
                } catch (const Qwen4ExpUncachedTensorReaderError& error) {
                    // Translated so that both read paths report an absent tensor with the same
                    // error; other reader errors pass through.
                    if (error.kind() == Qwen4ExpUncachedTensorReaderError::Case::missingTensor) throw Qwen4ExpCheckpointSliceLoaderError::missingTensor(key);
                    throw;
                }
            } else {
                if (!cached->contains(key)) throw Qwen4ExpCheckpointSliceLoaderError::missingTensor(key);
                tensor = cached->load(key);
            }
            const std::optional<std::string> name = Qwen4ExpWeightSanitizer::normalize(key);
            if (!name) continue;
            const auto prefix = std::find_if(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return startsWith(*name, p.normalized); });
            if (prefix == prefixes.end()) continue;
            const std::string local(prefix->local);
            // A normalised "language_model.model.lm_head.weight" gives group "lm_head." and
            // parameter "weight".
            const std::string parameter = name->substr(prefix->normalized.size());
            mx::ParameterMap& group = groups[local];
            // Two index keys may normalise to one name. Without this test emplace would keep the
            // first and drop the second silently.
            if (group.count(parameter) != 0) throw Qwen4ExpCheckpointSliceLoaderError::duplicateTensor(local + parameter);
            group.emplace(parameter, std::move(tensor));
            ++installed;
        }
    }

    auto model = std::make_shared<Qwen4ExpGlobalTextModel>(configuration.textConfiguration, Qwen4ExpQuantizationSpec::from(configuration.quantization));
    for (const std::string_view local : {"embed_tokens.", "hyper_connection_mixer.", "lm_head."}) {
        const std::string key(local);
        // The dot is cut because children are registered without it. For a child that received no
        // tensor, groups[key] makes an empty map, so its update and checks still run.
        model->module(key.substr(0, key.size() - 1))->update(groups[key], mx::UpdateVerification::all);
    }
    report.tensorCount = installed;
    if (materialize) {
        const std::uint64_t bytes = model->parameterBytes();
        // Clamped while still unsigned: a count above the signed maximum would otherwise turn
        // negative in the cast.
        report.materializedBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
    }
    return {std::move(model), report};
}

}  // namespace korvel::brightarc
