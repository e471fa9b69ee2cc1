/*
 * Decides whether provider transfers may start and stops the running ones when Private Mode is
 * switched on. An operation takes a permit first and presents it again to `check` or `resume`; the
 * flag, the epoch and the task table share one mutex, so each decision sees a consistent state.
 */
#include "Providers/ProviderPrivacyGate.h"

#include <vector>

#include "Foundation/StandardUserDefaults.h"
#include "Providers/PrivateModeError.h"

namespace korvel {

const std::shared_ptr<ProviderPrivacyGate>& ProviderPrivacyGate::shared() {
    static const std::shared_ptr<ProviderPrivacyGate> gate = [] {
        // A file that exists but cannot be read may have held the choice: it fails closed, also
        // once a write moved it aside.
        const auto defaults = standardUserDefaults();
        return std::make_shared<ProviderPrivacyGate>(defaults->wasUnreadable() || initiallyPrivate(defaults->rawValue(enabledKey)));
    }();
    return gate;
}

bool ProviderPrivacyGate::initiallyPrivate(const std::optional<std::string>& storedValue) {
    if (!storedValue) return false;
    return *storedValue != "false";
}

ProviderPrivacyGate::State ProviderPrivacyGate::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void ProviderPrivacyGate::setEnabled(bool enabled) {
    std::vector<std::shared_ptr<ProviderPrivacyTask>> toCancel;
    {
        std::lock_guard guard(lock_);
        if (state_.enabled == enabled) return;
        state_.enabled = enabled;
        // Makes earlier permits stale for good: a permit taken at epoch 0 meets epoch 2 after
        // switching on and off again, and is refused as `operationInvalidated`.
        ++state_.epoch;  // unsigned: wraps
        // The entries stay until each transport removes its own.
        if (enabled) {
            for (const auto& [identifier, task] : tasks_) toCancel.push_back(task);
        }
    }
    // Runs without the lock, so a cancelled transfer can call `remove`, which takes the same
    // non-recursive mutex. The copied pointers keep each task alive even if its entry is erased
    // meanwhile.
    for (const auto& task : toCancel) task->cancel();
}

ProviderPrivacyPermit ProviderPrivacyGate::currentPermit() const {
    std::lock_guard guard(lock_);
    if (state_.enabled) throw PrivateModeError(PrivateModeError::Case::localModelsOnly);
    return ProviderPrivacyPermit{state_.epoch};
}

void ProviderPrivacyGate::check(const ProviderPrivacyPermit& permit) const {
    std::lock_guard guard(lock_);
    checkLocked(permit);
}

// The caller must hold `lock_`. Private Mode is tested first, so a stale permit reports
// `localModelsOnly` while the mode is on.
void ProviderPrivacyGate::checkLocked(const ProviderPrivacyPermit& permit) const {
    if (state_.enabled) throw PrivateModeError(PrivateModeError::Case::localModelsOnly);
    if (state_.epoch != permit.epoch) throw PrivateModeError(PrivateModeError::Case::operationInvalidated);
}

void ProviderPrivacyGate::resume(const std::shared_ptr<ProviderPrivacyTask>& task, const ProviderPrivacyPermit& permit) {
    std::lock_guard guard(lock_);
    checkLocked(permit);
    // Registered before it starts: a transfer that ends at once on another thread waits for the
    // lock in `remove` and then finds its entry to erase.
    tasks_[task->identifier()] = task;
    task->resume();
}

void ProviderPrivacyGate::remove(std::uint64_t taskIdentifier) {
    std::lock_guard guard(lock_);
    tasks_.erase(taskIdentifier);
}

std::size_t ProviderPrivacyGate::taskCount() const {
    std::lock_guard guard(lock_);
    return tasks_.size();
}

}  // namespace korvel
