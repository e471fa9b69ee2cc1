#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KORVELModels/LanguageModel.h"

namespace korvel::models {

// Builds a model from the exact bytes of its config.json, with placeholder parameters for a
// checkpoint to fill. Throws what it finds wrong in the configuration.
using ModelCreator = std::function<std::shared_ptr<LanguageModel>(const std::string& configurationBytes)>;

// Model creators by "model_type". The two shared registries (language models, vision-language
// models) are filled by the architectures of this library; a factory may also be given a
// registry of its own. Any thread may register and look up at any time.
class ModelTypeRegistry final {
public:
    ModelTypeRegistry() = default;
    explicit ModelTypeRegistry(std::map<std::string, ModelCreator> creators) : creators_(std::move(creators)) {}

    // Adds or replaces the creator of `modelType`.
    void registerModelType(const std::string& modelType, ModelCreator creator);
    bool contains(const std::string& modelType) const;
    std::vector<std::string> modelTypes() const;

    // The model of `modelType` built from the configuration's bytes. Throws ModelLoadingError
    // (`unsupportedModelType`, naming it) when no creator is registered, or what the creator
    // throws.
    std::shared_ptr<LanguageModel> createModel(const std::string& modelType, const std::string& configurationBytes) const;

    static const std::shared_ptr<ModelTypeRegistry>& languageModels();
    static const std::shared_ptr<ModelTypeRegistry>& visionLanguageModels();

private:
    mutable std::mutex mutex_;
    std::map<std::string, ModelCreator> creators_;
};

}  // namespace korvel::models
