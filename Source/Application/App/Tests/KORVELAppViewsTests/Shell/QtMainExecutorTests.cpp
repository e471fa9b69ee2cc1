/*
 * Runs the Qt-backed executor on a real event loop and checks the order, thread and timing of its
 * jobs and timers. Jobs are posted from the main thread and from a worker, but they run only while
 * the test waits in the event loop. That is why the vectors they fill need no lock.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Views/Shell/QtMainExecutor.h"

using namespace korvel;
using namespace std::chrono_literals;

TEST(QtMainExecutor, PostedJobsRunLaterInOrderOnTheMainThread) {
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isCurrent());
    std::vector<int> ran;
    std::vector<bool> current;
    for (int index = 0; index < 3; ++index) {
        // The index is copied because the loop variable is gone by the time the job runs. The rest
        // is captured by reference and outlives the wait below.
        executor.post([&, index] {
            ran.push_back(index);
            current.push_back(Executor::current() == &executor && executor.isCurrent());
        });
    }
    EXPECT_TRUE(ran.empty());
    std::atomic<bool> offMain{true};
    std::thread worker([&] {
        offMain = executor.isCurrent();
        executor.post([&] { ran.push_back(3); });
    });
    // Joining before the loop runs puts the worker's job behind the first three, which makes the
    // order 0, 1, 2, 3 certain.
    worker.join();
    EXPECT_FALSE(offMain);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 4; }, 2000));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(current, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(Executor::current(), nullptr);
}

TEST(QtMainExecutor, TimersRunAtTheirDeadlinesInSchedulingOrderAndCancelledOnesNever) {
    QtMainExecutor executor;
    std::vector<std::string> ran;
    std::vector<Executor::TimePoint> ranAt;
    const auto start = executor.now();
    const auto deadline = start + 40ms;
    auto record = [&](std::string name) {
        // The name is copied into the job, since the parameter ends when record returns.
        return [&, name] {
            ran.push_back(name);
            ranAt.push_back(executor.now());
        };
    };
    // Scheduled out of time order on purpose: the latest comes first and the earliest last, with
    // equal deadlines between them.
    executor.postAt(deadline + 20ms, record("later"));
    executor.postAt(deadline, record("first"));
    const TimerHandle cancelled = executor.postAt(deadline, record("cancelled"));
    executor.postAt(deadline, record("second"));
    executor.postAt(deadline, record("third"));
    executor.postAt(start + 10ms, record("earlier"));
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.isPending());

    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 5; }, 3000));
    EXPECT_EQ(ran, (std::vector<std::string>{"earlier", "first", "second", "third", "later"}));
    EXPECT_GE(ranAt[0], start + 10ms);
    for (std::size_t index = 1; index < 4; ++index) EXPECT_GE(ranAt[index], deadline);
    EXPECT_GE(ranAt[4], deadline + 20ms);
    // Gives a cancelled timer that fires late a chance to show up before the final count.
    QTest::qWait(30);
    EXPECT_EQ(ran.size(), 5u);
}

TEST(QtMainExecutor, DueTimersNeverRunInsideTheCallAndOthersThreadsMaySchedule) {
    QtMainExecutor executor;
    std::vector<int> ran;
    const TimerHandle past = executor.postAt(executor.now() - 1s, [&] { ran.push_back(1); });
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(past.isPending());
    std::thread worker([&] { executor.postAfter(5ms, [&] { ran.push_back(2); }); });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 2; }, 2000));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // A timer that has already run can no longer be cancelled, and cancel says so by returning
    // false.
    EXPECT_FALSE(past.cancel());
}
