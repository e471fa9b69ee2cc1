/*
 * Drives a RuntimeEventEmitter on a TestExecutor, whose clock moves only when a test advances it,
 * so even the ten-second limit is checked without waiting. Two tests cover numbering: an event
 * uses up a sequence number whether it is accepted, refused or cannot be encoded. The last covers
 * memory leases, where a missing, negative or overdue answer counts as no. The sinks stand on the
 * client's side, recording what arrives and deciding what to answer.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELRuntimeService/RuntimeEventEmitter.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

using namespace std::chrono_literals;

// Turns the two exceptions of emit into a value that EXPECT_EQ can compare; nothing means that the
// event was accepted. The fields are taken by value so that they live in the coroutine's frame,
// but the emitter is a reference and must outlive the task.
Task<std::optional<std::string>> emitError(RuntimeEventEmitter& emitter, RuntimeEventKind kind, RuntimeEventFields fields = {}) {
    try {
        co_await emitter.emit(kind, std::move(fields));
    } catch (const RuntimeEventEmitter::EmitError&) {
        co_return "rejected";
    } catch (const EncodingError&) {
        co_return "encoding";
    }
    co_return std::nullopt;
}

TEST(RuntimeEventEmitter, NumbersEventsAndStopsAtARefusal) {
    TestExecutor executor;
    auto sink = std::make_shared<RecordingSink>();
    // Indices count from zero, so the sink refuses the second event, the token, and accepts the
    // others.
    sink->acceptEvent = [](std::size_t index, const RuntimeEvent&) { return index != 1; };
    const UUID request = UUID::random();
    RuntimeEventEmitter emitter(sink, request, executor);

    RuntimeEventFields token;
    token.text = "Hi";
    EXPECT_EQ(runToEnd(executor, emitError(emitter, RuntimeEventKind::generationStarted)), std::nullopt);
    EXPECT_EQ(runToEnd(executor, emitError(emitter, RuntimeEventKind::token, token)), "rejected");
    RuntimeEventFields failure;
    failure.errorCode = RuntimeErrorCode::generationFailed;
    failure.message = "The client refused.";
    // A refusal does not close the emitter: the failure event still goes out afterwards, which
    // lets the stream end with a reason.
    EXPECT_EQ(runToEnd(executor, emitError(emitter, RuntimeEventKind::failed, failure)), std::nullopt);

    const auto events = sink->events();
    // The refused token is among the three, since the sink records an event before or regardless
    // of its verdict. It keeps sequence 1 and the failure gets 2.
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i));
        EXPECT_EQ(events[i].requestID, request);
        EXPECT_EQ(events[i].protocolVersion, 16);
    }
    EXPECT_EQ(events[1].text, "Hi");
    EXPECT_EQ(events[2].errorCode, RuntimeErrorCode::generationFailed);
    EXPECT_EQ(events[2].message, "The client refused.");
    // Looks at the encoded text because a decoded event cannot show the difference between an
    // absent key and a null one. Unset fields must be left out altogether.
    for (const std::string& data : sink->eventData()) {
        const JSON json = readJSON(data);
        EXPECT_FALSE(json.contains("outputBudget")) << data;
        EXPECT_FALSE(json.contains("queueRecord")) << data;
        EXPECT_FALSE(json.contains("generationMetrics")) << data;
    }
}

TEST(RuntimeEventEmitter, AnEventThatCannotBeEncodedStillUsesItsNumber) {
    TestExecutor executor;
    auto sink = std::make_shared<RecordingSink>();
    RuntimeEventEmitter emitter(sink, UUID::random(), executor);
    RuntimeEventFields broken;
    // 0xC3 opens a two-byte UTF-8 sequence, but the string ends there, so the text is not valid
    // UTF-8 and cannot be written as JSON.
    broken.text = std::string("caf\xC3", 4);
    EXPECT_EQ(runToEnd(executor, emitError(emitter, RuntimeEventKind::token, broken)), "encoding");
    EXPECT_EQ(runToEnd(executor, emitError(emitter, RuntimeEventKind::completed)), std::nullopt);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    // The broken event never reached the sink yet took number 0, so the first event recorded has
    // sequence 1. A client sees a gap, not a reused number.
    EXPECT_EQ(events[0].sequence, 1);
}

TEST(RuntimeEventEmitter, LeaseRequestsAreAnsweredByTheClientOrRefused) {
    const RuntimeMemoryLeaseRequest lease{UUID::random(), 3 * GiB, GiB};

    // A sink without the lease call: no, without waiting.
    {
        TestExecutor executor;
        RuntimeEventEmitter emitter(std::make_shared<EventsOnlySink>(), lease.requestID, executor);
        auto answer = start(executor, emitter.reserveMemory(lease));
        executor.runUntilIdle();
        // Decided without advancing the clock, so the refusal does not come from the timeout.
        ASSERT_TRUE(answer.isDecided());
        EXPECT_FALSE(answer.wait());
    }
    // A client that answers.
    {
        TestExecutor executor;
        auto sink = std::make_shared<RecordingSink>();
        RuntimeEventEmitter emitter(sink, lease.requestID, executor);
        EXPECT_TRUE(runToEnd(executor, emitter.reserveMemory(lease)));
        ASSERT_EQ(sink->leaseRequests().size(), 1u);
        EXPECT_EQ(sink->leaseRequests()[0], lease);
        // Changes the sink's verdict for the second request, which shows that the emitter asks
        // again instead of keeping the earlier yes.
        sink->grantLease = [](std::size_t) { return false; };
        EXPECT_FALSE(runToEnd(executor, emitter.reserveMemory(lease)));
    }
    // A client that never answers: no after ten seconds, and its late yes changes nothing.
    {
        TestExecutor executor;
        auto sink = std::make_shared<RecordingSink>();
        // Nothing, as opposed to false, leaves the request pending in the sink until
        // answerPendingLeases is called.
        sink->grantLease = [](std::size_t) { return std::nullopt; };
        RuntimeEventEmitter emitter(sink, lease.requestID, executor);
        auto answer = start(executor, emitter.reserveMemory(lease));
        executor.runUntilIdle();
        // Both sides of the limit are checked: at 9,999 ms the answer is still open, and one more
        // millisecond makes it 10,000 and decides it.
        executor.advance(9999ms);
        EXPECT_FALSE(answer.isDecided());
        executor.advance(1ms);
        ASSERT_TRUE(answer.isDecided());
        EXPECT_FALSE(answer.wait());
        sink->answerPendingLeases(true);
        executor.runUntilIdle();
        EXPECT_FALSE(answer.wait());
    }
}

}  // namespace
}  // namespace korvel::runtime::test
