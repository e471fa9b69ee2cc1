#pragma once

#include <chrono>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/OneShot.h"

namespace korvel::runtime {

// The answer to one memory-lease request: the client's yes or no, or a no once `wait` has passed
// on `timers`' clock without one. Only the first `finish` counts; a late client answer or a late
// time-out does nothing. Any thread may finish it.
class RuntimeGrantReply final {
public:
    static constexpr std::chrono::seconds defaultWait{10};

    // Arms the time-out. `timers` must outlive the reply's time-out.
    RuntimeGrantReply(Executor& timers, Executor::Clock::duration wait = defaultWait);

    // True when this call decided the answer.
    bool finish(bool granted) const;

    // Decided by the first `finish`.
    const OneShot<bool>& answer() const { return answer_; }

private:
    OneShot<bool> answer_;
    TimerHandle timeout_;
};

}  // namespace korvel::runtime
