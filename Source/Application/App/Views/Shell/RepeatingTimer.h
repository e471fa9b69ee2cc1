#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace korvel {

// A clock that calls a job at a fixed interval until stopped, so a view's periodic work can be
// ticked by hand in tests. `start` replaces a running schedule. Main thread only.
class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    virtual void start(std::chrono::milliseconds interval, std::function<void()> job) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    // The main thread's event-loop timer, precise (no coalescing).
    static std::unique_ptr<RepeatingTimer> eventLoop();
};

}  // namespace korvel
