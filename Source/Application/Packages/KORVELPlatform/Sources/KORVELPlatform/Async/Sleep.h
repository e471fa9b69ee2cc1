#pragma once

#include <coroutine>
#include <memory>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Waiter.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace detail {
struct SleepAwaiter {
    Executor::Clock::duration delay;
    std::shared_ptr<Waiter> waiter;

    ~SleepAwaiter() {
        if (waiter) waiter->disarm();
    }
    bool await_ready() { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        Executor* executor = handle.promise().executor;
        waiter = std::make_shared<Waiter>();
        TimerHandle timer = executor->postAt(executor->now() + delay, [waiter = waiter] { waiter->resolve(); });
        waiter->setOnCancel([timer] { timer.cancel(); });
        return waiter->arm(handle, executor, handle.promise().stopToken);
    }
    void await_resume() {
        waiter->disarm();
        if (waiter->wasCancelled()) throw CancellationError();
    }
};
}  // namespace detail

// Suspends the calling task for `delay` on its executor's clock (virtual under a TestExecutor).
// Throws `CancellationError` as soon as the task's stop token is stopped, without waiting for the
// deadline, and also when it was stopped before the call.
inline detail::SleepAwaiter sleep(Executor::Clock::duration delay) { return detail::SleepAwaiter{delay, nullptr}; }

}  // namespace korvel
