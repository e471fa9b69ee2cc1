/*
 * Maps "model_type" strings to functions that build networks and runs the matching one on the
 * bytes of a config.json. The built-in architectures sit in two separate tables, so "llama" is
 * known to the language registry but not to the vision-language one unless it is registered there
 * too.
 */
#include "KORVELModels/ModelTypeRegistry.h"

#include "KORVELModels/Gemma4Model.h"
#include "KORVELModels/LlamaModel.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELModels/NemotronHModel.h"

namespace korvel::models {

void ModelTypeRegistry::registerModelType(const std::string& modelType, ModelCreator creator) {
    // An empty std::function would otherwise be stored and fail only when createModel calls it,
    // far from the faulty registration.
    if (!creator) throw ModelError("A model type needs a creator.");
    std::lock_guard lock(mutex_);
    creators_[modelType] = std::move(creator);
}

bool ModelTypeRegistry::contains(const std::string& modelType) const {
    std::lock_guard lock(mutex_);
    return creators_.count(modelType) != 0;
}

std::vector<std::string> ModelTypeRegistry::modelTypes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> types;
    for (const auto& [type, creator] : creators_) types.push_back(type);
    return types;
}

std::shared_ptr<LanguageModel> ModelTypeRegistry::createModel(const std::string& modelType, const std::string& configurationBytes) const {
    // The creator is copied under the lock and called after its release. A creator may therefore
    // use this registry without deadlocking on the non-recursive mutex, and replacing the entry
    // meanwhile does not destroy the function being run.
    ModelCreator creator;
    {
        std::lock_guard lock(mutex_);
        const auto found = creators_.find(modelType);
        if (found == creators_.end()) throw ModelLoadingError(ModelLoadingError::Kind::unsupportedModelType, modelType);
        creator = found->second;
    }
    auto model = creator(configurationBytes);
    if (!model) throw ModelError("The creator of model type \"" + modelType + "\" made no model.");
    return model;
}

const std::shared_ptr<ModelTypeRegistry>& ModelTypeRegistry::languageModels() {
    static const auto registry = std::make_shared<ModelTypeRegistry>(std::map<std::string, ModelCreator>{
        {"llama", &LlamaModel::create},
        {"nemotron_h", &NemotronHModel::create},
    });
    return registry;
}

const std::shared_ptr<ModelTypeRegistry>& ModelTypeRegistry::visionLanguageModels() {
    static const auto registry = std::make_shared<ModelTypeRegistry>(std::map<std::string, ModelCreator>{
        {"gemma4", &Gemma4Model::create},
        {"gemma4_unified", &Gemma4Model::create},
    });
    return registry;
}

}  // namespace korvel::models
