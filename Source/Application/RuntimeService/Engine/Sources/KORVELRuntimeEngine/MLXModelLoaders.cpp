/*
 * Builds the set of loaders the engine calls for each model family. Most are small coroutines that
 * move their arguments into a lambda, queue it on the blocking executor and await the result, so
 * the engine's strand is free meanwhile. The container loads also fetch the awaiting task's stop
 * token first and hand it to the library. The BrightArc executor takes another path and uses no
 * blocking executor. Arguments travel by value because a coroutine may outlive the call that
 * started it.
 */
#include "KORVELRuntimeEngine/MLXModelLoaders.h"

#include <stop_token>

#include "KORVELBrightArcNative/KORVELFlashNativeExecutor.h"
#include "KORVELModelAdapters/KORVELGemma4FrameVideoProcessor.h"
#include "KORVELModelAdapters/KORVELGemma4UnifiedProcessor.h"
#include "KORVELModelAdapters/KORVELNemotronLightningCompatibility.h"
#include "KORVELModels/Gemma4Processor.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/TokenizerFolderLoader.h"

namespace korvel::runtime {

namespace {

// Loading blocks its thread, so it runs on `blocking` and answers to the awaiting task's stop
// token. The work is a named task: g++ 12 frees a lambda temporary inside a co_await twice.
Task<std::shared_ptr<models::ModelContainer>> loadVisionLanguage(Executor& blocking, std::filesystem::path directory) {
    // Fetched before the work is queued: the lambda is an ordinary function on another thread and
    // cannot await the token itself.
    const std::stop_token stop = co_await currentStopToken();
    Task<std::shared_ptr<models::ModelContainer>> work = runOn(blocking, [directory = std::move(directory), stop] {
        return models::VLMModelFactory().loadContainer(directory, models::TokenizerFolderLoader(), stop);
    });
    co_return co_await std::move(work);
}

// Follows the same steps as the vision-language load, but calls the library's free loading
// function instead of naming a factory.
Task<std::shared_ptr<models::ModelContainer>> loadGeneric(Executor& blocking, std::filesystem::path directory) {
    const std::stop_token stop = co_await currentStopToken();
    Task<std::shared_ptr<models::ModelContainer>> work = runOn(blocking, [directory = std::move(directory), stop] {
        return models::loadModelContainer(directory, models::TokenizerFolderLoader(), stop);
    });
    co_return co_await std::move(work);
}

// The compatibility factory refuses any repository or revision but the pinned ones before
// anything is read; its creator then checks config.json against the pin's digest.
Task<std::shared_ptr<models::ModelContainer>> loadNemotron(Executor& blocking, NemotronPinnedModel pin, std::filesystem::path directory,
                                                           std::string repository, std::string revision) {
    // One token is taken for the whole load, but it is handed only to the container load; making
    // the factory does not receive it as an argument.
    const std::stop_token stop = co_await currentStopToken();
    // Kept as a named task for the reason given at `loadVisionLanguage`; keep that form when
    // adding further awaits.
    Task<std::shared_ptr<models::LLMModelFactory>> making =
        adapters::KORVELNemotronLightningCompatibility::makeFactory(std::move(repository), std::move(revision), std::move(pin));
    std::shared_ptr<models::LLMModelFactory> factory = co_await std::move(making);
    // The lambda shares ownership of the factory, so the factory stays alive until the load on the
    // other thread has finished with it.
    Task<std::shared_ptr<models::ModelContainer>> work =
        runOn(blocking, [factory = std::move(factory), directory = std::move(directory), stop] {
            return factory->loadContainer(directory, models::TokenizerFolderLoader(), stop);
        });
    co_return co_await std::move(work);
}

// Reading the folder's configuration files blocks too.
Task<std::shared_ptr<const models::UserInputProcessor>> makeGemma4UnifiedProcessor(Executor& blocking, std::filesystem::path directory,
                                                                                   std::shared_ptr<const models::Tokenizer> tokenizer) {
    // The lambda spells out its return type because make_shared yields a pointer to the concrete
    // processor, while the task must carry the const base type. No stop token is passed in, so
    // construction does not look for a stop request once it has begun.
    Task<std::shared_ptr<const models::UserInputProcessor>> work =
        runOn(blocking, [directory = std::move(directory), tokenizer = std::move(tokenizer)]() -> std::shared_ptr<const models::UserInputProcessor> {
            return std::make_shared<KORVELGemma4UnifiedProcessor>(directory, tokenizer);
        });
    co_return co_await std::move(work);
}

// The larger Gemma 4 models: their image processor, with videos turned into a contact sheet of at
// most 60 frames.
Task<std::shared_ptr<const models::UserInputProcessor>> makeGemma4FrameVideoProcessor(Executor& blocking, std::string configuration,
                                                                                      std::shared_ptr<const models::Tokenizer> tokenizer) {
    Task<std::shared_ptr<const models::UserInputProcessor>> work = runOn(
        blocking,
        [configuration = std::move(configuration), tokenizer = std::move(tokenizer)]() -> std::shared_ptr<const models::UserInputProcessor> {
            // Decoding happens inside the lambda, so parsing the configuration text also stays off
            // the engine's strand. The tokenizer pointer is copied, since captures of a
            // non-mutable lambda are const.
            auto images = std::make_shared<models::Gemma4Processor>(models::Gemma4ProcessorConfiguration::decode(configuration), tokenizer);
            return std::make_shared<KORVELGemma4FrameVideoProcessor>(std::move(images), 60);
        });
    co_return co_await std::move(work);
}

// The executor is made on the model library's generation threads; it resumes the engine here.
Task<std::shared_ptr<brightarc::KORVELFlashExecutor>> makeNativeFlashExecutor(BrightArcPinnedModel pin,
                                                                              std::shared_ptr<const models::TokenizerLoader> tokenizerLoader,
                                                                              std::filesystem::path directory, std::string repository,
                                                                              std::string revision) {
    // Only the pin and the tokenizer loader are set; the remaining options keep their defaults. A
    // null loader is passed on as it is.
    brightarc::KORVELFlashNativeExecutor::Options options;
    options.pin = std::move(pin);
    options.tokenizerLoader = std::move(tokenizerLoader);
    Task<std::shared_ptr<brightarc::KORVELFlashNativeExecutor>> making =
        brightarc::KORVELFlashNativeExecutor::make(std::move(directory), std::move(repository), std::move(revision), std::move(options));
    // The result is converted here from the native executor type to the interface pointer that the
    // engine holds.
    co_return co_await std::move(making);
}

}  // namespace

MLXModelLoaders::FlashExecutorMaker MLXModelLoaders::nativeFlashExecutor(BrightArcPinnedModel pin,
                                                                         std::shared_ptr<const models::TokenizerLoader> tokenizerLoader) {
    // The maker may be called repeatedly, so the pin and loader are copied out on each call and
    // stay intact in the closure. The folder, repository and revision belong to a single call and
    // are moved. The coroutine owns its copies and does not depend on the closure while it is
    // suspended.
    return [pin = std::move(pin), tokenizerLoader = std::move(tokenizerLoader)](std::filesystem::path directory, std::string repository,
                                                                                std::string revision) {
        return makeNativeFlashExecutor(pin, tokenizerLoader, std::move(directory), std::move(repository), std::move(revision));
    };
}

MLXModelLoaders MLXModelLoaders::production(Executor& blockingExecutor, NemotronPinnedModel nemotronPin) {
    MLXModelLoaders loaders;
    // The pin's default is already in place once `loaders` is constructed. The maker takes a copy
    // of it, so assigning `brightArcPin` later would change the memory profile's pin but not the
    // one the executor is checked against; replace both together.
    loaders.flashExecutor = nativeFlashExecutor(loaders.brightArcPin);
    // Captures the executor by reference and nothing of `loaders`, so the returned struct can be
    // copied or moved without its functions pointing back at this local.
    loaders.visionLanguage = [&blockingExecutor](std::filesystem::path directory) {
        return loadVisionLanguage(blockingExecutor, std::move(directory));
    };
    loaders.generic = [&blockingExecutor](std::filesystem::path directory) {
        return loadGeneric(blockingExecutor, std::move(directory));
    };
    // The pin lives in the closure and is copied for each load, because `loadNemotron` moves its
    // own copy into the factory. A second load therefore starts from the same pin.
    loaders.nemotron = [&blockingExecutor, pin = std::move(nemotronPin)](std::filesystem::path directory, std::string repository,
                                                                          std::string revision) {
        return loadNemotron(blockingExecutor, pin, std::move(directory), std::move(repository), std::move(revision));
    };
    loaders.gemma4UnifiedProcessor = [&blockingExecutor](std::filesystem::path directory, std::shared_ptr<const models::Tokenizer> tokenizer) {
        return makeGemma4UnifiedProcessor(blockingExecutor, std::move(directory), std::move(tokenizer));
    };
    // Unlike the unified processor, this one receives configuration text and not a folder, so the
    // caller must have read the file already.
    loaders.gemma4FrameVideoProcessor = [&blockingExecutor](std::string configuration, std::shared_ptr<const models::Tokenizer> tokenizer) {
        return makeGemma4FrameVideoProcessor(blockingExecutor, std::move(configuration), std::move(tokenizer));
    };
    return loaders;
}

}  // namespace korvel::runtime
