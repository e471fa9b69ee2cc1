/*
 * Supplies the clock readings and a wait that re-reads its clock after every sleep, so the
 * executor's timer only paces the loop and the given clock decides when it ends.
 */
#include "KORVELPlatform/Async/ContinuousClock.h"

#include <time.h>

#include <algorithm>

#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

namespace {

constexpr ContinuousClock::duration longestSlice = std::chrono::seconds(1);

}  // namespace

ContinuousClock ContinuousClock::system() {
    return ContinuousClock([] {
        timespec reading{};
        ::clock_gettime(CLOCK_BOOTTIME, &reading);
        return std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec);
    });
}

ContinuousClock ContinuousClock::of(const Executor& executor) {
    const auto* test = dynamic_cast<const TestExecutor*>(&executor);
    if (test == nullptr) return system();
    // The clock keeps a bare pointer to the executor, hence the lifetime rule on it.
    return ContinuousClock([test] { return std::chrono::duration_cast<duration>(test->now().time_since_epoch()); });
}

Task<void> sleepUntil(ContinuousClock clock, ContinuousClock::time_point deadline) {
    // Checked before the deadline, so a stopped task throws even when the deadline has passed.
    checkCancellation(co_await currentStopToken());
    for (;;) {
        const ContinuousClock::duration remaining = deadline - clock.now();
        if (remaining <= ContinuousClock::duration::zero()) co_return;
        // With 2.5 s remaining and punctual timers, the sleeps last 1 s, 1 s and about 0.5 s.
        co_await sleep(std::chrono::duration_cast<Executor::Clock::duration>(std::min(remaining, longestSlice)));
    }
}

}  // namespace korvel
