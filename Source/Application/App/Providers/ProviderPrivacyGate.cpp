#include "Providers/ProviderPrivacyGate.h"

#include "Providers/PrivateModeError.h"

namespace korvel {

const std::shared_ptr<ProviderPrivacyGate>& ProviderPrivacyGate::shared() {
    static const std::shared_ptr<ProviderPrivacyGate> gate = std::make_shared<ProviderPrivacyGate>(false);
    return gate;
}

ProviderPrivacyGate::State ProviderPrivacyGate::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void ProviderPrivacyGate::setEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    if (state_.enabled == enabled) return;
    state_.enabled = enabled;
    ++state_.epoch;  // unsigned: wraps
}

ProviderPrivacyPermit ProviderPrivacyGate::currentPermit() const {
    std::lock_guard guard(lock_);
    if (state_.enabled) throw PrivateModeError(PrivateModeError::Case::localModelsOnly);
    return ProviderPrivacyPermit{state_.epoch};
}

void ProviderPrivacyGate::check(const ProviderPrivacyPermit& permit) const {
    std::lock_guard guard(lock_);
    if (state_.enabled) throw PrivateModeError(PrivateModeError::Case::localModelsOnly);
    if (state_.epoch != permit.epoch) throw PrivateModeError(PrivateModeError::Case::operationInvalidated);
}

}  // namespace korvel
