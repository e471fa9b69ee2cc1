#pragma once

#include <memory>

#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELPlatform/UserDefaults.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderPrivacyGate.h"

namespace korvel {

// The Private Mode preference the views and the workspace model bind to. It starts from the
// gate (which read the stored choice once) and switches the gate before anything else, so
// traffic stops before any view shows the change and before the choice is stored. Confined to
// the thread that made it (the main thread).
class StoredPrivateModePreferences final : public PrivateModePreferences {
public:
    StoredPrivateModePreferences(std::shared_ptr<ProviderPrivacyGate> gate, std::shared_ptr<UserDefaults> defaults);
    ~StoredPrivateModePreferences() override;

    bool isEnabled() const override { return enabled_(); }
    // The gate, then `isEnabled` (heard only on a real change, by the registrar's observers and
    // then `changes()`), then the stored Boolean. A failed write is logged and otherwise ignored:
    // the gate governs traffic for the rest of the process.
    void setEnabled(bool enabled) override;

    // Observers of the property "isEnabled".
    ObservationRegistrar& registrar() { return registrar_; }

private:
    std::shared_ptr<ProviderPrivacyGate> gate_;
    std::shared_ptr<UserDefaults> defaults_;
    OwningThreadExecutor thread_;  // the registrar's: the owning thread; it runs no jobs
    ObservationRegistrar registrar_{thread_};
    Observed<bool> enabled_;
    ObservationRegistrar::Subscription forwarding_;
};

}  // namespace korvel
