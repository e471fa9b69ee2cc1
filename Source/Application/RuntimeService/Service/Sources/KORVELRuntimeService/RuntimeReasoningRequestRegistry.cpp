/*
 * Keeps reasoning requests by request ID in a map behind one mutex, which each method holds for
 * its whole body.
 */
#include "KORVELRuntimeService/RuntimeReasoningRequestRegistry.h"

namespace korvel::runtime {

void RuntimeReasoningRequestRegistry::store(const UUID& requestID, RuntimeReasoningRequest request) {
    std::lock_guard lock(mutex_);
    requests_.insert_or_assign(requestID, std::move(request));
}

std::optional<RuntimeReasoningRequest> RuntimeReasoningRequestRegistry::take(const UUID& requestID) {
    // Finding, moving out and erasing share one lock, so of two simultaneous takes for an ID only
    // one gets the entry.
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(requestID);
    if (found == requests_.end()) return std::nullopt;
    RuntimeReasoningRequest request = std::move(found->second);
    requests_.erase(found);
    return request;
}

void RuntimeReasoningRequestRegistry::remove(const UUID& requestID) {
    std::lock_guard lock(mutex_);
    // Erasing an absent ID does nothing, so this may follow a take.
    requests_.erase(requestID);
}

std::optional<RuntimeReasoningRequest> RuntimeReasoningRequestRegistry::entry(const UUID& requestID) const {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(requestID);
    if (found == requests_.end()) return std::nullopt;
    // The copy is made before the lock is released.
    return found->second;
}

}  // namespace korvel::runtime
