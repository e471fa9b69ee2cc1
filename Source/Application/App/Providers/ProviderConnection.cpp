#include "Providers/ProviderConnection.h"

#include <algorithm>

namespace korvel {

bool ProviderConnection::hasOutputTokenLimit() const {
    if (hasExplicitOutputTokenLimit) return *hasExplicitOutputTokenLimit;
    return maximumOutputTokens != unsetOutputTokenMaximum;
}

std::optional<std::int64_t> ProviderConnection::resolvedOutputTokenLimit(std::int64_t requested) const {
    const bool limited = hasOutputTokenLimit();
    if (requested > 0) return limited ? std::min(requested, maximumOutputTokens) : requested;
    if (limited) return maximumOutputTokens;
    return std::nullopt;
}

bool ProviderConnection::imageInputEnabled(std::string_view modelID) const {
    const auto model = std::find_if(models.begin(), models.end(), [&](const ProviderModelChoice& choice) { return choice.id == modelID; });
    if (model == models.end()) return false;
    switch (model->imageInputMode.value_or(ProviderImageInputMode::automatic)) {
        case ProviderImageInputMode::enabled: return true;
        case ProviderImageInputMode::disabled: return false;
        case ProviderImageInputMode::automatic: return false;
    }
    return false;
}

}  // namespace korvel
