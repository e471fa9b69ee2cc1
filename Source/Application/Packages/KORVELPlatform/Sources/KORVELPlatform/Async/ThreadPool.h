#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/TimerQueue.h"

namespace korvel {

// A fixed set of threads that run posted jobs in parallel, in no promised order, and timers on
// the real monotonic clock. Destroying the pool stops it: running jobs finish, jobs not started
// are destroyed without running, and the threads are joined. Never destroy it from one of its
// own jobs.
class ThreadPool final : public Executor {
public:
    explicit ThreadPool(std::size_t threadCount);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(Job job) override;
    TimerHandle postAt(TimePoint deadline, Job job) override;
    bool isCurrent() const override;
    bool hasWaitingJobs() override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> ready_;
    detail::TimerQueue timers_;
    std::vector<Job> due_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace korvel
