#pragma once

#include <mutex>

namespace korvel::brightarc {

// The stop flag of one running BrightArc generation, shared by the runtime engine (which sets it
// when it cancels the generation or unloads every model), the stream and the executor (which
// reads it between steps). Every read and write holds `lock`, because the executor reads while
// another thread cancels. Once set it is never cleared. Hold it by shared pointer.
class KORVELFlashCancellation final {
public:
    mutable std::mutex lock;
    bool cancelled = false;

    // Sets the flag under the lock.
    void cancel() {
        const std::lock_guard guard(lock);
        cancelled = true;
    }
    // Reads the flag under the lock.
    bool isCancelled() const {
        const std::lock_guard guard(lock);
        return cancelled;
    }
};

}  // namespace korvel::brightarc
