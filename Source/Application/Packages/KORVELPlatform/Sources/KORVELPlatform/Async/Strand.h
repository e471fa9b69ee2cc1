#pragma once

#include <memory>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// Runs its jobs one at a time, in the order they were posted, on an underlying executor: the
// serial queue of an actor-style object. Jobs of one strand never overlap, and each sees the
// effects of the ones before it. Timers use the underlying executor's clock.
class Strand final : public Executor {
public:
    explicit Strand(Executor& underlying);
    ~Strand() override;
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;

    void post(Job job) override;
    TimerHandle postAt(TimePoint deadline, Job job) override;
    bool isCurrent() const override;
    bool hasWaitingJobs() override;
    TimePoint now() const override;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace korvel
