/*
 * Ready jobs and timers sit behind one mutex, and runOne is where a job leaves them. It queues the
 * timers now due behind the jobs already ready, then runs the front one. runUntilIdle repeats
 * this, and advanceTo alternates it with jumps of the clock.
 */
#include "KORVELPlatform/Async/TestExecutor.h"

namespace korvel {

// The virtual clock starts well away from zero so that "deadline minus a duration" never
// underflows in code under test.
TestExecutor::TestExecutor() : now_(TimePoint(std::chrono::hours(24))) {}

TestExecutor::~TestExecutor() = default;

void TestExecutor::post(Job job) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(job));
}

TimerHandle TestExecutor::postAt(TimePoint deadline, Job job) {
    std::lock_guard lock(mutex_);
    return timers_.add(deadline, std::move(job));
}

bool TestExecutor::isCurrent() const { return Executor::current() == this; }

bool TestExecutor::hasWaitingJobs() {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) return true;
    const auto deadline = timers_.nextDeadline();
    return deadline && *deadline <= now_;
}

Executor::TimePoint TestExecutor::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool TestExecutor::runOne() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        timers_.takeDue(now_, due_);
        for (auto& dueJob : due_) ready_.push_back(std::move(dueJob));
        due_.clear();
        if (ready_.empty()) return false;
        job = std::move(ready_.front());
        ready_.pop_front();
    }
    // The mutex is free again here, so the job may post, set timers or read the clock without
    // deadlocking.
    CurrentScope scope(this);
    job();
    return true;
}

std::size_t TestExecutor::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

std::optional<Executor::TimePoint> TestExecutor::nextDeadline() {
    std::lock_guard lock(mutex_);
    return timers_.nextDeadline();
}

void TestExecutor::advance(Clock::duration delay) { advanceTo(now() + delay); }

void TestExecutor::advanceTo(TimePoint target) {
    // Ready jobs run before the clock moves, so a timer they set relative to now() counts from the
    // old time.
    runUntilIdle();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            const auto next = timers_.nextDeadline();
            if (!next || *next > target) {
                if (target > now_) now_ = target;
                break;
            }
            // From 10 s to a target of 20 s with timers at 12 s and 15 s, the clock stops at 12,
            // 15 and 20. An overdue deadline never turns it back.
            if (*next > now_) now_ = *next;
        }
        runUntilIdle();
    }
    runUntilIdle();
}

}  // namespace korvel
