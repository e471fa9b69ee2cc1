#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELModels/CheckpointFiles.h"
#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/Tokenizer.h"

namespace korvel::models {

// The tensors of a model folder and the string metadata of its files, with the files they map.
struct CheckpointTensors {
    mx::ParameterMap tensors;
    std::map<std::string, std::string> metadata;
    std::shared_ptr<CheckpointFiles> files = std::make_shared<CheckpointFiles>();
};

// The headers of every safetensors file of a model folder may together hold at most this many
// bytes: the same bound one file has, so splitting a checkpoint into shards gains nothing.
inline constexpr std::uint64_t maximumCheckpointHeaderBytes = mx::SafetensorsFile::maximumHeaderBytes;

// The opened weight files of a model folder (in file-name order) with their validated headers;
// no tensor is read or mapped yet.
struct CheckpointShards {
    std::vector<mx::SafetensorsFile> files;
};

// Lists the folder's *.safetensors files, checks them against model.safetensors.index.json when
// there is one, reads every file's 8-byte header length and refuses the checkpoint when they sum
// past `maximumCheckpointHeaderBytes`, all before any header is parsed; then opens each file.
// Checks `stop` before each file. Throws ModelLoadingError (`noWeights`, `missingShard`,
// `invalidFile` for the index, `headersTooLarge`, naming the folder's weight files),
// mx::SafetensorsError, or CancellationError.
CheckpointShards openCheckpoint(const std::filesystem::path& directory, std::stop_token stop = {});

// Compares the sizes a config.json declares (at its top level, or in its "text_config") with the
// shards' headers before any model is built: "vocab_size" must be the row count of the token
// embedding ("…embed_tokens.weight" or "…embeddings.weight", outside any vision or audio tower),
// "hidden_size" its width when it is not packed, and "num_hidden_layers" at most the number of
// layers the checkpoint holds beside that embedding ("<prefix>layers.<N>."). A checkpoint without
// such an embedding is left to the update's own checks. Throws ModelLoadingError (`invalidFile`,
// naming config.json).
void checkConfigurationAgainstCheckpoint(const nlohmann::json& configuration, const CheckpointShards& shards);

// Refuses a tokenizer that gives a prompt ids past the rows of the token embedding (found as
// above; without one, past the declared "vocab_size"): every chat prompt would fail to embed.
// Counted are the ids plain text encodes to and the special tokens the chat template writes,
// not `mediaPlaceholders` (their rows come from the model's media path). Throws
// ModelLoadingError (`invalidFile`, naming config.json and its "vocab_size").
void checkTokenizerAgainstCheckpoint(const nlohmann::json& configuration, const CheckpointShards& shards,
                                     const Tokenizer::PromptVocabulary& vocabulary, const std::vector<std::int32_t>& mediaPlaceholders);

// Every tensor of the shards as a view of the mapped file, each file held (see CheckpointFiles).
// Throws ModelLoadingError (`duplicateTensor`), mx::SafetensorsError or CancellationError.
CheckpointTensors mapCheckpoint(const CheckpointShards& shards, std::stop_token stop = {});

// Every tensor of every *.safetensors file in `directory` (in file-name order) as a view of the
// mapped file: nothing is copied and no active memory is taken. When the folder holds
// model.safetensors.index.json, every file its "weight_map" names must be there. Checks `stop`
// before each file. Throws ModelLoadingError (`noWeights`, `missingShard`, `invalidFile` for the
// index, `duplicateTensor` for a key in two files, `headersTooLarge`), mx::SafetensorsError for a
// file that fails validation, or CancellationError.
CheckpointTensors readCheckpointTensors(const std::filesystem::path& directory, std::stop_token stop = {});

// How config.json asks a model to be quantised: the "quantization" object (else
// "quantization_config"), whose "group_size", "bits" and "mode" are the defaults and whose
// other members, keyed by module path, are a module's own settings or `false` to keep it float.
class QuantizationPlan {
public:
    // ModelLoadingError (`invalidFile`, naming config.json) for settings that are not positive
    // integers or a mode that is not known.
    explicit QuantizationPlan(const nlohmann::json& configuration);

    // The settings for the module at `path`: its own entry when it has one (nothing for
    // `false`), else the defaults when `hasScales` (the checkpoint holds "<path>.scales"), else
    // nothing.
    std::optional<mx::QuantizationSettings> settingsFor(const std::string& path, bool hasScales) const;

private:
    mx::QuantizationSettings defaults_;
    nlohmann::json entries_;
};

// Replaces every Linear, Embedding and SwitchLinear of `model` that the plan quantises by its
// packed form, after checking the plan against the tensors' shapes (bits = 32 · packed columns
// / input width, group size = input width / scale columns). Checks `stop` before each module.
// Throws ModelLoadingError (`quantizationMismatch`, naming the module) or CancellationError;
// nothing is replaced when it throws.
void quantizeModel(mx::Module& model, const QuantizationPlan& plan, const mx::ParameterMap& weights, std::stop_token stop = {});

// Loads a checkpoint into a freshly built model: reads the tensors, lets the model sanitise
// them, quantises the model as config.json says, then updates it with every check (every key
// set, none unused, every shape matching). Returns the weight files the model now maps. Throws
// what the steps above throw, and mx::ModuleUpdateError from the update.
std::shared_ptr<const CheckpointFiles> loadWeights(LanguageModel& model, const std::filesystem::path& directory,
                                                   const nlohmann::json& configuration, std::stop_token stop = {});
// The same from shards already opened (and checked) by `openCheckpoint`.
std::shared_ptr<const CheckpointFiles> loadWeights(LanguageModel& model, const CheckpointShards& shards,
                                                   const nlohmann::json& configuration, std::stop_token stop = {});

}  // namespace korvel::models
