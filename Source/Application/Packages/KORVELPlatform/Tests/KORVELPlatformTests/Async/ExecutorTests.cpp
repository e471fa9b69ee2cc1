/*
 * Checks the three executors on which tasks run: TestExecutor with its virtual time, ThreadPool
 * with real threads, and Strand, which runs jobs one at a time on top of another executor. The
 * virtual-time tests move the clock with advance and compare exact orders and times. The pool
 * tests use promises to wait for work on other threads and, for timers, check only that they are
 * not early.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"

using namespace korvel;
using namespace std::chrono_literals;

TEST(TestExecutor, RunsTimersInDeadlineThenSchedulingOrderOnlyAsTimeAdvances) {
    TestExecutor executor;
    std::string order;
    const auto start = executor.now();
    executor.postAt(start + 30ms, [&] { order += "c"; });
    executor.postAt(start + 10ms, [&] { order += "a"; });
    executor.postAt(start + 10ms, [&] { order += "b"; });
    // The timers are posted out of deadline order on purpose. Between 10 ms and 30 ms lies this
    // one, whose X would show up in the string if cancelling failed.
    TimerHandle cancelled = executor.postAt(start + 20ms, [&] { order += "X"; });
    executor.post([&] { order += "0"; });

    executor.runUntilIdle();
    EXPECT_EQ(order, "0");
    EXPECT_TRUE(cancelled.cancel());
    // The second cancel has nothing left to stop, so it answers false.
    EXPECT_FALSE(cancelled.cancel());
    // Stops 1 ms short of the last timer: a and b, both due at 10 ms, run in the order they were
    // posted, and c has to wait for the next millisecond.
    executor.advance(29ms);
    EXPECT_EQ(order, "0ab");
    EXPECT_EQ(executor.now(), start + 29ms);
    executor.advance(1ms);
    EXPECT_EQ(order, "0abc");
    EXPECT_FALSE(executor.nextDeadline());
}

TEST(TestExecutor, TimerSetByATimerFiresAtItsOwnDeadlineWithinOneAdvance) {
    TestExecutor executor;
    std::vector<Executor::TimePoint> fired;
    executor.postAfter(10ms, [&] {
        // While a timer runs, now is that timer's deadline and not the end of the advance. The
        // inner timer is therefore set for 10 + 5 = 15 ms and still falls within the same
        // one-second advance.
        fired.push_back(executor.now());
        executor.postAfter(5ms, [&] { fired.push_back(executor.now()); });
    });
    const auto start = executor.now();
    executor.advance(1s);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0], start + 10ms);
    EXPECT_EQ(fired[1], start + 15ms);
}

TEST(TestExecutor, ManyCancelledTimersDoNotAccumulate) {
    TestExecutor executor;
    for (int i = 0; i < 10000; ++i) executor.postAfter(1h, [] {}).cancel();
    EXPECT_FALSE(executor.nextDeadline());
    bool ran = false;
    executor.postAfter(1h, [&] { ran = true; });
    executor.advance(1h);
    EXPECT_TRUE(ran);
}

TEST(Strand, RunsJobsOneAtATimeInOrderOnAPool) {
    ThreadPool pool(4);
    Strand strand(pool);
    constexpr int count = 20000;
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> done;
    for (int i = 0; i < count; ++i) {
        strand.post([&, i] {
            // fetch_add returns the previous count, so anything but 0 means that another job is
            // inside at the same moment.
            if (inside.fetch_add(1) != 0) overlapped = true;
            // Within a strand's job the strand counts as the current executor, and the pool whose
            // thread it borrows does not.
            if (!strand.isCurrent() || pool.isCurrent()) overlapped = true;
            // A plain vector without a lock: it relies on the strand never running two jobs at
            // once and on each job seeing the writes of the one before.
            seen.push_back(i);
            inside.fetch_sub(1);
            if (i == count - 1) done.set_value();
        });
    }
    done.get_future().wait();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_FALSE(strand.isCurrent());
}

TEST(Strand, CancellingATimerAfterItsDeadlineButBeforeItsTurnStopsIt) {
    TestExecutor executor;
    Strand strand(executor);
    bool ran = false;
    TimerHandle timer = strand.postAfter(10ms, [&] { ran = true; });
    // Fire the underlying timer without draining the strand: the job now waits in the strand.
    strand.post([&] { EXPECT_TRUE(timer.cancel()); });
    executor.advance(10ms);
    EXPECT_FALSE(ran);
}

TEST(ThreadPool, TimerRunsNoEarlierThanItsDeadline) {
    ThreadPool pool(2);
    const auto deadline = pool.now() + 20ms;
    std::promise<Executor::TimePoint> fired;
    pool.postAt(deadline, [&] { fired.set_value(pool.now()); });
    // An earlier timer that is cancelled at once must not make the later one fire early.
    pool.postAt(deadline - 10ms, [] {}).cancel();
    auto future = fired.get_future();
    // The ten seconds only keep a lost timer from hanging the test; how late the timer may run is
    // not checked.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_GE(future.get(), deadline);
}

// From inside a job: whether a job, or a due timer, waits for the executor's only thread.
TEST(Executor, TellsWhetherJobsWaitForAThread) {
    TestExecutor test;
    EXPECT_FALSE(test.hasWaitingJobs());
    test.post([] {});
    EXPECT_TRUE(test.hasWaitingJobs());
    test.runUntilIdle();
    test.postAfter(10ms, [] {});
    // A timer that is not yet due doesn't count as waiting work, while a posted job does.
    EXPECT_FALSE(test.hasWaitingJobs());

    // With a single thread, the job that asks the question occupies it, so whatever it adds has to
    // wait.
    ThreadPool pool(1);
    Strand strand(pool);
    TimerHandle timer;
    // Pairs the executor that is asked with the work that is added. The last case differs in the
    // two: the strand must also report work queued on the pool beneath it.
    struct Case {
        const char* name;
        Executor& executor;
        std::function<void()> addWork;
    };
    const Case cases[] = {
        {"a job posted to the pool", pool, [&] { pool.post([] {}); }},
        {"a timer of the pool come due", pool, [&] { timer = pool.postAt(pool.now(), [] {}); }},
        {"a job posted to the strand", strand, [&] { strand.post([] {}); }},
        {"a job posted to the strand's pool", strand, [&] { pool.post([] {}); }},
    };
    for (const Case& c : cases) {
        std::promise<std::pair<bool, bool>> answers;
        c.executor.post([&] {
            // Asked before and after the work is added, inside one job, so the only thread can't
            // pick the work up in between.
            const bool idle = c.executor.hasWaitingJobs();
            c.addWork();
            answers.set_value({idle, c.executor.hasWaitingJobs()});
        });
        const auto [before, after] = answers.get_future().get();
        EXPECT_FALSE(before) << c.name;
        EXPECT_TRUE(after) << c.name;
        // Let the added work run (or be cancelled) before the next case looks.
        timer.cancel();
        std::promise<void> idle;
        pool.post([&] { idle.set_value(); });
        idle.get_future().wait();
    }
}
