/*
 * Checks coroutine tasks and what they await: runOn, OneShot, sleep, SharedTask and cancellation
 * handlers. A task is started on an executor and answers through an outcome that the test asks
 * with isDecided or wait. The first test uses real threads to show that a task returns to its
 * strand after foreign work. The others use a TestExecutor and virtual time, where the order of
 * runUntilIdle, advance and request_stop decides what a task sees.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KORVELPlatform/Async/CancellationHandler.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/SharedTask.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// Returns twice the value, so wander halves the answer for 1 to get back the 1 that each of its
// rounds must add.
Task<int> poolWork(ThreadPool& pool, int value) {
    co_return co_await runOn(pool, [&pool, value] {
        EXPECT_TRUE(pool.isCurrent());
        return value * 2;
    });
}

// Awaits foreign work in random ways and checks after each await that it is back on its strand;
// the toolkit asserts the same on every resumption. `shared` is touched only on the strand.
Task<int> wander(Strand& strand, ThreadPool& pool, unsigned seed, int& shared, std::vector<std::thread>& helpers) {
    // A fixed seed repeats the same choice of branches on each run with the same library; the
    // interleaving of threads still varies.
    std::mt19937 random(seed);
    int sum = 0;
    // Whichever branch is taken adds exactly 1, so 1000 rounds must return 1000. A lost or doubled
    // reply would show in the sum.
    for (int i = 0; i < 1000; ++i) {
        switch (random() % 5) {
            case 0: sum += co_await runOn(pool, [] { return 1; }); break;
            case 1: {
                OneShot<int> reply;
                // The job captures a copy of the OneShot, and copies share one result, so
                // succeeding through it wakes the wait on the local one.
                pool.post([reply] { reply.succeed(1); });
                sum += co_await reply;
                break;
            }
            case 2: co_await sleep(std::chrono::microseconds(random() % 50)); ++sum; break;
            case 3: sum += co_await poolWork(pool, 1) / 2; break;
            default: {
                OneShot<int> reply;
                // The thread is kept for the test to join at the end, since joining it here would
                // block the strand. Both tasks append to this vector without a lock, which is
                // allowed because they share the strand.
                helpers.emplace_back([reply] { reply.succeed(1); });
                sum += co_await reply;
                break;
            }
        }
        EXPECT_TRUE(strand.isCurrent());
        // An unguarded increment: two tasks on the strand interleave at their awaits, but never
        // run this line at the same time.
        ++shared;
    }
    co_return sum;
}

}  // namespace

TEST(Task, StrandTaskResumesOnItsStrandAfterEveryForeignAwait) {
    ThreadPool pool(4);
    Strand strand(pool);
    int shared = 0;
    std::vector<std::thread> helpers;
    auto first = start(strand, wander(strand, pool, 1, shared, helpers));
    auto second = start(strand, wander(strand, pool, 2, shared, helpers));
    EXPECT_EQ(first.wait(), 1000);
    EXPECT_EQ(second.wait(), 1000);
    EXPECT_EQ(shared, 2000);
    // Joined only after both waits, when no task can add another helper to the vector.
    for (auto& helper : helpers) helper.join();
}

TEST(Task, IsLazyAndPropagatesValuesAndErrors) {
    TestExecutor executor;
    bool ran = false;
    auto failing = [](bool& flag) -> Task<int> {
        flag = true;
        throw std::runtime_error("broken");
        // Never reached, but it makes the lambda a coroutine. Without it the body would run at the
        // call and throw there, instead of when the task is awaited.
        co_return 0;
    };
    Task<int> task = failing(ran);
    // The task exists but hasn't been started, so running the executor must not execute its body;
    // the flag would reveal it.
    executor.runUntilIdle();
    EXPECT_FALSE(ran);
    auto outer = [](Task<int> inner) -> Task<int> {
        try {
            co_return co_await std::move(inner);
        } catch (const std::runtime_error& error) {
            co_return 7;
        }
    };
    auto outcome = start(executor, outer(std::move(task)));
    executor.runUntilIdle();
    EXPECT_TRUE(ran);
    EXPECT_EQ(outcome.wait(), 7);
}

namespace {
Task<void> sleepFor(Executor::Clock::duration delay) { co_await sleep(delay); }
}  // namespace

TEST(Sleep, EndsOnlyWhenVirtualTimeReachesTheDeadline) {
    TestExecutor executor;
    auto outcome = start(executor, sleepFor(50ms));
    executor.runUntilIdle();
    executor.advance(49ms);
    EXPECT_FALSE(outcome.isDecided());
    executor.advance(1ms);
    EXPECT_TRUE(outcome.isDecided());
    EXPECT_NO_THROW(outcome.wait());
}

TEST(Sleep, CancellingThrowsAtOnceAndRunsTheHandlerOnceOnTheCancellingThread) {
    TestExecutor executor;
    std::stop_source source;
    std::atomic<int> handlerRuns{0};
    std::thread::id handlerThread;
    auto outcome = start(executor,
                         withCancellationHandler(sleepFor(50ms),
                                                 [&] {
                                                     handlerRuns.fetch_add(1);
                                                     handlerThread = std::this_thread::get_id();
                                                 }),
                         source.get_token());
    executor.runUntilIdle();
    // Virtual time has to be the same afterwards, which shows that the cancellation ended the
    // sleep and not its 50 ms deadline.
    const auto before = executor.now();

    std::thread::id cancellingThread;
    std::thread canceller([&] {
        cancellingThread = std::this_thread::get_id();
        source.request_stop();
        // A stop source accepts one request; the repeated one does nothing, so the handler count
        // must stay at 1.
        source.request_stop();
    });
    // Once joined, the thread IDs written on the cancelling thread can be read here without a
    // race.
    canceller.join();
    executor.runUntilIdle();

    EXPECT_EQ(executor.now(), before);
    ASSERT_TRUE(outcome.isDecided());
    EXPECT_THROW(outcome.wait(), CancellationError);
    EXPECT_EQ(handlerRuns.load(), 1);
    EXPECT_EQ(handlerThread, cancellingThread);
    EXPECT_FALSE(executor.nextDeadline()) << "the cancelled sleep left its timer behind";
}

TEST(Sleep, AlreadyCancelledTaskThrowsWithoutSleeping) {
    TestExecutor executor;
    std::stop_source source;
    // Stopped before the task starts. Time is never advanced in this test, so a task that really
    // slept for its hour would remain undecided.
    source.request_stop();
    auto outcome = start(executor, sleepFor(1h), source.get_token());
    executor.runUntilIdle();
    ASSERT_TRUE(outcome.isDecided());
    EXPECT_THROW(outcome.wait(), CancellationError);
}

TEST(OneShot, FirstResultWinsBetweenReplyAndTimeout) {
    TestExecutor executor;
    auto awaitReply = [](OneShot<std::string> reply) -> Task<std::string> { co_return co_await reply; };

    OneShot<std::string> answered;
    // The timeout stays armed after the reply has come at 1 s. Time then runs on to 6 s, so its
    // fail arrives at 3 s and must not replace the reply.
    executor.postAfter(3s, [answered] { answered.fail(std::runtime_error("timed out")); });
    auto first = start(executor, awaitReply(answered));
    executor.advance(1s);
    EXPECT_TRUE(answered.succeed("reply"));
    executor.advance(5s);
    EXPECT_EQ(first.wait(), "reply");

    OneShot<std::string> late;
    executor.postAfter(3s, [late] { late.fail(std::runtime_error("timed out")); });
    auto second = start(executor, awaitReply(late));
    executor.advance(3s);
    // In the reverse order the timeout has already decided the result, so succeed answers false
    // and the waiter gets the error.
    EXPECT_FALSE(late.succeed("too late"));
    EXPECT_THROW(second.wait(), std::runtime_error);
}

TEST(OneShot, CancelledWaiterThrowsAndLeavesTheResultOpen) {
    TestExecutor executor;
    std::stop_source source;
    OneShot<int> reply;
    auto outcome = start(executor, [](OneShot<int> r) -> Task<int> { co_return co_await r; }(reply), source.get_token());
    executor.runUntilIdle();
    source.request_stop();
    executor.runUntilIdle();
    EXPECT_THROW(outcome.wait(), CancellationError);
    // Cancelling ended the wait and not the OneShot: succeed still answers true, because no result
    // had been set.
    EXPECT_TRUE(reply.succeed(1));
}

TEST(SharedTask, RunsOnceAndAnswersEveryWaiter) {
    TestExecutor executor;
    int runs = 0;
    // Counts its runs through a reference, so a second execution for another waiter would be
    // visible in the final check.
    auto work = [](int& counter) -> Task<int> {
        ++counter;
        co_await sleep(10ms);
        co_return 42;
    };
    SharedTask<int> shared(executor, work(runs));
    auto waiter = [](SharedTask<int> task) -> Task<int> { co_return co_await task; };
    auto a = start(executor, waiter(shared));
    auto b = start(executor, waiter(shared));
    executor.runUntilIdle();
    EXPECT_FALSE(a.isDecided());
    executor.advance(10ms);
    EXPECT_EQ(a.wait(), 42);
    EXPECT_EQ(b.wait(), 42);
    // This waiter comes after the work has ended. It gets the kept 42 without any further advance
    // of time, and the count stays at 1.
    auto c = start(executor, waiter(shared));
    executor.runUntilIdle();
    EXPECT_EQ(c.wait(), 42);
    EXPECT_EQ(runs, 1);
}
