#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELArray/Module.h"
#include "KORVELArray/QuantizedLinear.h"
#include "KORVELModels/ModelTypeRegistry.h"
#include "KORVELModels/TokenizerLoader.h"

namespace korvel::models::fixtures {

// Whether the build was given the fixtures folder that scripts/install-fixtures fills. Without
// it (a developer build), tests that need the real tokenizer files skip.
bool fixturesConfigured();
// The tokenizer files (tokenizer.json, tokenizer_config.json with its chat template) of the
// Qwen 3 npm fixture package.
std::filesystem::path qwen3TokenizerFolder();

// A tokenizer loader that gives the Qwen 3 fixture tokenizer, parsed once per process, whatever
// folder it is asked for: for loads that do not test the folder's own tokenizer files and
// should not pay for parsing them again.
const TokenizerLoader& sharedQwen3TokenizerLoader();

// Embedding rows for every id a prompt of the Qwen 3 fixture tokenizer holds (its vocabulary and
// its chat template's special tokens, up to 151668), rounded up to a multiple of 64 so that
// packed tables keep whole groups: the smallest vocabulary a model loaded with it may have.
inline constexpr std::int64_t qwen3FixtureVocabularySize = 151680;

// How `writeCheckpoint` writes a checkpoint.
struct CheckpointOptions {
    // Seeds the random weights: one seed, one checkpoint.
    std::uint32_t seed = 1;
    // One "model.safetensors", or this many "model-0000i-of-0000n.safetensors" files with a
    // "model.safetensors.index.json".
    int shards = 1;
    // With one shard, also a "model.safetensors.index.json" naming it for every tensor, as the
    // published single-file checkpoints ship it.
    bool indexSingleShard = false;
    // Packing of single modules by path, over what config.json says: settings, or nothing to
    // keep the module float. config.json is written as given, so a module packed here and not
    // named there is quantised only because its ".scales" exist.
    std::map<std::string, std::optional<mx::QuantizationSettings>> packing;
    // Written as generation_config.json when given.
    std::optional<nlohmann::json> generationConfig;
    // The folder whose tokenizer files are copied beside the weights; the Qwen 3 fixture when not
    // given, none when empty.
    std::optional<std::filesystem::path> tokenizerFolder;
    // The dtype of float tensors, scales and biases.
    mx::Dtype dtype = mx::bfloat16;
    // Called with the tensors before they are written, to remove, add or change some.
    std::function<void(mx::ParameterMap&)> editTensors;
    // The registry whose creator builds the model from config.json; the shared language-model
    // registry (with the stand-in registered), then the vision-language one, when not given.
    std::shared_ptr<ModelTypeRegistry> registry;
};

// Writes a complete model folder into `directory` (created when missing): config.json as given,
// random weights for every parameter of the model its "model_type" names (normal with σ 0.02,
// norm weights near 1), packed with `mx::quantize` where config.json's "quantization" (or
// "quantization_config") or `options.packing` say so, and the tokenizer files. A module is
// packed as the loader will read it: its own entry in the quantisation section, else the
// section's defaults for every module whose width fits the group size. Returns the tensors
// written. Throws what building the model or writing the files throws.
mx::ParameterMap writeCheckpoint(const std::filesystem::path& directory, const nlohmann::json& configuration,
                                 const CheckpointOptions& options = {});

// Removes the chat template from a model folder's tokenizer files (tokenizer_config.json's
// "chat_template" and chat_template.jinja).
void removeChatTemplate(const std::filesystem::path& directory);

}  // namespace korvel::models::fixtures
