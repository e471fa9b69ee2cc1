#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/SharedTask.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// A task a library operation runs (an installation, a retry wait, a short auxiliary job): the
// shared work and the stop source that cancels it. Copies are the same task; two handles are
// equal exactly when they are copies of one another. Any thread.
class LocalModelLibraryTask final {
public:
    // The work runs on `executor` once `start` is called (or the first wait begins).
    LocalModelLibraryTask(Executor& executor, Task<void> work)
        : state_(std::make_shared<State>()) {
        state_->work.emplace(executor, std::move(work), state_->stop.get_token());
    }

    void start() const { state_->work->start(); }
    // Asks the work to stop; it ends at its next cancellation point.
    void cancel() const { state_->stop.request_stop(); }
    bool isCancelled() const { return state_->stop.stop_requested(); }
    // Awaits the end of the work: its error, or a CancellationError when it was cancelled.
    const SharedTask<void>& completion() const { return *state_->work; }

    friend bool operator==(const LocalModelLibraryTask& a, const LocalModelLibraryTask& b) { return a.state_ == b.state_; }

private:
    struct State {
        std::stop_source stop;
        std::optional<SharedTask<void>> work;
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvel
