#include "KORVELPlatform/Async/Waiter.h"

#include <cassert>

namespace korvel::detail {

bool Waiter::arm(std::coroutine_handle<> handle, Executor* executor, const std::stop_token& token) {
    assert(executor != nullptr && "a task awaits only once it is bound to an executor");
    {
        std::lock_guard lock(mutex_);
        if (resolved_) return false;
        handle_ = handle;
        executor_ = executor;
    }
    // Registered before `armed_` is set: a token that is already stopped runs the relay inline,
    // which then only marks the outcome, and this coroutine does not suspend.
    if (token.stop_possible()) stopCallback_.emplace(token, StopRelay{weak_from_this()});
    std::lock_guard lock(mutex_);
    if (resolved_) return false;
    armed_ = true;
    return true;
}

bool Waiter::resolve() {
    bool resume = false;
    {
        std::lock_guard lock(mutex_);
        if (resolved_) return false;
        resolved_ = true;
        resume = armed_;
    }
    if (resume) executor_->post([handle = handle_] { handle.resume(); });
    return true;
}

void Waiter::cancelFromStop() {
    bool resume = false;
    std::function<void()> onCancel;
    {
        std::lock_guard lock(mutex_);
        if (resolved_) return;
        resolved_ = true;
        cancelled_ = true;
        resume = armed_;
        onCancel = std::move(onCancel_);
    }
    if (onCancel) onCancel();
    if (resume) executor_->post([handle = handle_] { handle.resume(); });
}

bool Waiter::wasCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace korvel::detail
