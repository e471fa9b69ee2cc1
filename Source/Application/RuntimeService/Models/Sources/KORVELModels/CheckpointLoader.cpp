/*
 * Loads the safetensors weights of a model folder into an already built model, replacing layers by
 * packed ones where needed. `openCheckpoint` validates the folder and opens the shards,
 * `mapCheckpoint` merges their tensors into one map, and `loadWeights` passes that map through the
 * model's `sanitize`, then `quantizeModel`, then `update`. That order matters: quantisation looks
 * up sanitized names, and packed tensors need packed layers to land in. The two check functions
 * compare the configuration and the tokenizer with the shards' tensor descriptions, so they can
 * run before anything is mapped.
 */
#include "KORVELModels/CheckpointLoader.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/SwitchLayers.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::models {

namespace {

const std::string indexName = "model.safetensors.index.json";

std::vector<std::filesystem::path> safetensorsFiles(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) throw ModelLoadingError(ModelLoadingError::Kind::fileUnreadable, directory.filename().string());
    for (const auto& entry : entries) {
        // An entry whose type cannot be read is skipped, since the query then returns false. A
        // symbolic link to a regular file counts as one.
        if (entry.path().extension() == ".safetensors" && entry.is_regular_file(error)) files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting by name makes the shard order, and whatever depends
    // on it later, repeatable.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    return files;
}

// The files the index names, each checked to be a plain name present in the folder.
void checkIndex(const std::filesystem::path& directory, const std::vector<std::filesystem::path>& files) {
    const auto bytes = readModelFile(directory, indexName, maximumWeightIndexBytes);
    // The index is optional. When there is one it serves as a check and does not filter `files`,
    // so a shard that it does not name is still opened.
    if (!bytes) return;
    const nlohmann::json index = parseModelObject(*bytes, indexName);
    const auto map = index.find("weight_map");
    if (map == index.end() || !map->is_object()) {
        throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, indexName, "it has no \"weight_map\" object");
    }
    std::set<std::string> present;
    for (const auto& file : files) present.insert(file.filename().string());
    // Many tensors share a shard, so the names are collected in a set and checked once each: a
    // thousand entries spread over two shards lead to two checks.
    std::set<std::string> named;
    for (const auto& [key, shard] : map->items()) {
        if (!shard.is_string()) {
            throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, indexName, "the entry of \"" + key + "\" is not a file name");
        }
        named.insert(shard.get<std::string>());
    }
    for (const std::string& shard : named) {
        // Only plain names in this folder: an index cannot point the loader anywhere else.
        if (shard.empty() || shard == "." || shard == ".." || shard.find('/') != std::string::npos || present.count(shard) == 0) {
            throw ModelLoadingError(ModelLoadingError::Kind::missingShard, shard);
        }
    }
}

// Reads a setting in the range 1 to 1024, or gives `fallback` when the key is absent. The type
// test comes first because converting a fraction would silently truncate it. The upper bound also
// makes the final narrowing to `int` lossless. For example 64 is returned as it is, while 0, 2048
// and 4.5 are refused.
int positiveInteger(const nlohmann::json& object, const char* key, int fallback) {
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    if (!found->is_number_integer() || found->get<std::int64_t>() < 1 || found->get<std::int64_t>() > 1024) {
        throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json",
                                std::string("the quantisation's \"") + key + "\" is not a positive integer");
    }
    return static_cast<int>(found->get<std::int64_t>());
}

// Keys missing from `object` are taken from `defaults`. With defaults of 4 bits in groups of 64,
// an entry holding just "bits": 8 gives 8 bits in groups of 64. An unknown mode name is refused
// instead of falling back, since the codes would otherwise be read under the wrong scheme.
mx::QuantizationSettings settingsOf(const nlohmann::json& object, const mx::QuantizationSettings& defaults) {
    mx::QuantizationSettings settings;
    settings.groupSize = positiveInteger(object, "group_size", defaults.groupSize);
    settings.bits = positiveInteger(object, "bits", defaults.bits);
    settings.mode = defaults.mode;
    const auto mode = object.find("mode");
    if (mode != object.end()) {
        const auto known = mode->is_string() ? mx::quantizationModeFromName(mode->get<std::string>()) : std::nullopt;
        if (!known) throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json", "the quantisation mode is not known");
        settings.mode = *known;
    }
    return settings;
}

[[noreturn]] void mismatch(const std::string& path, const std::string& detail) {
    throw ModelLoadingError(ModelLoadingError::Kind::quantizationMismatch, path, detail);
}

// Checks the packed tensors of `path` (when the checkpoint holds them) against the settings, for
// a layer whose rows are `inputWidth` values wide and whose weight has `rank` axes.
void checkPackedShapes(const std::string& path, const mx::ParameterMap& weights, std::int64_t inputWidth, int rank,
                       const mx::QuantizationSettings& settings) {
    const auto weight = weights.find(path + ".weight");
    if (weight != weights.end()) {
        const mx::Array& packed = weight->second;
        if (packed.dtype() != mx::uint32 || packed.ndim() != rank) mismatch(path, "its weight is not packed 32-bit words");
        const std::int64_t columns = packed.shape(-1);
        // The test for a positive width must come first, because it protects the remainder from a
        // division by zero.
        if (inputWidth <= 0 || (32 * columns) % inputWidth != 0) {
            mismatch(path, "its packed weight of " + std::to_string(columns) + " words per row does not fit rows of " +
                               std::to_string(inputWidth) + " values");
        }
        // The code width follows from the shape: rows of 4096 values stored in 512 words give 32 *
        // 512 / 4096 = 4 bits. With 8 bits declared, that layer would be refused.
        const std::int64_t bits = 32 * columns / inputWidth;
        if (bits != settings.bits) {
            mismatch(path, "it is declared with " + std::to_string(settings.bits) + " bits but its weight holds " +
                               std::to_string(bits) + "-bit codes");
        }
    }
    const auto scales = weights.find(path + ".scales");
    if (scales != weights.end()) {
        // A scales tensor of the wrong rank counts as zero groups, which sends it to the same
        // refusal and keeps the zero out of the remainder. For rows of 4096 values, 64 scales per
        // row mean groups of 4096 / 64 = 64.
        const std::int64_t groups = scales->second.ndim() == rank ? scales->second.shape(-1) : 0;
        if (groups <= 0 || inputWidth % groups != 0 || inputWidth / groups != settings.groupSize) {
            mismatch(path, "it is declared with groups of " + std::to_string(settings.groupSize) + " but its scales do not fit that");
        }
    }
}

// Builds the packed counterpart of a plain layer, chosen by its dynamic type, after checking the
// checkpoint's tensors for that path. The new layer gets dimensions and settings but no tensors;
// `loadWeights` fills it later through `update`. The types handled here must match those in
// `isQuantizable`: one listed there but not here would put a null module among the replacements.
std::shared_ptr<mx::Module> packedForm(const std::string& path, mx::Module& module, const mx::ParameterMap& weights,
                                       const mx::QuantizationSettings& settings) {
    try {
        if (auto* linear = dynamic_cast<mx::Linear*>(&module)) {
            checkPackedShapes(path, weights, linear->inputDimensions(), 2, settings);
            return std::make_shared<mx::QuantizedLinear>(linear->inputDimensions(), linear->outputDimensions(),
                                                         linear->hasParameter("bias"), settings);
        }
        if (auto* embedding = dynamic_cast<mx::Embedding*>(&module)) {
            const mx::Array& table = embedding->parameter("weight");
            checkPackedShapes(path, weights, table.shape(1), 2, settings);
            return std::make_shared<mx::QuantizedEmbedding>(table.shape(0), table.shape(1), settings);
        }
        if (auto* experts = dynamic_cast<SwitchLinear*>(&module)) {
            checkPackedShapes(path, weights, experts->inputDimensions(), 3, settings);
            return std::make_shared<QuantizedSwitchLinear>(experts->inputDimensions(), experts->outputDimensions(),
                                                           experts->numExperts(), experts->hasParameter("bias"), settings);
        }
    } catch (const mx::ArrayError& error) {
        // Rethrown as a loading error so that the message names the layer concerned.
        mismatch(path, error.description());
    }
    return nullptr;
}

bool isPacked(const mx::Module& module) {
    return dynamic_cast<const mx::QuantizedLinear*>(&module) != nullptr || dynamic_cast<const mx::QuantizedEmbedding*>(&module) != nullptr ||
           dynamic_cast<const QuantizedSwitchLinear*>(&module) != nullptr;
}

bool isQuantizable(const mx::Module& module) {
    return dynamic_cast<const mx::Linear*>(&module) != nullptr || dynamic_cast<const mx::Embedding*>(&module) != nullptr ||
           dynamic_cast<const SwitchLinear*>(&module) != nullptr;
}

}  // namespace

CheckpointShards openCheckpoint(const std::filesystem::path& directory, std::stop_token stop) {
    checkCancellation(stop);
    const std::vector<std::filesystem::path> files = safetensorsFiles(directory);
    // Runs before the test for an empty folder, so an index that names absent shards is reported
    // as a missing shard, not as a folder without weights.
    checkIndex(directory, files);
    if (files.empty()) throw ModelLoadingError(ModelLoadingError::Kind::noWeights);
    // Every length first: many shards with large headers cannot add up to more than one may hold.
    std::uint64_t headerBytes = 0;
    for (const auto& path : files) {
        checkCancellation(stop);
        // Saturation keeps a huge declared length from wrapping the sum round to a small value
        // that would pass the limit.
        headerBytes = saturatingAdd(headerBytes, mx::readSafetensorsHeaderLength(path));
        if (headerBytes > maximumCheckpointHeaderBytes) {
            throw ModelLoadingError(ModelLoadingError::Kind::headersTooLarge, std::string(),
                                    std::to_string(maximumCheckpointHeaderBytes >> 20) + " MiB");
        }
    }
    CheckpointShards shards;
    shards.files.reserve(files.size());
    // Shards are opened in a second pass, once the sum of the header lengths is known to be within
    // the limit.
    for (const auto& path : files) {
        checkCancellation(stop);
        shards.files.emplace_back(path);
    }
    return shards;
}

CheckpointTensors mapCheckpoint(const CheckpointShards& shards, std::stop_token stop) {
    CheckpointTensors checkpoint;
    for (const mx::SafetensorsFile& file : shards.files) {
        checkCancellation(stop);
        for (const auto& [name, info] : file.tensors()) {
            // `emplace` leaves an existing entry alone and reports false, which here means that
            // the name was already taken. Going on would let the order of the file names decide
            // which tensor the model gets.
            if (!checkpoint.tensors.emplace(name, file.map(name)).second) {
                throw ModelLoadingError(ModelLoadingError::Kind::duplicateTensor, name);
            }
        }
        // `insert` keeps the entries already there, so for a metadata key found in several shards
        // the first shard in name order wins.
        checkpoint.metadata.insert(file.metadata().begin(), file.metadata().end());
        // The size and identity are recorded while the tensors are being mapped, so later
        // comparisons refer to the state of the file at loading.
        checkpoint.files->hold(file.path(), file.descriptor());
    }
    return checkpoint;
}

CheckpointTensors readCheckpointTensors(const std::filesystem::path& directory, std::stop_token stop) {
    const CheckpointShards shards = openCheckpoint(directory, stop);
    return mapCheckpoint(shards, stop);
}

namespace {

// The text model's section of a config.json ("text_config" when it has one, else the whole) and
// the prefix that names its keys in errors.
struct TextSection {
    // Refers into the configuration, which must outlive this object. It is declared before
    // `prefix` because members are initialised in declaration order and the prefix is derived from
    // its address.
    const nlohmann::json& values;
    std::string prefix;

    explicit TextSection(const nlohmann::json& configuration)
        : values(select(configuration)), prefix(&values == &configuration ? "" : "text_config.") {}

    static const nlohmann::json& select(const nlohmann::json& configuration) {
        const auto found = configuration.find("text_config");
        // Both branches are lvalues of the same type, so the result refers to the document itself
        // and not to a copy; the address comparison in the constructor relies on that. A
        // "text_config" that is not an object counts as absent.
        return found != configuration.end() && found->is_object() ? *found : configuration;
    }
    // A missing or non-integer value gives nothing, and the checks that use it are then skipped,
    // not failed.
    std::optional<std::int64_t> declared(const char* key) const {
        const auto found = values.find(key);
        if (found == values.end() || !found->is_number_integer()) return std::nullopt;
        return found->get<std::int64_t>();
    }
    [[noreturn]] void refuse(const std::string& detail) const {
        throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json", detail);
    }
};

// The token embedding, outside any vision or audio tower, with the prefix of its name (the
// shortest when several match); null when there is none of rank 2.
const mx::SafetensorsTensorInfo* tokenEmbedding(const CheckpointShards& shards, std::string& prefix) {
    // Points to an entry inside `shards`, so the result must not be used after `shards` is gone.
    const mx::SafetensorsTensorInfo* embedding = nullptr;
    for (const mx::SafetensorsFile& file : shards.files) {
        for (const auto& [name, info] : file.tensors()) {
            if (name.find("vision") != std::string::npos || name.find("audio") != std::string::npos) continue;
            for (const std::string suffix : {"embed_tokens.weight", "embeddings.weight"}) {
                if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
                const std::string before = name.substr(0, name.size() - suffix.size());
                // The suffix has to begin a name component: "model.embed_tokens.weight" matches
                // with prefix "model.", while "my_embed_tokens.weight" is passed over.
                if (!before.empty() && before.back() != '.') continue;
                if (embedding == nullptr || before.size() < prefix.size()) {
                    embedding = &info;
                    prefix = before;
                }
            }
        }
    }
    // The rank is tested after the choice: a shortest match of another rank gives null, even if a
    // longer name would have had rank 2.
    return embedding != nullptr && embedding->shape.size() == 2 ? embedding : nullptr;
}

}  // namespace

void checkConfigurationAgainstCheckpoint(const nlohmann::json& configuration, const CheckpointShards& shards) {
    const TextSection text(configuration);
    const std::string& section = text.prefix;
    auto declared = [&](const char* key) { return text.declared(key); };
    auto refuse = [&](const std::string& detail) { text.refuse(detail); };

    std::string prefix;
    const mx::SafetensorsTensorInfo* embedding = tokenEmbedding(shards, prefix);
    // Without an embedding there is no table to compare with and no prefix for finding the layers,
    // so the configuration is accepted as it stands.
    if (embedding == nullptr) return;

    // Packing shortens the rows but not their number, so this comparison holds for packed tables
    // too.
    if (const auto vocabulary = declared("vocab_size"); vocabulary && *vocabulary != embedding->shape[0]) {
        refuse("\"" + section + "vocab_size\" is " + std::to_string(*vocabulary) + " but the checkpoint's token embedding has " +
               std::to_string(embedding->shape[0]) + " rows");
    }
    // A packed table is left out because its second axis counts 32-bit words, not values: a hidden
    // size of 4096 at 4 bits is stored as 512 words.
    if (const auto hidden = declared("hidden_size"); hidden && embedding->dtype != mx::uint32 && *hidden != embedding->shape[1]) {
        refuse("\"" + section + "hidden_size\" is " + std::to_string(*hidden) + " but the checkpoint's token embedding is " +
               std::to_string(embedding->shape[1]) + " wide");
    }
    if (const auto layers = declared("num_hidden_layers")) {
        const std::string layerPrefix = prefix + "layers.";
        // A layer has several tensors, so distinct indices are collected. With prefix "model.",
        // the name "model.layers.12.mlp.weight" adds 12.
        std::set<std::int64_t> present;
        for (const mx::SafetensorsFile& file : shards.files) {
            for (const auto& [name, info] : file.tensors()) {
                if (name.compare(0, layerPrefix.size(), layerPrefix) != 0) continue;
                std::int64_t index = 0;
                std::size_t position = layerPrefix.size();
                const std::size_t start = position;
                // Stopping after nine digits keeps the index well inside its type. A longer run of
                // digits then has no dot at `position`, so the name is ignored.
                while (position < name.size() && position - start < 9 && name[position] >= '0' && name[position] <= '9') {
                    index = index * 10 + (name[position] - '0');
                    ++position;
                }
                if (position > start && position < name.size() && name[position] == '.') present.insert(index);
            }
        }
        // Compares with the number of distinct indices, not the highest one: layers 0, 1 and 3
        // count as three. A configuration that declares fewer layers than the checkpoint holds
        // passes.
        if (*layers > static_cast<std::int64_t>(present.size())) {
            refuse("\"" + section + "num_hidden_layers\" is " + std::to_string(*layers) + " but the checkpoint holds " +
                   std::to_string(present.size()) + " layers");
        }
    }
}

void checkTokenizerAgainstCheckpoint(const nlohmann::json& configuration, const CheckpointShards& shards,
                                     const Tokenizer::PromptVocabulary& vocabulary, const std::vector<std::int32_t>& mediaPlaceholders) {
    const TextSection text(configuration);
    std::string prefix;
    const mx::SafetensorsTensorInfo* embedding = tokenEmbedding(shards, prefix);
    // The real table decides when it is found; the declared size stands in for it otherwise. With
    // neither, there is nothing to check against.
    const std::optional<std::int64_t> rows = embedding != nullptr ? std::optional(embedding->shape[0]) : text.declared("vocab_size");
    if (!rows) return;
    std::int64_t largest = vocabulary.textSize - 1;
    for (const std::int32_t id : vocabulary.templateSpecialTokenIDs) {
        // Media placeholder ids are left out of the maximum, so one that lies beyond the embedding
        // table does not cause a refusal.
        if (std::find(mediaPlaceholders.begin(), mediaPlaceholders.end(), id) == mediaPlaceholders.end()) largest = std::max<std::int64_t>(largest, id);
    }
    // Ids count from zero, so with 32000 rows the largest acceptable id is 31999.
    if (largest < *rows) return;
    text.refuse("\"" + text.prefix + "vocab_size\" is " + std::to_string(*rows) + " but the tokenizer's ids reach " + std::to_string(largest));
}

// The first of the two keys that holds an object wins and the other is not read. With neither,
// `entries_` stays an empty object and `settingsFor` decides by the scales alone.
QuantizationPlan::QuantizationPlan(const nlohmann::json& configuration) : entries_(nlohmann::json::object()) {
    for (const char* key : {"quantization", "quantization_config"}) {
        const auto found = configuration.find(key);
        if (found != configuration.end() && found->is_object()) {
            defaults_ = settingsOf(*found, mx::QuantizationSettings{});
            // Kept whole because the entries for single layers, keyed by module path, sit in the
            // same object as the shared settings.
            entries_ = *found;
            return;
        }
    }
}

// Decides whether and how the layer at `path` is packed. An entry for the path outranks the
// checkpoint: false keeps the layer plain even if it has scales, true selects the defaults even if
// it has none, and an object overrides the defaults key by key. Without an entry, the presence of
// scales decides.
std::optional<mx::QuantizationSettings> QuantizationPlan::settingsFor(const std::string& path, bool hasScales) const {
    const auto entry = entries_.find(path);
    if (entry != entries_.end()) {
        if (entry->is_boolean()) {
            if (!entry->get<bool>()) return std::nullopt;
            return defaults_;
        }
        if (entry->is_object()) return settingsOf(*entry, defaults_);
        throw ModelLoadingError(ModelLoadingError::Kind::invalidFile, "config.json",
                                "the quantisation of \"" + path + "\" is neither settings nor a boolean");
    }
    if (hasScales) return defaults_;
    return std::nullopt;
}

void quantizeModel(mx::Module& model, const QuantizationPlan& plan, const mx::ParameterMap& weights, std::stop_token stop) {
    // Replacements are gathered first and applied in one call, so a mismatch or a cancellation
    // during the walk leaves the model's layers as they were.
    std::map<std::string, std::shared_ptr<mx::Module>> replacements;
    for (const auto& [path, module] : model.namedModules()) {
        checkCancellation(stop);
        // The packed test comes first, so a layer of a packed type is skipped even if it would
        // also pass as one of the plain types.
        if (isPacked(*module) || !isQuantizable(*module)) continue;
        // Module paths are matched with tensor names here, which is why `weights` has to be the
        // sanitized map.
        const auto settings = plan.settingsFor(path, weights.count(path + ".scales") != 0);
        if (!settings) continue;
        replacements.emplace(path, packedForm(path, *module, weights, *settings));
    }
    checkCancellation(stop);
    model.replaceChildren(replacements);
}

std::shared_ptr<const CheckpointFiles> loadWeights(LanguageModel& model, const CheckpointShards& shards,
                                                   const nlohmann::json& configuration, std::stop_token stop) {
    CheckpointTensors checkpoint = mapCheckpoint(shards, stop);
    mx::ParameterMap weights = model.sanitize(std::move(checkpoint.tensors), checkpoint.metadata);
    const QuantizationPlan plan(configuration);
    quantizeModel(model, plan, weights, stop);
    // From here on the layers may already be swapped while their weights are not loaded, so a
    // model left by an exception is not ready for use.
    checkCancellation(stop);
    model.update(weights, mx::UpdateVerification::all);
    return checkpoint.files;
}

std::shared_ptr<const CheckpointFiles> loadWeights(LanguageModel& model, const std::filesystem::path& directory,
                                                   const nlohmann::json& configuration, std::stop_token stop) {
    const CheckpointShards shards = openCheckpoint(directory, stop);
    return loadWeights(model, shards, configuration, stop);
}

}  // namespace korvel::models
