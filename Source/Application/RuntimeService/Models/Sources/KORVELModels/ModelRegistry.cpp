/*
 * Keeps extra stop tokens per repository behind one mutex. Registering a repository again replaces
 * its set rather than merging into it, and a lookup returns a copy that later registrations cannot
 * change.
 */
#include "KORVELModels/ModelRegistry.h"

namespace korvel::models {

void ModelRegistry::registerExtraEOSTokens(const std::string& repository, std::set<std::string> tokens) {
    std::lock_guard lock(mutex_);
    extraEOSTokens_[repository] = std::move(tokens);
}

std::set<std::string> ModelRegistry::extraEOSTokens(const std::string& repository) const {
    std::lock_guard lock(mutex_);
    const auto found = extraEOSTokens_.find(repository);
    return found == extraEOSTokens_.end() ? std::set<std::string>{} : found->second;
}

const std::shared_ptr<ModelRegistry>& ModelRegistry::shared() {
    static const auto registry = std::make_shared<ModelRegistry>();
    return registry;
}

}  // namespace korvel::models
