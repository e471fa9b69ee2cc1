/*
 * Keeps a loaded model's parts together and runs input preparation on a separate executor. The
 * processor is the one part that can be replaced, so it is read and written under a mutex.
 */
#include "KORVELModels/ModelContainer.h"

#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelExecutors.h"

namespace korvel::models {

namespace {

// Holds the processor for the whole preparation, whatever happens to the container meanwhile.
Task<LMInput> prepareWith(std::shared_ptr<const UserInputProcessor> processor, UserInput input) {
    co_return co_await processor->prepare(std::move(input)).on(inputPreparationExecutor());
}

}  // namespace

ModelContainer::ModelContainer(ModelContext context)
    : configuration_(std::move(context.configuration)),
      model_(std::move(context.model)),
      tokenizer_(std::move(context.tokenizer)),
      checkpointFiles_(std::move(context.checkpointFiles)),
      processor_(std::move(context.processor)) {
    // The members are tested, since the context's pointers have been moved from by now.
    if (!model_ || !tokenizer_ || !processor_) throw ModelError("A model container needs a model, a tokenizer and an input processor.");
}

std::shared_ptr<const UserInputProcessor> ModelContainer::processor() const {
    std::lock_guard lock(processorMutex_);
    // Returns a copy taken under the lock, so a later replacement cannot free a processor still in
    // use.
    return processor_;
}

void ModelContainer::setProcessor(std::shared_ptr<const UserInputProcessor> processor) {
    if (!processor) throw ModelError("A model container needs an input processor.");
    std::lock_guard lock(processorMutex_);
    processor_ = std::move(processor);
}

// The processor is fetched here, at the call, and handed to a free function, so the task holds no
// reference to the container.
Task<LMInput> ModelContainer::prepare(UserInput input) const { return prepareWith(processor(), std::move(input)); }

}  // namespace korvel::models
