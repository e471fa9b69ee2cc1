/*
 * Tracks each thread's current executor and settles the race between running and cancelling a
 * timer with one atomic exchange from pending.
 */
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

namespace {
thread_local Executor* currentExecutor = nullptr;
}

Executor* Executor::current() { return currentExecutor; }

// Saving the previous executor lets a nested scope restore the outer one when it ends.
Executor::CurrentScope::CurrentScope(Executor* executor) : previous_(currentExecutor) {
    currentExecutor = executor;
}

Executor::CurrentScope::~CurrentScope() { currentExecutor = previous_; }

bool TimerHandle::cancel() const { return state_ && state_->cancel(); }

bool TimerHandle::isPending() const { return state_ && state_->isPending(); }

bool TimerState::claim() {
    int expected = pending;
    return state_.compare_exchange_strong(expected, running, std::memory_order_acq_rel);
}

bool TimerState::cancel() {
    int expected = pending;
    if (!state_.compare_exchange_strong(expected, cancelled, std::memory_order_acq_rel)) return false;
    if (cancelledCount_) cancelledCount_->fetch_add(1, std::memory_order_relaxed);
    TimerHandle inner;
    {
        std::lock_guard lock(linkMutex_);
        inner = std::move(linked_);
    }
    // Cancelled after the lock is released, so linkMutex_ is not held while another timer's cancel
    // runs.
    inner.cancel();
    return true;
}

void TimerState::link(TimerHandle inner) {
    {
        std::lock_guard lock(linkMutex_);
        // cancel() changes the state before taking this lock, so either this check sees it or
        // cancel() finds the stored handle.
        if (!isCancelled()) {
            linked_ = std::move(inner);
            return;
        }
    }
    inner.cancel();
}

}  // namespace korvel
