#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel::detail {

// One suspended coroutine waiting for exactly one of two things: its result (`resolve`) or the
// cancellation of its stop token. Whichever comes first wins; the coroutine is then resumed by a
// post to its own executor, never inline, so neither side runs the other's code under a lock.
// The cancellation path runs `onCancel` on the cancelling thread before the resumption is posted.
//
// Lock order: a waiter's owner (a stream, a one-shot) never holds its own lock while calling
// `resolve`, and `onCancel` may take the owner's lock.
class Waiter final : public std::enable_shared_from_this<Waiter> {
public:
    // Set before `arm`.
    void setOnCancel(std::function<void()> onCancel) { onCancel_ = std::move(onCancel); }

    // From `await_suspend`. False when the outcome is already decided: resume without suspending.
    bool arm(std::coroutine_handle<> handle, Executor* executor, const std::stop_token& token);

    // The result side. True when this call decided the outcome.
    bool resolve();

    bool wasCancelled() const;

    // Drops the stop callback. From `await_resume` and from the awaiter's destructor, on the
    // coroutine's own thread.
    void disarm() { stopCallback_.reset(); }

private:
    struct StopRelay {
        std::weak_ptr<Waiter> waiter;
        void operator()() const noexcept {
            if (auto strong = waiter.lock()) strong->cancelFromStop();
        }
    };
    void cancelFromStop();

    mutable std::mutex mutex_;
    bool armed_ = false;
    bool resolved_ = false;
    bool cancelled_ = false;
    std::coroutine_handle<> handle_;
    Executor* executor_ = nullptr;
    std::function<void()> onCancel_;
    std::optional<std::stop_callback<StopRelay>> stopCallback_;
};

}  // namespace korvel::detail
