#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "KORVELBrightArcNative/KORVELFlashExecutor.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"
#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "KORVELModels/ModelContainer.h"
#include "KORVELModels/TokenizerLoader.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel::runtime {

// The loaders through which the engine reaches each family of curated Local model. Production
// passes the model library's factories and adapters (`production`); tests pass stand-ins. The
// engine refuses a model whose family has no loader here with unsupportedModelIdentity.
//
// Every loader is awaited from the engine's strand and must do its blocking work elsewhere. It
// answers to the stop token of the task that awaits it: the load's own, which `unloadAll`
// requests.
struct MLXModelLoaders {
    // A model container from an installed model folder, its tokenizer read from the same folder.
    using ContainerLoader = std::function<Task<std::shared_ptr<models::ModelContainer>>(std::filesystem::path directory)>;
    // The same for a pinned model, given the catalogue repository and revision it must match.
    using PinnedContainerLoader = std::function<Task<std::shared_ptr<models::ModelContainer>>(
        std::filesystem::path directory, std::string repository, std::string revision)>;
    // An input processor from the model folder and the container's tokenizer.
    using ProcessorMaker = std::function<Task<std::shared_ptr<const models::UserInputProcessor>>(
        std::filesystem::path directory, std::shared_ptr<const models::Tokenizer> tokenizer)>;
    // An input processor from the bytes of the folder's processor_config.json and the tokenizer.
    using ConfiguredProcessorMaker = std::function<Task<std::shared_ptr<const models::UserInputProcessor>>(
        std::string processorConfiguration, std::shared_ptr<const models::Tokenizer> tokenizer)>;
    // The BrightArc executor for the validated folder, the catalogue repository and revision; not
    // loaded yet.
    using FlashExecutorMaker = std::function<Task<std::shared_ptr<brightarc::KORVELFlashExecutor>>(
        std::filesystem::path directory, std::string repository, std::string revision)>;

    FlashExecutorMaker flashExecutor;
    // Models that take images, audio or video.
    ContainerLoader visionLanguage;
    // The unified media processor of "CM-GEMMA4-12B-IT-4B".
    ProcessorMaker gemma4UnifiedProcessor;
    // The frame-video processor (video as a contact sheet, at most 60 frames) over the Gemma 4
    // image processor its configuration describes, for the larger Gemma 4 models.
    ConfiguredProcessorMaker gemma4FrameVideoProcessor;
    // The pinned Nemotron model through its compatibility factory.
    PinnedContainerLoader nemotron;
    // Every other model: the library's generic loading.
    ContainerLoader generic;
    // The pins the BrightArc memory profile is derived against.
    BrightArcPinnedModel brightArcPin = BrightArcPinnedModel::production();

    // The native BrightArc executor checked against `pin` (tokenizer from the model folder unless
    // `tokenizerLoader` is given).
    static FlashExecutorMaker nativeFlashExecutor(BrightArcPinnedModel pin,
                                                  std::shared_ptr<const models::TokenizerLoader> tokenizerLoader = nullptr);

    // The model library's vision-language factory and generic loading with the folder tokenizer
    // loader, the Gemma 4 processors, the Nemotron compatibility factory checked against
    // `nemotronPin` (the production pin approves nothing until a revision and a configuration
    // digest are pinned), run on `blockingExecutor` (which must outlive the engine), and the
    // native BrightArc executor against the production pin (which, likewise, refuses every
    // checkpoint until its revision and digest are pinned).
    static MLXModelLoaders production(Executor& blockingExecutor,
                                      NemotronPinnedModel nemotronPin = NemotronPinnedModel::production());
};

}  // namespace korvel::runtime
