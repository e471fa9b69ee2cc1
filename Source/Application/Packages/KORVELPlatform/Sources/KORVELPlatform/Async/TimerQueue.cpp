/*
 * Timers live in a binary heap with the earliest deadline in front. A cancelled entry stays until
 * it reaches the front or a purge removes it, and the counter shared with the timer states is
 * lowered for each one dropped.
 */
#include "KORVELPlatform/Async/TimerQueue.h"

#include <algorithm>

namespace korvel::detail {

TimerQueue::TimerQueue() : cancelledCount_(std::make_shared<std::atomic<std::size_t>>(0)) {}

// The standard heap functions put the greatest element in front, so ordering by "later" brings up
// the earliest. Equal deadlines fall back to the order of adding.
bool TimerQueue::later(const Entry& a, const Entry& b) {
    if (a.deadline != b.deadline) return a.deadline > b.deadline;
    return a.sequence > b.sequence;
}

TimerHandle TimerQueue::add(Executor::TimePoint deadline, Executor::Job job) {
    purgeIfWorthIt();
    auto state = std::make_shared<TimerState>(cancelledCount_);
    heap_.push_back(Entry{deadline, nextSequence_++, state, std::move(job)});
    std::push_heap(heap_.begin(), heap_.end(), later);
    return TimerHandle(std::move(state));
}

void TimerQueue::dropCancelledTop() {
    while (!heap_.empty() && heap_.front().state->isCancelled()) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
        cancelledCount_->fetch_sub(1, std::memory_order_relaxed);
    }
}

void TimerQueue::purgeIfWorthIt() {
    const std::size_t cancelled = cancelledCount_->load(std::memory_order_relaxed);
    // With 100 cancelled timers, a heap of 200 is purged and one of 201 is not. Below 64 a full
    // pass is not made.
    if (cancelled < 64 || cancelled * 2 < heap_.size()) return;
    std::size_t removed = 0;
    std::erase_if(heap_, [&](const Entry& entry) {
        const bool gone = entry.state->isCancelled();
        removed += gone ? 1 : 0;
        return gone;
    });
    cancelledCount_->fetch_sub(removed, std::memory_order_relaxed);
    // Erasing from the middle breaks the heap order, so it is rebuilt.
    std::make_heap(heap_.begin(), heap_.end(), later);
}

std::optional<Executor::TimePoint> TimerQueue::nextDeadline() {
    dropCancelledTop();
    if (heap_.empty()) return std::nullopt;
    return heap_.front().deadline;
}

void TimerQueue::takeDue(Executor::TimePoint now, std::vector<Executor::Job>& out) {
    while (!heap_.empty() && heap_.front().deadline <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        Entry entry = std::move(heap_.back());
        heap_.pop_back();
        // A failed claim means the timer was cancelled first, so its job is dropped.
        if (entry.state->claim()) {
            out.push_back(std::move(entry.job));
        } else {
            cancelledCount_->fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

bool TimerQueue::empty() { return !nextDeadline().has_value(); }

}  // namespace korvel::detail
