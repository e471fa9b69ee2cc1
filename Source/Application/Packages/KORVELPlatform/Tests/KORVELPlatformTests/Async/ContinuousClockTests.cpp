/*
 * Checks the clock's sources of time and sleepUntil, which waits for a deadline on a given clock
 * while its timers run on an executor. Most tests take the clock from a TestExecutor, so advancing
 * the executor moves both together. ManualReading separates the two, which shows what happens when
 * the clock moves and the executor's time does not, and the reverse.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <stop_token>

#include "KORVELPlatform/Async/ContinuousClock.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand, as a suspend would.
struct ManualReading {
    std::atomic<std::int64_t> nanoseconds{0};
    ContinuousClock clock() {
        // Reads the counter through this at each call, so the ManualReading must outlive the
        // clocks it hands out and the sleeps that use them.
        return ContinuousClock([this] { return ContinuousClock::duration(nanoseconds.load()); });
    }
    void jump(ContinuousClock::duration by) { nanoseconds += by.count(); }
};

}  // namespace

TEST(ContinuousClock, TheSystemClockCountsBootTimeAndTestExecutorsLendTheirVirtualTime) {
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    // Taken before the system clock is read, so the later reading can't be smaller. CLOCK_BOOTTIME
    // also counts time spent suspended, unlike CLOCK_MONOTONIC on Linux.
    const auto before = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    const auto reading = ContinuousClock::system().now().time_since_epoch();
    EXPECT_GE(reading, before);
    EXPECT_LT(reading - before, 5s);

    TestExecutor executor;
    const ContinuousClock virtualClock = ContinuousClock::of(executor);
    const auto start = virtualClock.now();
    executor.advance(90s);
    EXPECT_EQ(virtualClock.now() - start, 90s);
    ThreadPool pool(1);
    EXPECT_GE(ContinuousClock::of(pool).now().time_since_epoch(), before);
}

TEST(ContinuousClock, SleepUntilEndsAtTheDeadlineOfItsClock) {
    TestExecutor executor;
    const ContinuousClock clock = ContinuousClock::of(executor);
    auto outcome = start(executor, sleepUntil(clock, clock.now() + 2500ms));
    executor.runUntilIdle();
    executor.advance(2499ms);
    EXPECT_FALSE(outcome.isDecided());
    executor.advance(1ms);
    ASSERT_TRUE(outcome.isDecided());
    EXPECT_NO_THROW(outcome.wait());

    // A deadline already past lets the sleep finish without any advance of time, and no timer may
    // remain afterwards.
    auto passed = start(executor, sleepUntil(clock, clock.now() - 1s));
    executor.runUntilIdle();
    EXPECT_TRUE(passed.isDecided());
    EXPECT_FALSE(executor.nextDeadline());
}

TEST(ContinuousClock, AJumpOfTheClockEndsTheSleepWithinOneSlice) {
    TestExecutor executor;
    ManualReading manual;
    // The deadline is 32 s away on the manual clock. After the 40 s jump it is past, but the sleep
    // notices only when its current slice ends, 1 s into the executor's time: still waiting at 999
    // ms, done at 1000 ms.
    auto outcome = start(executor, sleepUntil(manual.clock(), manual.clock().now() + 32s));
    executor.runUntilIdle();
    // The machine sleeps 40 s: the executor's steady clock saw nothing of it.
    manual.jump(40s);
    executor.advance(999ms);
    EXPECT_FALSE(outcome.isDecided());
    executor.advance(1ms);
    EXPECT_TRUE(outcome.isDecided());
    // Without a jump the slices go on until the clock gets there.
    auto waiting = start(executor, sleepUntil(manual.clock(), manual.clock().now() + 3s));
    executor.runUntilIdle();
    executor.advance(10s);
    // Ten seconds of executor time bring the deadline no nearer, since the manual clock stood
    // still. After the 3 s jump, one more slice is enough.
    EXPECT_FALSE(waiting.isDecided());
    manual.jump(3s);
    executor.advance(1s);
    EXPECT_TRUE(waiting.isDecided());
}

TEST(ContinuousClock, SleepUntilThrowsWhenCancelledBeforeOrDuring) {
    TestExecutor executor;
    const ContinuousClock clock = ContinuousClock::of(executor);
    std::stop_source early;
    early.request_stop();
    // The deadline is already past as well, so this pins down the precedence: cancellation wins
    // over a sleep that would have ended at once.
    auto before = start(executor, sleepUntil(clock, clock.now() - 1s), early.get_token());
    executor.runUntilIdle();
    ASSERT_TRUE(before.isDecided());
    EXPECT_THROW(before.wait(), CancellationError);

    std::stop_source later;
    auto during = start(executor, sleepUntil(clock, clock.now() + 1h), later.get_token());
    executor.advance(5s);
    later.request_stop();
    executor.runUntilIdle();
    ASSERT_TRUE(during.isDecided());
    EXPECT_THROW(during.wait(), CancellationError);
    // A cancelled sleep must take its timer with it; otherwise the one-hour sleep would still show
    // a deadline here.
    EXPECT_FALSE(executor.nextDeadline());
}
