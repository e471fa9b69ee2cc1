/*
 * Keeps credentials in a map and raises its counters before any check, so refused calls are
 * counted too.
 */
#include "Providers/ProviderCredentialMemoryStore.h"

#include "Providers/ProviderClientError.h"

namespace korvel {

std::string ProviderCredentialMemoryStore::read(const UUID& reference) const {
    ++reads;
    const auto found = items.find(reference);
    // An injected failure and a missing item give the same text, so callers cannot tell them
    // apart.
    if (failRead || found == items.end()) throw ProviderClientError::invalid(unavailableText());
    return found->second;
}

void ProviderCredentialMemoryStore::write(std::string_view text, const UUID& reference) {
    ++writes;
    // Runs before the injected failure, so unstorable text gets its own refusal even while
    // `failWrite` is set.
    checkStorable(text);
    if (failWrite || items.contains(reference)) throw ProviderClientError::invalid(saveFailedText());
    items.emplace(reference, std::string(text));
}

void ProviderCredentialMemoryStore::remove(const UUID& reference) {
    ++removals;
    if (failRemove) throw ProviderClientError::invalid(removeFailedText());
    // Erasing an absent key does nothing, which makes a repeated removal succeed.
    items.erase(reference);
}

std::vector<UUID> ProviderCredentialMemoryStore::references() const {
    if (failList) throw ProviderClientError::invalid(unavailableText());
    std::vector<UUID> found;
    for (const auto& item : items) found.push_back(item.first);
    return found;
}

}  // namespace korvel
