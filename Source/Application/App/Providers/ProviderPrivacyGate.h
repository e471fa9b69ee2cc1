#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace korvel {

// Proof that a Client operation started while provider access was allowed: the gate's epoch at
// that moment.
struct ProviderPrivacyPermit {
    std::uint64_t epoch = 0;

    friend bool operator==(const ProviderPrivacyPermit&, const ProviderPrivacyPermit&) = default;
};

// The process-wide gate every Client network path consults. `enabled` is true in Private Mode;
// `epoch` advances (wrapping) on every switch, so a permit taken before a switch never starts or
// continues network work again, even after Private Mode was switched off. Any thread.
class ProviderPrivacyGate final {
public:
    struct State {
        bool enabled = false;
        std::uint64_t epoch = 0;
    };

    explicit ProviderPrivacyGate(bool initiallyPrivate) : state_{initiallyPrivate, 0} {}
    ProviderPrivacyGate(const ProviderPrivacyGate&) = delete;
    ProviderPrivacyGate& operator=(const ProviderPrivacyGate&) = delete;

    // The one gate of the process, created on first use with Private Mode off.
    static const std::shared_ptr<ProviderPrivacyGate>& shared();

    // Both fields, read together under the lock.
    State state() const;
    // Switches Private Mode; a switch to the current value changes nothing, not even the epoch.
    void setEnabled(bool enabled);
    // A permit carrying the current epoch; throws PrivateModeError(localModelsOnly) in Private Mode.
    ProviderPrivacyPermit currentPermit() const;
    // Throws PrivateModeError: localModelsOnly in Private Mode, operationInvalidated when the
    // epoch moved since the permit was taken.
    void check(const ProviderPrivacyPermit& permit) const;

private:
    mutable std::mutex lock_;
    State state_;
};

}  // namespace korvel
