/*
 * Turns a model folder into a model context or container. `loadContext` runs the shared sequence:
 * read the configuration, compare it with the checkpoint, create the model, load the tokenizer,
 * fill in the weights and work out the stop ids. The concrete factories differ in `makeProcessor`,
 * which it calls near the end, when the model and tokenizer are complete. `loadModelContainer`
 * picks the factory from the folder's model type.
 */
#include "KORVELModels/ModelFactory.h"

#include "KORVELModels/CheckpointLoader.h"
#include "KORVELModels/LanguageModelInputProcessor.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELModels/ModelLoadingError.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::models {

ModelFactory::ModelFactory(std::shared_ptr<ModelTypeRegistry> typeRegistry, std::shared_ptr<ModelRegistry> modelRegistry)
    : typeRegistry_(std::move(typeRegistry)), modelRegistry_(std::move(modelRegistry)) {
    // Checked once here, so the loading code can use both registries without testing them.
    if (!typeRegistry_ || !modelRegistry_) throw ModelError("A model factory needs a model-type registry and a model registry.");
}

ModelContext ModelFactory::loadContext(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader,
                                       std::stop_token stop, std::optional<std::string> repository) const {
    checkCancellation(stop);
    // The raw text is kept beside the parsed object because the model creator takes the text,
    // while the checks and the stop ids use the object.
    const std::string configurationBytes = readModelConfiguration(directory);
    const nlohmann::json configuration = parseModelObject(configurationBytes, "config.json");
    const std::string modelType = modelTypeOf(configuration);
    // The configuration's sizes are compared with the weights' headers before the model is built.
    const CheckpointShards shards = openCheckpoint(directory, stop);
    checkConfigurationAgainstCheckpoint(configuration, shards);
    // Held as non-const until the weights are in, since `loadWeights` writes into the model.
    std::shared_ptr<LanguageModel> model = typeRegistry_->createModel(modelType, configurationBytes);

    checkCancellation(stop);
    std::shared_ptr<const Tokenizer> tokenizer = tokenizerLoader.load(directory);
    if (!tokenizer) throw ModelError("The tokenizer loader gave no tokenizer.");
    // The check is skipped for a tokenizer that reports no prompt vocabulary. It needs the created
    // model for its media placeholder ids, and runs before the weights load so that a mismatch
    // fails early.
    if (const auto vocabulary = tokenizer->promptVocabulary()) {
        checkTokenizerAgainstCheckpoint(configuration, shards, *vocabulary, model->mediaPlaceholderTokenIDs());
    }

    std::shared_ptr<const CheckpointFiles> checkpointFiles = loadWeights(*model, shards, configuration, stop);
    checkCancellation(stop);

    ModelConfiguration modelConfiguration;
    modelConfiguration.directory = directory;
    modelConfiguration.repository = repository;
    modelConfiguration.modelType = modelType;
    // Without a repository name the set stays empty, and the stop ids come from the configuration
    // files and the tokenizer alone.
    if (repository) modelConfiguration.extraEOSTokens = modelRegistry_->extraEOSTokens(*repository);
    // This file is optional: when it is missing, `generation` is empty and a null pointer goes to
    // `stopTokenIDs`. A file that is there but is not a JSON object fails the whole load.
    const auto generationBytes = readModelFile(directory, "generation_config.json", maximumConfigurationBytes);
    const std::optional<nlohmann::json> generation =
        generationBytes ? std::optional(parseModelObject(*generationBytes, "generation_config.json")) : std::nullopt;
    modelConfiguration.eosTokenIds =
        stopTokenIDs(configuration, generation ? &*generation : nullptr, *tokenizer, modelConfiguration.extraEOSTokens);

    // From here on the model is shared as const, and `model` is empty.
    std::shared_ptr<const LanguageModel> loaded = std::move(model);
    // The processor gets its own references to the tokenizer and the model, because both are moved
    // into the context below.
    auto processor = makeProcessor(directory, configuration, modelType, tokenizer, loaded);
    // Catches a null result from any override, including one returned by a registered processor
    // creator.
    if (!processor) throw ModelError("The model of type \"" + modelType + "\" was given no input processor.");
    return ModelContext{std::move(modelConfiguration), std::move(loaded), std::move(processor), std::move(tokenizer),
                        std::move(checkpointFiles)};
}

std::shared_ptr<ModelContainer> ModelFactory::loadContainer(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader,
                                                            std::stop_token stop, std::optional<std::string> repository) const {
    // If loading throws, no container is made; the constructor then repeats the null checks on the
    // context it receives.
    return std::make_shared<ModelContainer>(loadContext(directory, tokenizerLoader, std::move(stop), std::move(repository)));
}

LLMModelFactory::LLMModelFactory(std::shared_ptr<ModelTypeRegistry> typeRegistry, std::shared_ptr<ModelRegistry> modelRegistry)
    : ModelFactory(std::move(typeRegistry), std::move(modelRegistry)) {}

std::shared_ptr<const UserInputProcessor> LLMModelFactory::makeProcessor(const std::filesystem::path&, const nlohmann::json&,
                                                                         const std::string&, std::shared_ptr<const Tokenizer> tokenizer,
                                                                         std::shared_ptr<const LanguageModel> model) const {
    // Text-only models need nothing from the folder or its configuration, so those parameters stay
    // unnamed.
    return std::make_shared<LanguageModelInputProcessor>(std::move(tokenizer), model->messageGenerator());
}

VLMModelFactory::VLMModelFactory(std::shared_ptr<ModelTypeRegistry> typeRegistry, std::shared_ptr<ProcessorTypeRegistry> processorRegistry,
                                 std::shared_ptr<ModelRegistry> modelRegistry)
    : ModelFactory(std::move(typeRegistry), std::move(modelRegistry)), processorRegistry_(std::move(processorRegistry)) {
    // Runs after the base constructor, so a missing model-type or model registry is reported
    // first.
    if (!processorRegistry_) throw ModelError("A vision-language model factory needs a processor registry.");
}

std::shared_ptr<const UserInputProcessor> VLMModelFactory::makeProcessor(const std::filesystem::path& directory,
                                                                         const nlohmann::json& configuration, const std::string& modelType,
                                                                         std::shared_ptr<const Tokenizer> tokenizer,
                                                                         std::shared_ptr<const LanguageModel> model) const {
    // An empty creator means that no processor is registered for this type, and the text-only
    // processor below takes over.
    if (const ProcessorCreator creator = processorRegistry_->creator(modelType)) {
        return creator(directory, configuration, std::move(tokenizer), std::move(model));
    }
    return std::make_shared<LanguageModelInputProcessor>(std::move(tokenizer), model->messageGenerator());
}

std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader,
                                                   std::stop_token stop, std::optional<std::string> repository) {
    // A load that is already cancelled stops here, before any file is read.
    checkCancellation(stop);
    // Read here only to choose the factory; `loadContext` reads and parses config.json again for
    // the load itself.
    const std::string modelType = modelTypeOf(parseModelObject(readModelConfiguration(directory), "config.json"));
    // Language models are asked first, so a type found in both registries loads as text-only.
    if (ModelTypeRegistry::languageModels()->contains(modelType)) {
        return LLMModelFactory().loadContainer(directory, tokenizerLoader, std::move(stop), std::move(repository));
    }
    if (ModelTypeRegistry::visionLanguageModels()->contains(modelType)) {
        return VLMModelFactory().loadContainer(directory, tokenizerLoader, std::move(stop), std::move(repository));
    }
    throw ModelLoadingError(ModelLoadingError::Kind::unsupportedModelType, modelType);
}

}  // namespace korvel::models
