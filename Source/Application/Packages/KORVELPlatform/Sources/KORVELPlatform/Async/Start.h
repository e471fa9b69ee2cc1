#pragma once

#include <coroutine>
#include <exception>
#include <stop_token>
#include <type_traits>
#include <variant>

#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

// What `start` reports for a task: its value, or an empty marker for a `Task<void>`.
template <class T>
using TaskOutcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// A coroutine that owns itself: it frees its frame when it ends.
struct DetachedCoroutine {
    struct promise_type : PromiseBase {
        DetachedCoroutine get_return_object() {
            return DetachedCoroutine{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;

    void launch(Executor& executor, std::stop_token token) {
        handle.promise().executor = &executor;
        handle.promise().stopToken = std::move(token);
        handle.promise().stopTokenChosen = true;
        executor.post([h = handle] { h.resume(); });
    }
};

template <class T>
DetachedCoroutine runIntoOneShot(Task<T> task, OneShot<TaskOutcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.succeed(std::monostate{});
        } else {
            outcome.succeed(co_await std::move(task));
        }
    } catch (...) {
        outcome.fail(std::current_exception());
    }
}

inline DetachedCoroutine runDetached(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (const CancellationError&) {
    }
}

}  // namespace detail

// Starts `task` on `executor` with `token`; the returned one-shot carries its value or error.
template <class T>
OneShot<TaskOutcome<T>> start(Executor& executor, Task<T> task, std::stop_token token = {}) {
    OneShot<TaskOutcome<T>> outcome;
    detail::runIntoOneShot(std::move(task), outcome).launch(executor, std::move(token));
    return outcome;
}

// Starts `task` on `executor` and forgets it. A task that ends by cancellation ends quietly; any
// other error escaping it terminates the process, since nobody could learn of it: a detached task
// handles its own errors.
inline void detach(Executor& executor, Task<void> task, std::stop_token token = {}) {
    detail::runDetached(std::move(task)).launch(executor, std::move(token));
}

}  // namespace korvel
