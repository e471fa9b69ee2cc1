#pragma once

#include <memory>
#include <mutex>

#include "KORVELModels/CheckpointFiles.h"
#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/ModelConfiguration.h"
#include "KORVELModels/Tokenizer.h"
#include "KORVELModels/UserInputProcessor.h"

namespace korvel::models {

// What a factory loads: the model with its tokenizer, input processor and configuration.
struct ModelContext {
    ModelConfiguration configuration;
    std::shared_ptr<const LanguageModel> model;
    std::shared_ptr<const UserInputProcessor> processor;
    std::shared_ptr<const Tokenizer> tokenizer;
    // The weight files the model maps; null for a model whose weights are not mapped files.
    std::shared_ptr<const CheckpointFiles> checkpointFiles = nullptr;
};

// A loaded model ready to generate: the model, its tokenizer, its input processor and its
// configuration. The model, tokenizer and configuration never change; the processor can be
// replaced (`setProcessor`), and a `prepare` uses the one that was set when it was called. Every
// method may be called from any thread, and `prepare` may run while the same model generates.
// The container owns the model's weights: dropping the last reference frees their buffers and
// unmaps their files (unless a caller still holds the model or a parameter).
class ModelContainer final {
public:
    // ModelError when the context lacks a model, processor or tokenizer.
    explicit ModelContainer(ModelContext context);

    const std::shared_ptr<const LanguageModel>& model() const { return model_; }
    const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }
    const ModelConfiguration& configuration() const { return configuration_; }
    // The weight files the model maps (see CheckpointFiles); null when it maps none.
    const std::shared_ptr<const CheckpointFiles>& checkpointFiles() const { return checkpointFiles_; }

    std::shared_ptr<const UserInputProcessor> processor() const;
    // ModelError for a null processor.
    void setProcessor(std::shared_ptr<const UserInputProcessor> processor);

    // Turns `input` into model input with the current processor, on the library's input
    // preparation executor: the awaiting task's own executor (a strand) stays free meanwhile and
    // the task resumes on it. Throws what the processor throws.
    Task<LMInput> prepare(UserInput input) const;

private:
    ModelConfiguration configuration_;
    std::shared_ptr<const LanguageModel> model_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::shared_ptr<const CheckpointFiles> checkpointFiles_;
    mutable std::mutex processorMutex_;
    std::shared_ptr<const UserInputProcessor> processor_;
};

}  // namespace korvel::models
