#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Proof that a Client operation started while provider access was allowed: the gate's epoch at
// that moment.
struct ProviderPrivacyPermit {
    std::uint64_t epoch = 0;

    friend bool operator==(const ProviderPrivacyPermit&, const ProviderPrivacyPermit&) = default;
};

// A Client transfer as the gate sees it: started by the gate, cancelled by it when Private Mode
// is switched on, and removed from it by its transport when it ends.
class ProviderPrivacyTask {
public:
    virtual ~ProviderPrivacyTask() = default;
    // Unique among the transfers of the process.
    virtual std::uint64_t identifier() const = 0;
    // Starts the transfer. Runs under the gate's lock: quick, and never calls the gate.
    virtual void resume() = 0;
    // Stops the transfer; any thread, never under the gate's lock.
    virtual void cancel() = 0;
};

// The process-wide gate every Client network path consults. `enabled` is true in Private Mode;
// `epoch` advances (wrapping) on every switch, so a permit taken before a switch never starts or
// continues network work again, even after Private Mode was switched off. It also knows every
// running Client transfer, so that switching Private Mode on stops them all. Any thread.
class ProviderPrivacyGate final {
public:
    struct State {
        bool enabled = false;
        std::uint64_t epoch = 0;
    };

    // The user-defaults key of the stored choice.
    static constexpr std::string_view enabledKey = "korvel.tessary.privateMode.enabled";

    explicit ProviderPrivacyGate(bool initiallyPrivate) : state_{initiallyPrivate, 0} {}
    ProviderPrivacyGate(const ProviderPrivacyGate&) = delete;
    ProviderPrivacyGate& operator=(const ProviderPrivacyGate&) = delete;

    // The one gate of the process, created on first use from the choice stored in the standard
    // user defaults, read once, then. A defaults file that exists but cannot be read starts it in
    // Private Mode; only a missing file or key starts it off.
    static const std::shared_ptr<ProviderPrivacyGate>& shared();
    // Whether a stored value (compact JSON, as `UserDefaults::rawValue` gives it) starts the
    // process in Private Mode: none is off, a Boolean is itself, anything else is on, so a
    // damaged or foreign value fails closed.
    static bool initiallyPrivate(const std::optional<std::string>& storedValue);

    // Both fields, read together under the lock.
    State state() const;
    // Switches Private Mode; a switch to the current value changes nothing, not even the epoch.
    // Switching it on cancels every registered transfer, after the lock is released.
    void setEnabled(bool enabled);
    // A permit carrying the current epoch; throws PrivateModeError(localModelsOnly) in Private Mode.
    ProviderPrivacyPermit currentPermit() const;
    // Throws PrivateModeError: localModelsOnly in Private Mode, operationInvalidated when the
    // epoch moved since the permit was taken.
    void check(const ProviderPrivacyPermit& permit) const;
    // Refuses as `check` does; otherwise registers `task` and starts it, both under the lock, so
    // no transfer starts unseen by a concurrent switch.
    void resume(const std::shared_ptr<ProviderPrivacyTask>& task, const ProviderPrivacyPermit& permit);
    // Forgets a transfer that ended; an unknown identifier does nothing.
    void remove(std::uint64_t taskIdentifier);
    // The transfers registered and not yet removed.
    std::size_t taskCount() const;

private:
    void checkLocked(const ProviderPrivacyPermit& permit) const;

    mutable std::mutex lock_;
    State state_;
    std::map<std::uint64_t, std::shared_ptr<ProviderPrivacyTask>> tasks_;
};

}  // namespace korvel
