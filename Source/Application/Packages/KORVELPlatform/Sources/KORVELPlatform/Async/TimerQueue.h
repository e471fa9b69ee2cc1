#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel::detail {

// The timers of one executor, earliest first. Not thread-safe: the owning executor locks.
// Cancelled timers are dropped in bulk once they make up half of the queue, so that a stream of
// cancelled time-outs does not grow it until their deadlines.
class TimerQueue final {
public:
    TimerQueue();

    TimerHandle add(Executor::TimePoint deadline, Executor::Job job);

    // The earliest deadline of a timer not yet cancelled.
    std::optional<Executor::TimePoint> nextDeadline();

    // Moves the jobs of every timer due at `now` into `out`, in deadline order, claiming each.
    void takeDue(Executor::TimePoint now, std::vector<Executor::Job>& out);

    bool empty();

private:
    struct Entry {
        Executor::TimePoint deadline;
        std::uint64_t sequence;
        std::shared_ptr<TimerState> state;
        Executor::Job job;
    };
    static bool later(const Entry& a, const Entry& b);
    void dropCancelledTop();
    void purgeIfWorthIt();

    std::vector<Entry> heap_;
    std::uint64_t nextSequence_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> cancelledCount_;
};

}  // namespace korvel::detail
