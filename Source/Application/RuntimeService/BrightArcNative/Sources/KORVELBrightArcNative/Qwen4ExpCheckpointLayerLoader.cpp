/*
 * Turns the checkpoint keys of one decoder layer into a built layer. The load takes the keys
 * grouped by shard file, fetches each tensor through a ShardSource and renames it to a parameter
 * of the layer. With the checkpoint's quantisation kept, packed weights go in as they are and
 * n-gram shards are left to a lazy storage; otherwise dequantize unpacks the weights first. The
 * configuration, layer number and file names are checked before any shard is opened, and weights
 * are installed only once all have been collected.
 */
#include "KORVELBrightArcNative/Qwen4ExpCheckpointLayerLoader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "KORVELArray/Ops.h"
#include "KORVELArray/Quantized.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointIndexFile.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpLoadableConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpUncachedTensorReader.h"
#include "KORVELBrightArcNative/Qwen4ExpWeightSanitizer.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

constexpr std::string_view layersPrefix = "language_model.model.layers.";

using KeysByFile = std::map<std::string, std::vector<std::string>>;

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isNGramShardKey(const std::string& key) {
    std::string lower = key;
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(".ngram_embedding.shards.") != std::string::npos;
}

// The layer number of a key under "language_model.model.layers.", as written (leading zeros allowed).
std::optional<std::int64_t> layerNumberOf(const std::string& key) {
    if (key.compare(0, layersPrefix.size(), layersPrefix) != 0) return std::nullopt;
    const std::size_t dot = key.find('.', layersPrefix.size());
    // A dot right after the prefix means an empty number, as in
    // "language_model.model.layers..weight".
    if (dot == std::string::npos || dot == layersPrefix.size()) return std::nullopt;
    std::int64_t number = 0;
    const char* first = key.data() + layersPrefix.size();
    const char* last = key.data() + dot;
    const auto [end, error] = std::from_chars(first, last, number);
    // The digits must fill the whole segment: "12" gives 12, while "12a" stops early and a number
    // too large for 64 bits sets the error. Both give nothing.
    if (error != std::errc() || end != last) return std::nullopt;
    return number;
}

KeysByFile selectLayerKeys(const std::filesystem::path& directory, std::int64_t layer) {
    // The closing dot keeps layer 1 from also taking the keys of layers 10 to 19.
    const std::string prefix = std::string(layersPrefix) + std::to_string(layer) + ".";
    KeysByFile keys;
    for (const auto& [key, file] : qwen4ExpReadWeightMap(directory)) {
        if (key.rfind(prefix, 0) == 0) keys[file].push_back(key);
    }
    for (auto& [file, list] : keys) std::sort(list.begin(), list.end());
    return keys;
}

// One shard's tensors, read either way.
class ShardSource {
public:
    // Exactly one of the two readers is filled here, and fetch relies on that: without reader_ it
    // dereferences file_ unchecked.
    ShardSource(const std::filesystem::path& url, bool uncached) {
        if (uncached) reader_.emplace(url);
        else file_.emplace(url);
    }

    mx::Array fetch(const std::string& key, const BeforeAllocation& beforeAllocation) const {
        if (reader_) {
            try {
                return reader_->array(key, beforeAllocation);
            } catch (const Qwen4ExpUncachedTensorReaderError& error) {
                // Translated so that a missing key gives the same error for both ways of reading.
                // The reader's other errors keep their type.
                if (error.kind() == Qwen4ExpUncachedTensorReaderError::Case::missingTensor) throw Qwen4ExpCheckpointSliceLoaderError::missingTensor(key);
                throw;
            }
        }
        if (!file_->contains(key)) throw Qwen4ExpCheckpointSliceLoaderError::missingTensor(key);
        return file_->load(key);
    }

private:
    std::optional<Qwen4ExpUncachedTensorReader> reader_;
    std::optional<mx::SafetensorsFile> file_;
};

}  // namespace

Qwen4ExpCheckpointLayerIndex::Qwen4ExpCheckpointLayerIndex(const std::filesystem::path& directory) {
    for (const auto& [key, file] : qwen4ExpReadWeightMap(directory)) {
        // Keys outside the numbered layers are left out of the index without an error.
        if (const auto number = layerNumberOf(key)) keysByLayer[*number][file].push_back(key);
    }
    for (auto& [layer, files] : keysByLayer) {
        for (auto& [file, keys] : files) std::sort(keys.begin(), keys.end());
    }
}

std::optional<std::int64_t> Qwen4ExpCheckpointLayerLoader::pleSlot(const Qwen4ExpTextConfiguration& text, std::int64_t layer) {
    // The list counts from 1 and the loader from 0, hence the + 1: with IDs [1, 3], layer 2 is
    // looked up as 3 and gets slot 1, while layer 1 is looked up as 2 and gets none.
    const auto found = std::find(text.pleLayerIDs.begin(), text.pleLayerIDs.end(), layer + 1);
    if (found == text.pleLayerIDs.end()) return std::nullopt;
    return static_cast<std::int64_t>(found - text.pleLayerIDs.begin());
}

mx::ParameterMap Qwen4ExpCheckpointLayerLoader::dequantize(const mx::ParameterMap& weights, const Qwen4ExpQuantizationSpec& main,
                                                           const std::optional<Qwen4ExpQuantizationSpec>& experts) {
    mx::ParameterMap result;
    for (const auto& [name, value] : weights) {
        // Dropped here because their values are reached by name when the matching ".weight" is
        // handled. The plural suffix leaves an ordinary ".bias" in the result.
        if (endsWith(name, ".scales") || endsWith(name, ".biases")) continue;
        if (!endsWith(name, ".weight")) {
            result.emplace(name, value);
            continue;
        }
        // 7 is the length of ".weight", so "mlp.gate.weight" gives the base "mlp.gate" and the
        // lookups "mlp.gate.scales" and "mlp.gate.biases".
        const std::string base = name.substr(0, name.size() - 7);
        const auto scales = weights.find(base + ".scales");
        // A weight without scales is not packed and is kept in its own dtype.
        if (scales == weights.end()) {
            result.emplace(name, value);
            continue;
        }
        // Without an experts' quantisation, "switch_mlp" weights fall back to the main one.
        const Qwen4ExpQuantizationSpec& quantization = name.find("switch_mlp") != std::string::npos && experts ? *experts : main;
        const auto biases = weights.find(base + ".biases");
        const mx::Array noBiases;
        result.emplace(name, mx::dequantize(value, scales->second, biases == weights.end() ? noBiases : biases->second, quantization.groupSize, quantization.bits,
                                            quantization.mode, mx::Dtype::float32));
    }
    return result;
}

Qwen4ExpLoadedDecoderLayer Qwen4ExpCheckpointLayerLoader::load(std::int64_t layer, const std::filesystem::path& directory,
                                                               const std::optional<Qwen4ExpCheckpointLayerIndex>& index, bool materialize,
                                                               const BeforeAllocation& beforeAllocation, bool useCheckpointQuantization,
                                                               bool uncachedIO, Qwen4ExpFusionLevel fusionLevel,
                                                               std::optional<std::int64_t> routedExpertCount, Qwen4ExpLayerBenchAblation ablation) {
    const Qwen4ExpConfiguration configuration = Qwen4ExpConfiguration::load(directory);
    qwen4ExpCheckLoadableConfiguration(configuration, directory);
    const Qwen4ExpTextConfiguration& text = configuration.textConfiguration;
    // The layer types are the layer count here; validation has already matched them to
    // num_hidden_layers.
    if (layer < 0 || layer >= static_cast<std::int64_t>(text.layerTypes.size())) throw Qwen4ExpCheckpointSliceLoaderError::unsupportedLayer(layer);

    KeysByFile keysByFile;
    if (index) {
        // A given index is trusted as complete: a layer it lacks leaves the map empty and fails
        // below, with no second reading of the file.
        if (const auto found = index->keysByLayer.find(layer); found != index->keysByLayer.end()) keysByFile = found->second;
    } else {
        keysByFile = selectLayerKeys(directory, layer);
    }
    if (keysByFile.empty()) throw Qwen4ExpCheckpointSliceLoaderError::unsupportedLayer(layer);
    // Names come from the checkpoint: none may reach outside its directory, checked before any file is opened.
    for (const auto& [file, keys] : keysByFile) {
        if (!qwen4ExpIsBareFileName(file)) throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(qwen4ExpIndexPath(directory));
    }

    Qwen4ExpLoadedDecoderLayer loaded;
    loaded.layerIndex = layer;
    const std::string ownPrefix = std::string(layersPrefix) + std::to_string(layer) + ".";
    mx::ParameterMap weights;
    KeysByFile ngramKeys;
    for (const auto& [file, keys] : keysByFile) {  // ascending file names
        ++loaded.shardCount;
        // Counted before the loop, so keys set aside for n-gram storage or dropped after renaming
        // are included.
        loaded.tensorCount += static_cast<std::int64_t>(keys.size());
        const ShardSource source(directory / file, uncachedIO);
        for (const std::string& key : keys) {
            // Set aside before the fetch, so these shards are not read here. When dequantising
            // they are fetched like any other tensor.
            if (useCheckpointQuantization && isNGramShardKey(key)) {
                ngramKeys[file].push_back(key);
                continue;
            }
            mx::Array tensor = source.fetch(key, beforeAllocation);
            const std::optional<std::string> name = Qwen4ExpWeightSanitizer::normalize(key);
            // Keys that normalise to nothing or to a name outside this layer are dropped, but only
            // after their fetch, so a missing tensor still fails the load.
            if (!name || name->rfind(ownPrefix, 0) != 0) continue;
            std::string parameter = name->substr(ownPrefix.size());
            // Two checkpoint keys can normalise to one parameter. Without this test emplace would
            // silently keep the first.
            if (weights.count(parameter) != 0) throw Qwen4ExpCheckpointSliceLoaderError::duplicateTensor(parameter);
            weights.emplace(std::move(parameter), std::move(tensor));
        }
    }

    const std::optional<Qwen4ExpQuantizationSpec> main = Qwen4ExpQuantizationSpec::from(configuration.quantization);
    const std::optional<Qwen4ExpQuantizationSpec> experts = Qwen4ExpQuantizationSpec::experts(configuration.quantization);
    if (!useCheckpointQuantization) {
        // Unpacking needs group size, bits and mode, so without a main quantisation there is
        // nothing to go by, and config.json is named as the cause.
        if (!main) throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(directory / "config.json");
        weights = dequantize(weights, *main, experts);
    }

    const std::optional<std::int64_t> slot = pleSlot(text, layer);
    std::shared_ptr<Qwen4ExpLazyNGramStorage> storage;
    if (slot && useCheckpointQuantization && main && !ngramKeys.empty()) {
        const std::int64_t width = text.pleEmbedDim.value_or(text.hiddenSize);
        // Validation fixes ngramSize at 3, so the default of 8 heads per n-gram gives (3 - 1) · 8
        // = 16 heads, and a width of 2048 would give 128 channels to each.
        const std::int64_t heads = (text.ngramSize - 1) * text.headsPerNgram.value_or(8);
        storage = std::make_shared<Qwen4ExpLazyNGramStorage>(directory, ngramKeys, layer, text.splitNgramParts, width / heads, *main);
    }

    // When dequantising, the layer gets no quantisation and no storage, to match the plain weights
    // made above.
    loaded.layer = std::make_unique<Qwen4ExpDecoderLayer>(text, layer, slot, 1e-6f, useCheckpointQuantization ? main : std::nullopt,
                                                          useCheckpointQuantization ? experts : std::nullopt,
                                                          useCheckpointQuantization ? storage : nullptr, fusionLevel, ablation, nullptr,
                                                          routedExpertCount);
    loaded.layer->update(weights, mx::UpdateVerification::all);
    // Runs after the update, once the layer holds its checkpoint weights.
    loaded.layer->prepareFusion(fusionLevel);
    if (materialize) {
        std::uint64_t bytes = 0;
        for (const auto& [name, value] : weights) {
            if (isNGramShardKey(name)) continue;
            // An overflowing sum sticks at the unsigned maximum, and the line after the loop
            // clamps it to what the signed field can hold.
            bytes = checkedAdd(bytes, static_cast<std::uint64_t>(value.nbytes())).value_or(std::numeric_limits<std::uint64_t>::max());
        }
        loaded.materializedBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
    }
    return loaded;
}

}  // namespace korvel::brightarc
