#pragma once

#include <memory>
#include <thread>

#include "Application/Workspace/ObservationRegistrar.h"
#include "Application/Workspace/Observed.h"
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
    // The registrar's executor: "current" on the owning thread; it never runs jobs.
    class OwningThread final : public Executor {
    public:
        void post(Job job) override;
        TimerHandle postAt(TimePoint deadline, Job job) override;
        bool isCurrent() const override { return std::this_thread::get_id() == owner_; }

    private:
        std::thread::id owner_ = std::this_thread::get_id();
    };

    std::shared_ptr<ProviderPrivacyGate> gate_;
    std::shared_ptr<UserDefaults> defaults_;
    OwningThread thread_;
    ObservationRegistrar registrar_{thread_};
    Observed<bool> enabled_;
    ObservationRegistrar::Subscription forwarding_;
};

}  // namespace korvel
