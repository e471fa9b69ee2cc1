#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/TimerQueue.h"

namespace korvel {

// A single-threaded executor for tests, with a virtual clock that moves only when the test says
// so. Jobs run on the thread that calls `runUntilIdle` or `advance`; any thread may post. Timers
// of seconds or hours are tested in microseconds.
class TestExecutor final : public Executor {
public:
    TestExecutor();
    ~TestExecutor() override;

    void post(Job job) override;
    TimerHandle postAt(TimePoint deadline, Job job) override;
    bool isCurrent() const override;
    bool hasWaitingJobs() override;
    TimePoint now() const override;

    // Runs every ready job and every timer due at the current virtual time, including the work
    // those jobs post, until none is left. Returns how many jobs ran.
    std::size_t runUntilIdle();

    // Moves the clock forward by `delay`, stopping at each timer's deadline on the way to run it
    // and everything it starts.
    void advance(Clock::duration delay);
    void advanceTo(TimePoint target);

    std::optional<TimePoint> nextDeadline();

private:
    bool runOne();

    mutable std::mutex mutex_;
    std::deque<Job> ready_;
    detail::TimerQueue timers_;
    std::vector<Job> due_;
    TimePoint now_;
};

}  // namespace korvel
