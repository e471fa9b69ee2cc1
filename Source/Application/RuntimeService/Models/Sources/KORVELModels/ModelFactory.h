#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "KORVELModels/ModelContainer.h"
#include "KORVELModels/ModelRegistry.h"
#include "KORVELModels/ModelTypeRegistry.h"
#include "KORVELModels/ProcessorTypeRegistry.h"
#include "KORVELModels/TokenizerLoader.h"

namespace korvel::models {

// Loads model containers from local folders. A factory builds the model that its model-type
// registry names for the folder's "model_type", loads the folder's weights into it (see
// `loadWeights`), loads the tokenizer with the caller's loader, works out the stop ids (with the
// model registry's extra tokens when a repository is named) and gives the model its input
// processor. Loading is synchronous and blocks the calling thread: run it on a thread that may
// block. Factories are immutable; several loads may run at once.
class ModelFactory {
public:
    ModelFactory(std::shared_ptr<ModelTypeRegistry> typeRegistry, std::shared_ptr<ModelRegistry> modelRegistry);
    virtual ~ModelFactory() = default;

    const std::shared_ptr<ModelTypeRegistry>& typeRegistry() const { return typeRegistry_; }
    const std::shared_ptr<ModelRegistry>& modelRegistry() const { return modelRegistry_; }

    // Checks `stop` between the steps, the weight files and the modules (CancellationError).
    // Throws ModelLoadingError, mx::SafetensorsError, mx::ModuleUpdateError, or what the model
    // creator, the tokenizer loader or the processor throws; a failed load leaves nothing
    // behind.
    ModelContext loadContext(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader,
                             std::stop_token stop = {}, std::optional<std::string> repository = std::nullopt) const;
    std::shared_ptr<ModelContainer> loadContainer(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader,
                                                  std::stop_token stop = {},
                                                  std::optional<std::string> repository = std::nullopt) const;

protected:
    virtual std::shared_ptr<const UserInputProcessor> makeProcessor(const std::filesystem::path& directory,
                                                                    const nlohmann::json& configuration,
                                                                    const std::string& modelType,
                                                                    std::shared_ptr<const Tokenizer> tokenizer,
                                                                    std::shared_ptr<const LanguageModel> model) const = 0;

private:
    std::shared_ptr<ModelTypeRegistry> typeRegistry_;
    std::shared_ptr<ModelRegistry> modelRegistry_;
};

// The factory of text-only language models; its models get a LanguageModelInputProcessor with
// the model's message generator.
class LLMModelFactory final : public ModelFactory {
public:
    explicit LLMModelFactory(std::shared_ptr<ModelTypeRegistry> typeRegistry = ModelTypeRegistry::languageModels(),
                             std::shared_ptr<ModelRegistry> modelRegistry = ModelRegistry::shared());

protected:
    std::shared_ptr<const UserInputProcessor> makeProcessor(const std::filesystem::path& directory, const nlohmann::json& configuration,
                                                            const std::string& modelType, std::shared_ptr<const Tokenizer> tokenizer,
                                                            std::shared_ptr<const LanguageModel> model) const override;
};

// The factory of vision-language models; its models get the processor that its processor
// registry holds for their type, or, for a type without one, the text-only processor (which
// refuses media).
class VLMModelFactory final : public ModelFactory {
public:
    explicit VLMModelFactory(std::shared_ptr<ModelTypeRegistry> typeRegistry = ModelTypeRegistry::visionLanguageModels(),
                             std::shared_ptr<ProcessorTypeRegistry> processorRegistry = ProcessorTypeRegistry::shared(),
                             std::shared_ptr<ModelRegistry> modelRegistry = ModelRegistry::shared());

    const std::shared_ptr<ProcessorTypeRegistry>& processorRegistry() const { return processorRegistry_; }

protected:
    std::shared_ptr<const UserInputProcessor> makeProcessor(const std::filesystem::path& directory, const nlohmann::json& configuration,
                                                            const std::string& modelType, std::shared_ptr<const Tokenizer> tokenizer,
                                                            std::shared_ptr<const LanguageModel> model) const override;

private:
    std::shared_ptr<ProcessorTypeRegistry> processorRegistry_;
};

// Generic loading: the folder's "model_type" is looked up in the shared language-model registry,
// then in the shared vision-language one, and the factory of the first that has it loads the
// folder. ModelLoadingError (`unsupportedModelType`, naming the type) when neither has it.
std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader,
                                                   std::stop_token stop = {}, std::optional<std::string> repository = std::nullopt);

}  // namespace korvel::models
