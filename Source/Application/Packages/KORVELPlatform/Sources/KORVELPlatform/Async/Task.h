#pragma once

#include <cassert>
#include <concepts>
#include <coroutine>
#include <exception>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

template <class T = void>
class Task;

namespace detail {

// What every coroutine of this toolkit knows about itself: the executor it runs on, the stop
// token it answers to, and whom to resume when it ends.
struct PromiseBase {
    Executor* executor = nullptr;
    std::stop_token stopToken;
    bool stopTokenChosen = false;
    std::coroutine_handle<> continuation;
    Executor* continuationExecutor = nullptr;

    bool onOwnExecutor() const { return executor == nullptr || executor->isCurrent(); }

    template <class Awaitable>
    auto await_transform(Awaitable&& awaitable);
};

template <class A>
concept HasMemberCoAwait = requires(A&& awaitable) { std::forward<A>(awaitable).operator co_await(); };

template <class A>
decltype(auto) awaiterOf(A&& awaitable) {
    if constexpr (HasMemberCoAwait<A>) {
        return std::forward<A>(awaitable).operator co_await();
    } else {
        return std::forward<A>(awaitable);
    }
}

// Wraps every awaited thing so that the coroutine checks, each time it resumes, that it is back on
// its own executor. A resumption anywhere else is a bug in an awaitable, caught here.
template <class Inner>
struct CheckedAwaiter {
    Inner inner;
    PromiseBase* promise;

    bool await_ready() { return inner.await_ready(); }
    template <class P>
    auto await_suspend(std::coroutine_handle<P> handle) {
        return inner.await_suspend(handle);
    }
    decltype(auto) await_resume() {
        assert(promise->onOwnExecutor() && "a task resumed off its own executor");
        return inner.await_resume();
    }
};

template <class Awaitable>
auto PromiseBase::await_transform(Awaitable&& awaitable) {
    using Inner = decltype(awaiterOf(std::forward<Awaitable>(awaitable)));
    return CheckedAwaiter<Inner>{awaiterOf(std::forward<Awaitable>(awaitable)), this};
}

// At the end of a task: hand control back to the awaiting coroutine, directly when both run on
// the same executor, else by a post to the awaiter's executor.
struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
        PromiseBase& promise = handle.promise();
        std::coroutine_handle<> continuation = promise.continuation;
        if (!continuation) return std::noop_coroutine();
        if (promise.continuationExecutor == promise.executor) return continuation;
        promise.continuationExecutor->post([continuation] { continuation.resume(); });
        return std::noop_coroutine();
    }
    void await_resume() noexcept {}
};

template <class T>
struct ReturnValue {
    std::variant<std::monostate, T, std::exception_ptr> result;
    template <class U>
        requires std::convertible_to<U&&, T>
    void return_value(U&& value) {
        result.template emplace<1>(std::forward<U>(value));
    }
    T take() {
        if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
        assert(result.index() == 1);
        return std::move(std::get<1>(result));
    }
};

template <>
struct ReturnValue<void> {
    std::variant<std::monostate, std::monostate, std::exception_ptr> result;
    void return_void() { result.emplace<1>(); }
    void take() {
        if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
    }
};

// `co_await currentStopToken()` / `co_await currentExecutor()` from inside a task.
struct CurrentStopTokenAwaiter {
    std::stop_token token;
    bool await_ready() { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        token = handle.promise().stopToken;
        return false;
    }
    std::stop_token await_resume() { return std::move(token); }
};

struct CurrentExecutorAwaiter {
    Executor* executor = nullptr;
    bool await_ready() { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        executor = handle.promise().executor;
        return false;
    }
    Executor& await_resume() { return *executor; }
};

}  // namespace detail

// A lazy coroutine producing a T. Nothing runs until it is awaited or started (`start`,
// `detach`). Awaited from another task it runs on that task's executor with that task's stop
// token, unless `on` bound it elsewhere; either way the awaiting task resumes on its own executor.
// Move-only; destroying a task that never started destroys its frame.
template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseBase, detail::ReturnValue<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        detail::FinalAwaiter final_suspend() noexcept { return {}; }
        void unhandled_exception() { this->result.template emplace<2>(std::current_exception()); }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Binds the task to run on `executor` when awaited.
    Task on(Executor& executor) && {
        handle_.promise().executor = &executor;
        return std::move(*this);
    }

    // Makes the task answer to `token` instead of its awaiter's.
    Task withStopToken(std::stop_token token) && {
        handle_.promise().stopToken = std::move(token);
        handle_.promise().stopTokenChosen = true;
        return std::move(*this);
    }

    struct Awaiter {
        std::coroutine_handle<promise_type> handle;
        bool await_ready() { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) {
            promise_type& child = handle.promise();
            detail::PromiseBase& caller = parent.promise();
            if (child.executor == nullptr) child.executor = caller.executor;
            if (!child.stopTokenChosen) child.stopToken = caller.stopToken;
            child.continuation = parent;
            child.continuationExecutor = caller.executor;
            if (child.executor == caller.executor) return handle;
            child.executor->post([h = handle] { h.resume(); });
            return std::noop_coroutine();
        }
        T await_resume() { return handle.promise().take(); }
    };
    Awaiter operator co_await() && {
        assert(handle_ && "a task is awaited once");
        return Awaiter{handle_};
    }

    std::coroutine_handle<promise_type> release() { return std::exchange(handle_, nullptr); }

private:
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

// The stop token of the calling task.
inline detail::CurrentStopTokenAwaiter currentStopToken() { return {}; }

// The executor of the calling task.
inline detail::CurrentExecutorAwaiter currentExecutor() { return {}; }

// Runs `function` on `executor` and gives its result back to the awaiting task on the task's own
// executor: the way to do blocking or parallel work from a strand.
template <class F>
auto runOn(Executor& executor, F function) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto body = [](F f) -> Task<R> { co_return f(); };
    return body(std::move(function)).on(executor);
}

}  // namespace korvel
