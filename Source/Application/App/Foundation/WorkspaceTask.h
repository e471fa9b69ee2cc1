#pragma once

#include <atomic>
#include <memory>
#include <stop_token>

#include "KORVELPlatform/Async/SharedTask.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// The handle of a task that the workspace model started and keeps in its maps: it starts at
// once, can be cancelled (cooperatively, through the task's stop token), and can be awaited by
// several waiters, each of which gets the task's error if it ended with one. Copies are the same
// handle; handles compare by identity, so storing the same task again is no change.
//
// Any thread may hold, copy or cancel a handle; awaiting resumes the waiter on its own executor.
class WorkspaceTask final {
public:
    // Starts `body` on `executor` with a fresh stop source.
    static WorkspaceTask start(Executor& executor, Task<void> body);

    // Asks the task to stop; it ends at its next cancellation point.
    void cancel() const { state_->stop.request_stop(); }
    bool isCancelled() const { return state_->stop.stop_requested(); }
    // True once the task has ended, whatever its outcome.
    bool isFinished() const { return state_->finished->load(); }

    auto operator co_await() const { return state_->task.operator co_await(); }

    friend bool operator==(const WorkspaceTask& a, const WorkspaceTask& b) { return a.state_ == b.state_; }

private:
    struct State {
        State(Executor& executor, Task<void> body, std::stop_source source, std::shared_ptr<std::atomic<bool>> finishedFlag);
        std::stop_source stop;
        std::shared_ptr<std::atomic<bool>> finished;
        SharedTask<void> task;
    };
    explicit WorkspaceTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace korvel
