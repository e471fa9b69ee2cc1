#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "KORVELPlatform/Async/Waiter.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

// A result that is decided once: the first `succeed` or `fail` wins and every later one is
// ignored (a reply racing its time-out, for example). Copies share the one result. Any thread
// may decide it; tasks `co_await` it (cancellable through their stop token, which throws
// `CancellationError` without deciding the result) and threads may block in `wait`.
template <class T>
class OneShot {
    struct State;

public:
    OneShot() : state_(std::make_shared<State>()) {}

    bool succeed(T value) const { return decide(std::move(value), nullptr); }
    bool fail(std::exception_ptr error) const { return decide(std::nullopt, std::move(error)); }
    template <class E>
    bool fail(E error) const {
        return fail(std::make_exception_ptr(std::move(error)));
    }

    bool isDecided() const {
        std::lock_guard lock(state_->mutex);
        return state_->decided;
    }

    // Blocks the calling thread until decided; returns a copy of the value or rethrows. Never
    // call it on an executor's thread that has to decide it.
    T wait() const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->decided; });
        return valueLocked();
    }

    // As `wait`, giving up after `timeout` with no value.
    template <class Rep, class Period>
    std::optional<T> waitFor(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, timeout, [&] { return state_->decided; })) return std::nullopt;
        return valueLocked();
    }

    struct Awaiter {
        std::shared_ptr<typename OneShot::State> state;
        std::shared_ptr<detail::Waiter> waiter;

        ~Awaiter() {
            if (waiter) waiter->disarm();
        }
        bool await_ready() {
            std::lock_guard lock(state->mutex);
            return state->decided;
        }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            {
                std::lock_guard lock(state->mutex);
                if (state->decided) return false;
                waiter = std::make_shared<detail::Waiter>();
                state->waiters.push_back(waiter);
            }
            waiter->setOnCancel([weakState = std::weak_ptr(state), raw = waiter.get()] {
                auto strongState = weakState.lock();
                if (!strongState) return;
                std::lock_guard lock(strongState->mutex);
                std::erase_if(strongState->waiters, [&](const auto& w) { return w.get() == raw; });
            });
            return waiter->arm(handle, handle.promise().executor, handle.promise().stopToken);
        }
        T await_resume() {
            if (waiter) {
                waiter->disarm();
                if (waiter->wasCancelled()) throw CancellationError();
            }
            std::lock_guard lock(state->mutex);
            return OneShot::valueOf(*state);
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_, nullptr}; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool decided = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::shared_ptr<detail::Waiter>> waiters;
    };

    static T valueOf(State& state) {
        if (state.error) std::rethrow_exception(state.error);
        return *state.value;
    }
    T valueLocked() const { return valueOf(*state_); }

    bool decide(std::optional<T> value, std::exception_ptr error) const {
        std::vector<std::shared_ptr<detail::Waiter>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->decided) return false;
            state_->decided = true;
            state_->value = std::move(value);
            state_->error = std::move(error);
            waiters.swap(state_->waiters);
        }
        state_->changed.notify_all();
        for (auto& waiter : waiters) waiter->resolve();
        return true;
    }

    std::shared_ptr<State> state_;
};

}  // namespace korvel
