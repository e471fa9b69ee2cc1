#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/Tokenizer.h"
#include "KORVELModels/UserInputProcessor.h"

namespace korvel::models {

// Builds the input processor of a vision-language model from its folder (where processor files
// such as processor_config.json live), its parsed config.json, its tokenizer and the loaded model.
using ProcessorCreator = std::function<std::shared_ptr<const UserInputProcessor>(
    const std::filesystem::path& directory, const nlohmann::json& configuration, std::shared_ptr<const Tokenizer> tokenizer,
    std::shared_ptr<const LanguageModel> model)>;

// Input-processor creators by "model_type", for the vision-language factory. Any thread may
// register and look up at any time.
class ProcessorTypeRegistry final {
public:
    ProcessorTypeRegistry() = default;
    explicit ProcessorTypeRegistry(std::map<std::string, ProcessorCreator> creators) : creators_(std::move(creators)) {}

    void registerProcessorType(const std::string& modelType, ProcessorCreator creator);
    // The creator of `modelType`, or an empty function.
    ProcessorCreator creator(const std::string& modelType) const;

    static const std::shared_ptr<ProcessorTypeRegistry>& shared();

private:
    mutable std::mutex mutex_;
    std::map<std::string, ProcessorCreator> creators_;
};

}  // namespace korvel::models
