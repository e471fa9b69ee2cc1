/*
 * Checks how the client turns a service's events and final reply into one generation stream. Each
 * test starts a stream, takes the matching call from the scripted service, delivers events through
 * its sink and mostly ends it with a reply. The tests follow sequence checks, the way a stream
 * ends, memory lease requests, cancellation by the consumer and refusal before sending. Everything
 * runs on real threads, so the absence of something is checked after a short sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCError.h"
#include "Runtime/RuntimeClient.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/Driving.h"
#include "Support/ScriptedRuntimeService.h"
#include "Support/StreamCollection.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Kind = RuntimeEventKind;

namespace {

const std::string revision(40, 'b');

// No error and an error of another type both give nothing, so comparing the result with a case
// fails for either.
std::optional<RuntimeContractError::Case> contractCase(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const RuntimeContractError& e) {
        return e.kind();
    } catch (...) {
    }
    return std::nullopt;
}

// The counter goes up when the task runs, not when it is created. It is passed as a pointer that
// the coroutine keeps, so the counter must outlive the task.
Task<bool> grant(std::atomic<int>* calls, bool answer) {
    ++*calls;
    co_return answer;
}

// Produces the request as JSON text, the form in which it passes through the sink, which lets a
// test send broken text the same way.
std::string leaseData(const UUID& requestID) {
    return toJSON(RuntimeMemoryLeaseRequest{requestID, 1 << 30, 1 << 29}).dump();
}

}  // namespace

// Generation streams through a scripted service over a real IPC connection.
class RuntimeClientStreams : public ::testing::Test {
protected:
    ThreadPool pool{4};
    std::shared_ptr<ScriptedRuntimeService> service = std::make_shared<ScriptedRuntimeService>();
    std::shared_ptr<ScriptedServiceLauncher> launcher = std::make_shared<ScriptedServiceLauncher>(service, pool);
    std::shared_ptr<RuntimeClient> client;
    const UUID request = UUID::random();

    void SetUp() override {
        RuntimeClient::Options options;
        options.launcher = launcher;
        // Deadlines run on the pool in real time here, not on a virtual clock.
        options.deadlines = &pool;
        options.work = &pool;
        client = RuntimeClient::make(std::move(options));
    }

    // Every stream made here has the fixture's request identifier but a new random session. A test
    // that needs two separate requests calls the client directly.
    AsyncStream<RuntimeEvent> generation() {
        return client->streamGeneration("CM-model", revision, "Hello", 32, request, UUID::random());
    }

    RuntimeEvent event(std::int64_t sequence, Kind kind) { return streamEvent(request, sequence, kind); }
};

// A normal end takes both a terminal event and a reply without error, in this order.
TEST_F(RuntimeClientStreams, YieldsEveryEventAndEndsNormallyWhenTheServiceRepliesAfterTheTerminalEvent) {
    auto outcome = start(pool, collect(generation()));
    auto call = service->nextStream();
    EXPECT_EQ(call.command.kind, RuntimeCommandKind::generate);
    EXPECT_EQ(call.command.requestID, request);
    EXPECT_EQ(call.data.find("\"media\""), std::string::npos);
    EXPECT_TRUE(deliver(*call.sink, event(0, Kind::generationStarted)));
    EXPECT_TRUE(deliver(*call.sink, event(1, Kind::token)));
    EXPECT_TRUE(deliver(*call.sink, event(2, Kind::completed)));
    call.reply(nullptr);
    const auto collected = waitFor(outcome);
    EXPECT_EQ(kindsOf(collected.events), (std::vector{Kind::generationStarted, Kind::token, Kind::completed}));
    EXPECT_FALSE(collected.error);
    // A wrong cancel would arrive on another thread, so it gets 100 ms to show up before the count
    // is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service->cancelCount(), 0u) << "a stream that finished asks for no cancel";
}

TEST_F(RuntimeClientStreams, AnEventOutOfSequenceIsRefusedAndEndsTheStream) {
    auto outcome = start(pool, collect(generation()));
    auto call = service->nextStream();
    // Sequences start at 0, so a first event numbered 1 is refused. The sink answers false, the
    // event is not passed on, and the stream ends without waiting for the service's reply.
    EXPECT_FALSE(deliver(*call.sink, event(1, Kind::generationStarted)));
    const auto collected = waitFor(outcome);
    EXPECT_TRUE(collected.events.empty());
    EXPECT_EQ(contractCase(collected.error), RuntimeContractError::Case::invalidEventSequence);
}

// The events already delivered stay in the stream; the missing ending is reported as an error
// after them.
TEST_F(RuntimeClientStreams, AReplyBeforeAnyTerminalEventIsAMissingTerminalState) {
    auto outcome = start(pool, collect(generation()));
    auto call = service->nextStream();
    EXPECT_TRUE(deliver(*call.sink, event(0, Kind::generationStarted)));
    EXPECT_TRUE(deliver(*call.sink, event(1, Kind::token)));
    call.reply(nullptr);
    const auto collected = waitFor(outcome);
    EXPECT_EQ(kindsOf(collected.events), (std::vector{Kind::generationStarted, Kind::token}));
    EXPECT_EQ(contractCase(collected.error), RuntimeContractError::Case::missingTerminalState);
}

// A terminal event alone does not settle the stream. The consumer receives the completed event,
// and the later error reply still decides how the stream ends.
TEST_F(RuntimeClientStreams, AnErrorReplyEndsTheStreamWithItEvenAfterTheTerminalEvent) {
    auto outcome = start(pool, collect(generation()));
    auto call = service->nextStream();
    EXPECT_TRUE(deliver(*call.sink, event(0, Kind::completed)));
    call.reply(std::make_exception_ptr(MessageError("The generation failed late.")));
    const auto collected = waitFor(outcome);
    EXPECT_EQ(collected.events.size(), 1u);
    try {
        std::rethrow_exception(collected.error);
    } catch (const IPCError& error) {
        EXPECT_EQ(error.description(), "The generation failed late.");
    } catch (...) {
        FAIL() << "the stream did not end with the service's error";
    }
}

// The handler sees only well-formed requests for the stream's own identifier. A foreign identifier
// and cut-off JSON are refused without a call, so the count stays at 1.
TEST_F(RuntimeClientStreams, LeasesReachTheHandlerOnlyForTheStreamsOwnRequest) {
    std::atomic<int> calls{0};
    // The lambda is not itself a coroutine: it passes everything on as arguments, so the task does
    // not depend on the lambda's captures.
    client->setMemoryLeaseHandler([&](RuntimeMemoryLeaseRequest) { return grant(&calls, true); });
    auto stream = generation();
    auto call = service->nextStream();
    EXPECT_TRUE(requestMemory(*call.sink, leaseData(request)));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(requestMemory(*call.sink, leaseData(UUID::random())));
    EXPECT_FALSE(requestMemory(*call.sink, "{\"requestID\":"));
    EXPECT_EQ(calls, 1);

    // Removing the handler affects streams started afterwards: the second stream is refused its
    // lease while the first still obtains one.
    client->setMemoryLeaseHandler({});
    const UUID second = UUID::random();
    auto withoutHandler = client->streamGeneration("CM-model", revision, "Hello", 32, second, UUID::random());
    auto secondCall = service->nextStream();
    EXPECT_FALSE(requestMemory(*secondCall.sink, leaseData(second)));
    EXPECT_TRUE(requestMemory(*call.sink, leaseData(request))) << "a stream keeps the handler it started with";
    EXPECT_EQ(calls, 2);
}

TEST_F(RuntimeClientStreams, AConsumerThatStopsListeningCancelsTheRequestOnce) {
    // The limit of 1 makes the consumer stop after the first event, while the service still
    // considers the request open.
    auto outcome = start(pool, collect(generation(), 1));
    auto call = service->nextStream();
    EXPECT_TRUE(deliver(*call.sink, event(0, Kind::generationStarted)));
    EXPECT_EQ(waitFor(outcome).events.size(), 1u);
    auto cancel = service->nextCancel();
    EXPECT_EQ(cancel.requestID, request);
    EXPECT_TRUE(deliver(*call.sink, event(1, Kind::token))) << "the sink acknowledges until the service replies";
    call.reply(nullptr);
    // The reply closes the call after the cancel went out, and the pause would reveal a second
    // cancel sent at that point.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service->cancelCount(), 1u);
}

TEST_F(RuntimeClientStreams, NothingIsSentForAnInvalidCommandOrALostClient) {
    // A limit of zero tokens and a blank prompt are rejected while the command is built, so the
    // exception comes from the call itself and the service sees nothing.
    EXPECT_THROW(client->streamGeneration("CM-model", revision, "Hello", 0, request, UUID::random()), RuntimeContractError);
    EXPECT_THROW(client->streamGeneration("CM-model", revision, " ", 8, request, UUID::random()), RuntimeContractError);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(service->callCount(), 0u);

    auto stream = generation();
    auto call = service->nextStream();
    launcher->serverConnection(0)->close();
    // The stream was open when its connection closed. It must end with an error instead of leaving
    // the consumer waiting.
    const auto collected = waitFor(start(pool, collect(std::move(stream))));
    EXPECT_TRUE(collected.error) << "a lost connection ends the stream with an error";
    // Until the client has noticed the loss, a stream goes out on the dead connection and fails.
    bool refused = false;
    // The client notices the loss on another thread, so new streams are tried until one is refused
    // by the call itself. Those created before that are dropped unread.
    for (int attempt = 0; attempt < 1000 && !refused; ++attempt) {
        try {
            generation();
            std::this_thread::sleep_for(1ms);
        } catch (const RuntimeClientError& error) {
            refused = error.kind() == RuntimeClientError::Case::serviceUnavailable;
        }
    }
    EXPECT_TRUE(refused);
}
