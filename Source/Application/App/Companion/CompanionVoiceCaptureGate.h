#pragma once

#include <mutex>

namespace korvel {

// Whether configuration changes of the microphone are still wanted: opened as the last step of a
// successful start, closed whenever observation ends. Any thread; the lock is held for one
// access only.
class CompanionVoiceCaptureGate final {
public:
    bool isActive() const {
        std::lock_guard guard(lock_);
        return active_;
    }
    void setActive(bool active) {
        std::lock_guard guard(lock_);
        active_ = active;
    }

private:
    mutable std::mutex lock_;
    bool active_ = false;
};

}  // namespace korvel
