/*
 * Switches the gate, then the observed value, then the stored Boolean, and relays each completed
 * property change to the `changes()` listeners.
 */
#include "Providers/StoredPrivateModePreferences.h"

#include <string>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Logger.h"

namespace korvel {

StoredPrivateModePreferences::StoredPrivateModePreferences(std::shared_ptr<ProviderPrivacyGate> gate, std::shared_ptr<UserDefaults> defaults)
    : gate_(std::move(gate)), defaults_(std::move(defaults)), enabled_(registrar_, "isEnabled", gate_->state().enabled) {
    // Relaying at didChange lets listeners read the new value. The handler captures `this`; the
    // subscription is the last member, so it is destroyed first.
    forwarding_ = registrar_.observe("isEnabled", [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) changes().notifyChanged();
    });
}

StoredPrivateModePreferences::~StoredPrivateModePreferences() = default;

void StoredPrivateModePreferences::setEnabled(bool enabled) {
    gate_->setEnabled(enabled);
    enabled_.set(enabled);
    // By now the gate and the property have both switched, so a FileError costs only the stored
    // choice.
    try {
        defaults_->setBoolean(ProviderPrivacyGate::enabledKey, enabled);
    } catch (const FileError& error) {
        Logger("PrivateMode").error(std::string("The Private Mode choice could not be stored: ") + error.description());
    }
}

}  // namespace korvel
