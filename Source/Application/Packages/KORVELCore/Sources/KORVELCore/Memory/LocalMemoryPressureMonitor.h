#pragma once

// Watches the host's memory pressure on its own thread and reports each change of level (normal,
// high or critical) to one handler. It arms a kernel pressure-stall trigger where the kernel
// allows it, so a stall wakes it at once, and besides reads the level every poll interval with
// the sampler's classifier, which is how it notices calm returning (and all it does where no
// trigger can be armed).
//
// Hysteresis lives here, not in the sampler: a higher level is reported at the first reading
// that shows it; a lower one only after `readingsBeforeLowering` readings in a row below the
// current level, and then as the highest level among them. A failed reading changes nothing.
//
// The handler runs on the monitor's thread, one call at a time, and must not destroy the
// monitor. The destructor stops and joins the thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "KORVELCore/Memory/LocalHostMemorySampler.h"
#include "KORVELCore/Memory/LocalMemoryCodes.h"

namespace korvel {

class LocalMemoryPressureMonitor final {
public:
    struct Options {
        std::filesystem::path fileRoot = "/";
        std::chrono::milliseconds pollInterval{1000};
        int readingsBeforeLowering = 5;
        // "some" stall of this long within the window wakes the monitor (microseconds). An
        // unprivileged process may only arm windows that are multiples of 2 s.
        std::uint32_t triggerStallMicroseconds = 150000;
        std::uint32_t triggerWindowMicroseconds = 2000000;
    };
    using Handler = std::function<void(LocalMemoryPressure)>;

    // Starts watching at once; the level starts as normal, so a first reading above it is
    // reported.
    LocalMemoryPressureMonitor(Options options, Handler handler);
    ~LocalMemoryPressureMonitor();
    LocalMemoryPressureMonitor(const LocalMemoryPressureMonitor&) = delete;
    LocalMemoryPressureMonitor& operator=(const LocalMemoryPressureMonitor&) = delete;

    LocalMemoryPressure currentLevel() const { return level_.load(); }
    // Whether a kernel trigger is armed (false on fixture roots and where the kernel refuses).
    bool isTriggerArmed() const { return triggerArmed_.load(); }

private:
    void run();
    void observe(LocalMemoryPressure reading);
    int armTrigger() const;

    Options options_;
    Handler handler_;
    LocalHostMemorySources sources_;
    std::atomic<LocalMemoryPressure> level_{LocalMemoryPressure::normal};
    std::atomic<bool> triggerArmed_{false};
    std::atomic<bool> stopping_{false};
    int wakeDescriptor_ = -1;
    int calmReadings_ = 0;
    LocalMemoryPressure calmHighest_ = LocalMemoryPressure::normal;
    std::thread thread_;
};

}  // namespace korvel
