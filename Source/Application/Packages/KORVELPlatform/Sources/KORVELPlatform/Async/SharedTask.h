#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// One task awaited by several waiters. It starts on its executor when first awaited (or by
// `start`) and runs once; every waiter gets a copy of its value or its error, each resuming on
// its own executor. A waiter's cancellation ends only that wait, not the shared work. Copies
// share the one task.
template <class T>
class SharedTask {
public:
    SharedTask(Executor& executor, Task<T> task, std::stop_token token = {})
        : state_(std::make_shared<State>(executor, std::move(task), std::move(token))) {}

    void start() const { state_->ensureStarted(); }

    auto operator co_await() const {
        state_->ensureStarted();
        return state_->outcome.operator co_await();
    }

private:
    struct State {
        State(Executor& executor, Task<T> task, std::stop_token token)
            : executor(executor), task(std::move(task)), token(std::move(token)) {}

        void ensureStarted() {
            std::optional<Task<T>> toStart;
            {
                std::lock_guard lock(mutex);
                if (!task) return;
                toStart = std::move(task);
                task.reset();
            }
            detail::runIntoOneShot(std::move(*toStart), outcome).launch(executor, token);
        }

        Executor& executor;
        std::mutex mutex;
        std::optional<Task<T>> task;
        std::stop_token token;
        OneShot<TaskOutcome<T>> outcome;
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvel
