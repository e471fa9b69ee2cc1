#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ratio>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// A clock that keeps counting while the system is suspended, unlike the executors' steady clock:
// a wait measured on it ends on time after the lid was closed. In production it reads
// CLOCK_BOOTTIME; tests inject their own reading. Copies read the same source; any thread.
class ContinuousClock final {
public:
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;

    // `read` answers the time since an origin of its choosing; it must never go back.
    explicit ContinuousClock(std::function<duration()> read) : read_(std::move(read)) {}

    // The system's boot-time clock.
    static ContinuousClock system();
    // The clock that goes with work on `executor`: the virtual time of a TestExecutor, else the
    // system's (work on a strand over a TestExecutor is given the test executor's clock
    // explicitly). The executor must outlive the clock.
    static ContinuousClock of(const Executor& executor);

    time_point now() const { return time_point(read_()); }

private:
    std::function<duration()> read_;
};

// Suspends the calling task until `clock` reads `deadline` or later. It waits in slices of at
// most one second on its executor's timer and reads the clock again after each, so time the
// system spent suspended counts at the latest one slice after the resume. Returns at once for a
// deadline already passed. Throws CancellationError as soon as the task's stop token is stopped,
// and when it was stopped before the call.
Task<void> sleepUntil(ContinuousClock clock, ContinuousClock::time_point deadline);

}  // namespace korvel
