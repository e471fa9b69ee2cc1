#pragma once

#include <thread>

#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// The executor of an object confined to the thread that made it and that never posts work: it
// is "current" on that thread only, so an observation registrar bound to it checks the thread,
// and it refuses every job (std::logic_error).
class OwningThreadExecutor final : public Executor {
public:
    void post(Job job) override;
    TimerHandle postAt(TimePoint deadline, Job job) override;
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }

private:
    std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace korvel
