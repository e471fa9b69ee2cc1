#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace korvel {

// The configuration-change handler of one capture engine: set from the driver's thread, called
// from the engine's. The handler is copied out under the lock and called without it, so it may
// replace or remove itself.
class CaptureChangeHandlerSlot {
public:
    void set(std::function<void()> handler) {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }

    void report() {
        std::function<void()> handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        if (handler) handler();
    }

private:
    std::mutex lock_;
    std::function<void()> handler_;
};

}  // namespace korvel
