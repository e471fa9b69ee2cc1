#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELModels/LanguageModel.h"

namespace korvel::models {

// The tensors of a model folder and the string metadata of its files.
struct CheckpointTensors {
    mx::ParameterMap tensors;
    std::map<std::string, std::string> metadata;
};

// Every tensor of every *.safetensors file in `directory` (in file-name order) as a view of the
// mapped file: nothing is copied and no active memory is taken. When the folder holds
// model.safetensors.index.json, every file its "weight_map" names must be there. Checks `stop`
// before each file. Throws ModelLoadingError (`noWeights`, `missingShard`, `invalidFile` for the
// index, `duplicateTensor` for a key in two files, `fileTooLarge`), mx::SafetensorsError for a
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
// set, none unused, every shape matching). Throws what the steps above throw, and
// mx::ModuleUpdateError from the update.
void loadWeights(LanguageModel& model, const std::filesystem::path& directory, const nlohmann::json& configuration,
                 std::stop_token stop = {});

}  // namespace korvel::models
