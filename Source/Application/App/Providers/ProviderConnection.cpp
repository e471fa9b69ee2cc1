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
        case ProviderImageInputMode::automatic:
            return model->capabilities && model->capabilities->isCurrent(*this) &&
                   model->capabilities->state(ProviderCapabilities::Feature::images) == ProviderCapabilities::State::supported;
    }
    return false;
}

std::string ProviderConnection::imageInputStatus(std::string_view modelID) const {
    const auto model = std::find_if(models.begin(), models.end(), [&](const ProviderModelChoice& choice) { return choice.id == modelID; });
    if (model == models.end()) return "This model is not configured in this connection.";
    switch (model->imageInputMode.value_or(ProviderImageInputMode::automatic)) {
        case ProviderImageInputMode::enabled:
            return "Image input is enabled by your configuration. This does not establish provider or model compatibility.";
        case ProviderImageInputMode::disabled:
            return "Image input is disabled for this Client model. Change Image input in Settings → Client → Models to enable it.";
        case ProviderImageInputMode::automatic: break;
    }
    if (!model->capabilities || !model->capabilities->isCurrent(*this)) {
        return "Image capability is unknown or stale. Discover metadata, or enable Image input for this model in Settings → Client → "
               "Models if your provider supports it.";
    }
    switch (model->capabilities->state(ProviderCapabilities::Feature::images)) {
        case ProviderCapabilities::State::supported:
            return "Image input is enabled from the provider's current declaration; a declaration is not an image inference test.";
        case ProviderCapabilities::State::unsupported:
            return "The provider declares image input unsupported. You can review or override Image input in Settings → Client → "
                   "Models.";
        case ProviderCapabilities::State::unknown: break;
    }
    return "Image capability was not declared. If the provider supports images, enable Image input for this model in Settings → "
           "Client → Models.";
}

}  // namespace korvel
