#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace korvel {

class TimerState;

// A job scheduled with `Executor::postAt`. `cancel()` keeps the job from running when it has not
// started yet; it reports whether it did. Copies share the one timer; an empty handle cancels
// nothing. Any thread may call it.
class TimerHandle final {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}

    bool cancel() const;
    bool isPending() const;
    explicit operator bool() const { return state_ != nullptr; }
    const std::shared_ptr<TimerState>& state() const { return state_; }

private:
    std::shared_ptr<TimerState> state_;
};

// Where work runs. Four kinds stand behind this one interface: `Strand` (one job at a time, an
// actor's queue), `ThreadPool`, `TestExecutor` (a virtual clock for tests) and, in the
// application, the Qt main-thread executor. Every method may be called from any thread.
//
// An executor must outlive every job and every task bound to it.
class Executor {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Job = std::function<void()>;

    virtual ~Executor() = default;

    // Runs `job` soon, never inside this call.
    virtual void post(Job job) = 0;

    // Runs `job` once `now()` has reached `deadline`. Jobs with equal deadlines run in the order
    // they were scheduled.
    virtual TimerHandle postAt(TimePoint deadline, Job job) = 0;

    // True while the calling thread runs a job of this executor.
    virtual bool isCurrent() const = 0;

    // Whether jobs of this executor (or due timers) may be waiting for a thread. A long job that
    // gives way between its steps need only do so while this is true. Executors that cannot tell
    // answer true.
    virtual bool hasWaitingJobs() { return true; }

    // The executor's clock: monotonic real time, or a test's virtual time.
    virtual TimePoint now() const { return Clock::now(); }

    TimerHandle postAfter(Clock::duration delay, Job job) { return postAt(now() + delay, std::move(job)); }

    // The executor whose job the calling thread is running, or null.
    static Executor* current();

protected:
    // Marks the calling thread as running jobs of `executor` for the scope's lifetime; scopes nest
    // (a strand's jobs run inside a pool's job).
    class CurrentScope final {
    public:
        explicit CurrentScope(Executor* executor);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        Executor* previous_;
    };
};

// The shared state of one scheduled job. Executors claim it before running the job; the first of
// claim and cancel wins.
class TimerState final {
public:
    explicit TimerState(std::shared_ptr<std::atomic<std::size_t>> cancelledCount = nullptr)
        : cancelledCount_(std::move(cancelledCount)) {}

    // Pending → running. False when the timer was cancelled.
    bool claim();
    // Pending → cancelled. False when the job already started or was cancelled before.
    bool cancel();
    bool isPending() const { return state_.load(std::memory_order_acquire) == pending; }
    bool isCancelled() const { return state_.load(std::memory_order_acquire) == cancelled; }

    // A timer of an underlying executor that carries this one; cancelled with it so that it does
    // not linger until its deadline.
    void link(TimerHandle inner);

private:
    static constexpr int pending = 0;
    static constexpr int running = 1;
    static constexpr int cancelled = 2;
    std::atomic<int> state_{pending};
    std::shared_ptr<std::atomic<std::size_t>> cancelledCount_;
    std::mutex linkMutex_;
    TimerHandle linked_;
};

}  // namespace korvel
