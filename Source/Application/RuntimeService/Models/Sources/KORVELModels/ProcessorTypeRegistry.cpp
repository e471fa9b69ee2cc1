/*
 * Keeps a mutex-guarded map from model type to creator; a lookup returns a copy, so the creator
 * runs outside the lock.
 */
#include "KORVELModels/ProcessorTypeRegistry.h"

#include "KORVELModels/Gemma4Processor.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

void ProcessorTypeRegistry::registerProcessorType(const std::string& modelType, ProcessorCreator creator) {
    // An empty function is how a lookup reports an unknown type, so it cannot be registered.
    if (!creator) throw ModelError("A processor type needs a creator.");
    std::lock_guard lock(mutex_);
    // Registering a type again replaces its creator.
    creators_[modelType] = std::move(creator);
}

ProcessorCreator ProcessorTypeRegistry::creator(const std::string& modelType) const {
    std::lock_guard lock(mutex_);
    const auto found = creators_.find(modelType);
    return found == creators_.end() ? ProcessorCreator{} : found->second;
}

const std::shared_ptr<ProcessorTypeRegistry>& ProcessorTypeRegistry::shared() {
    // Built once, on first use, even when threads race here.
    static const auto registry = std::make_shared<ProcessorTypeRegistry>(std::map<std::string, ProcessorCreator>{
        {"gemma4", &Gemma4Processor::create},
    });
    return registry;
}

}  // namespace korvel::models
