/*
 * Checks AsyncStream from both ends: what a continuation's yield answers, what the consumer then
 * reads, and how often and why the termination handler runs. Consumers run on a TestExecutor,
 * where queued work proceeds when the test calls runUntilIdle, so a test decides whether values
 * are yielded before or after the consumer looks. Results are taken from the started task's
 * outcome after the executor has been run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"

using namespace korvel;

namespace {

// The gate holds the consumer back before its first read, so whatever the test yields meanwhile
// has to go through the buffer. Once open, it reads until the stream ends and returns the values
// in order.
Task<std::vector<int>> drainAfter(OneShot<bool> gate, AsyncStream<int> stream) {
    co_await gate;
    std::vector<int> values;
    while (auto value = co_await stream.next()) values.push_back(*value);
    co_return values;
}

// Counts terminations by kind. The handler captures this, so the log is declared outside the scope
// that holds the stream and its continuation.
struct TerminationLog {
    std::atomic<int> finished{0};
    std::atomic<int> cancelled{0};
    std::function<void(StreamTermination)> handler() {
        return [this](StreamTermination how) { (how == StreamTermination::finished ? finished : cancelled).fetch_add(1); };
    }
};

}  // namespace

TEST(AsyncStream, NewestSixteenKeepsTheLastValuesInOrderWhileTheConsumerIsBlocked) {
    TestExecutor executor;
    auto [stream, continuation] = AsyncStream<int>::make(StreamBuffering::keepingNewest(16));
    OneShot<bool> gate;
    auto outcome = start(executor, drainAfter(gate, std::move(stream)));
    executor.runUntilIdle();
    int dropped = 0;
    // Values 0 to 15 fill the sixteen places, and each of 16 to 39 pushes out the oldest one. That
    // makes 24 drops and leaves 24 to 39.
    for (int i = 0; i < 40; ++i) dropped += continuation.yield(i) == StreamYield::enqueuedDroppingOldest;
    continuation.finish();
    gate.succeed(true);
    executor.runUntilIdle();
    std::vector<int> expected;
    for (int i = 24; i < 40; ++i) expected.push_back(i);
    EXPECT_EQ(outcome.wait(), expected);
    EXPECT_EQ(dropped, 24);
}

TEST(AsyncStream, OldestFourKeepsTheFirstValuesAndRefusesTheRestUntilOneIsRead) {
    TestExecutor executor;
    auto [stream, continuation] = AsyncStream<int>::make(StreamBuffering::keepingOldest(4));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(continuation.yield(i), StreamYield::enqueued) << i;
    EXPECT_EQ(continuation.yield(4), StreamYield::refused);
    // Takes the stream by reference, so that it reads one value and leaves the stream with the
    // test for the later drain. The stream must outlive this task.
    auto first = start(executor, [](AsyncStream<int>& s) -> Task<std::optional<int>> { co_return co_await s.next(); }(stream));
    executor.runUntilIdle();
    EXPECT_EQ(first.wait(), 0);
    // Reading 0 freed one place: 5 takes it and 6 is refused again. The drain therefore gets 1, 2,
    // 3, 5, where 4 is absent because it was refused earlier.
    EXPECT_EQ(continuation.yield(5), StreamYield::enqueued);
    EXPECT_EQ(continuation.yield(6), StreamYield::refused);
    continuation.finish();
    OneShot<bool> open;
    open.succeed(true);
    auto rest = start(executor, drainAfter(open, std::move(stream)));
    executor.runUntilIdle();
    EXPECT_EQ(rest.wait(), (std::vector<int>{1, 2, 3, 5}));
}

TEST(AsyncStream, DroppingAnUnfinishedStreamReportsCancelledOnce) {
    TerminationLog log;
    {
        auto [stream, continuation] = AsyncStream<int>::make();
        continuation.setOnTermination(log.handler());
        continuation.yield(1);
        { auto dropped = std::move(stream); }
        // The stream is already gone here, so the yield stores nothing, and the finish that
        // follows must not add a second termination to the log.
        EXPECT_EQ(continuation.yield(2), StreamYield::terminated);
        continuation.finish();
    }
    EXPECT_EQ(log.cancelled.load(), 1);
    EXPECT_EQ(log.finished.load(), 0);

    TerminationLog finishedLog;
    {
        auto [stream, continuation] = AsyncStream<int>::make();
        continuation.setOnTermination(finishedLog.handler());
        continuation.finish();
        // The first finish decides the termination; repeating it must not run the handler again.
        continuation.finish();
    }
    EXPECT_EQ(finishedLog.finished.load(), 1);
    EXPECT_EQ(finishedLog.cancelled.load(), 0);
}

TEST(AsyncStream, DeliversBufferedValuesBeforeTheProducersError) {
    TestExecutor executor;
    auto [stream, continuation] = AsyncStream<int>::make();
    continuation.yield(1);
    continuation.yield(2);
    continuation.finish(std::make_exception_ptr(std::runtime_error("lost")));
    // Collects into the caller's vector, because a task that ends by throwing returns no value and
    // the items read before the error would be lost with it.
    auto consume = [](AsyncStream<int> s, std::vector<int>& seen) -> Task<void> {
        while (auto value = co_await s.next()) seen.push_back(*value);
    };
    std::vector<int> seen;
    auto outcome = start(executor, consume(std::move(stream), seen));
    executor.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_THROW(outcome.wait(), std::runtime_error);
}

TEST(AsyncStream, CancellingTheWaitingConsumerTerminatesTheStreamOnTheCancellingThread) {
    TestExecutor executor;
    auto [stream, continuation] = AsyncStream<int>::make();
    std::thread::id handlerThread;
    std::atomic<int> handlerRuns{0};
    continuation.setOnTermination([&](StreamTermination how) {
        EXPECT_EQ(how, StreamTermination::cancelled);
        handlerThread = std::this_thread::get_id();
        handlerRuns.fetch_add(1);
    });
    std::stop_source source;
    auto consume = [](AsyncStream<int> s) -> Task<int> {
        int count = 0;
        while (co_await s.next()) ++count;
        co_return count;
    };
    auto outcome = start(executor, consume(std::move(stream)), source.get_token());
    // Gives the consumer one value to count before it finds the stream empty, so the cancellation
    // below reaches it while it is suspended in next.
    continuation.yield(1);
    executor.runUntilIdle();
    std::thread::id cancellingThread;
    // request_stop runs stop callbacks on the thread that calls it, which is what the handler's
    // thread ID is compared with. The join comes before the reads of both plain thread IDs, so
    // they don't race with the writes.
    std::thread([&] {
        cancellingThread = std::this_thread::get_id();
        source.request_stop();
    }).join();
    executor.runUntilIdle();
    EXPECT_THROW(outcome.wait(), CancellationError);
    EXPECT_EQ(handlerRuns.load(), 1);
    EXPECT_EQ(handlerThread, cancellingThread);
    EXPECT_EQ(continuation.yield(2), StreamYield::terminated);
}
