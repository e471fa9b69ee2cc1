/*
 * Each thread runs the same loop: under the mutex it queues due timers as ready jobs, then either
 * runs one job unlocked or sleeps. A post, a new earliest deadline or the destructor wakes
 * sleepers.
 */
#include "KORVELPlatform/Async/ThreadPool.h"

#include <cassert>

namespace korvel {

ThreadPool::ThreadPool(std::size_t threadCount) {
    assert(threadCount > 0);
    threads_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a thread between testing the flag and starting to wait cannot
        // miss the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void ThreadPool::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(job));
    }
    wake_.notify_one();
}

TimerHandle ThreadPool::postAt(TimePoint deadline, Job job) {
    TimerHandle handle;
    bool earliest = false;
    {
        std::lock_guard lock(mutex_);
        const auto before = timers_.nextDeadline();
        handle = timers_.add(deadline, std::move(job));
        earliest = !before || deadline < *before;
    }
    // Sleeping threads wait for the old earliest deadline; one of them must learn of the new one.
    if (earliest) wake_.notify_one();
    return handle;
}

bool ThreadPool::isCurrent() const { return Executor::current() == this; }

bool ThreadPool::hasWaitingJobs() {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) return true;
    const auto deadline = timers_.nextDeadline();
    return deadline && *deadline <= Clock::now();
}

void ThreadPool::run() {
    CurrentScope scope(this);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        timers_.takeDue(Clock::now(), due_);
        for (auto& job : due_) ready_.push_back(std::move(job));
        // This thread runs just one of them, and nothing has notified the others of timer jobs.
        if (due_.size() > 1) wake_.notify_all();
        due_.clear();
        if (!ready_.empty()) {
            Job job = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            job();
            // Destroys the job's captures while unlocked, since a destructor that posts to this
            // pool would otherwise deadlock.
            job = nullptr;
            lock.lock();
            continue;
        }
        if (const auto deadline = timers_.nextDeadline()) {
            // Early or spurious wake-ups are harmless: the loop looks at everything again.
            wake_.wait_until(lock, *deadline);
        } else {
            wake_.wait(lock);
        }
    }
}

}  // namespace korvel
