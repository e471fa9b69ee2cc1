/*
 * Checks the client's event streams and its answers to memory lease requests against a scripted
 * worker. A consumer task reads the generation stream on the pool while the test sends events by
 * hand under the request's envelope. A stream is complete only when its events are numbered
 * without gaps, the last one is terminal and a finished line follows. A breach of that order is a
 * fault of the worker: its other requests fail too, and the process is ended. Leases arrive on the
 * same connection while a stream is open, and their answers go back as separate lines.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "Support/ScriptedWorkerFixture.h"
#include "Support/StreamCollection.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Kind = RuntimeEventKind;

namespace {

const std::string revision(40, 'e');

// Gives nothing both for no error and for an error of another type, so a comparison with a
// particular case fails in either situation instead of throwing.
std::optional<RuntimeContractError::Case> contractCase(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const RuntimeContractError& e) {
        return e.kind();
    } catch (...) {
    }
    return std::nullopt;
}

// Null gives a visible marker instead of an empty text. An exception not derived from
// std::exception is not caught and reaches the test.
std::string textOf(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The call is counted before the wait, so a test can see that the handler was entered while the
// answer is still open. The parameters are taken by value because a coroutine keeps its own copies
// while suspended; only the counter is reached through a pointer.
Task<bool> answerWith(std::atomic<int>* calls, OneShot<bool> answer) {
    ++*calls;
    co_return co_await answer;
}

}  // namespace

// Generation streams and memory leases through the scripted worker.
class SessionWorkerStreams : public ScriptedWorkerFixture {
protected:
    const UUID runtimeRequest = UUID::random();

    // Starts the reader and returns at once, which leaves the test free to play the worker. By
    // default the reader goes on until the stream ends; a smaller number makes it leave after that
    // many events.
    OneShot<CollectedStream> consume(std::size_t stopAfter = SIZE_MAX) {
        return onPool(collect(client->streamGeneration("CM-model", revision, "Hello", 16, runtimeRequest, session), stopAfter));
    }
    RuntimeEvent event(std::int64_t sequence, Kind kind) { return streamEvent(runtimeRequest, sequence, kind); }
    // The lease names two requests: the envelope of the stream it arrives on and the runtime
    // request it is meant for. A test can make the second differ from the stream's own.
    void lease(const SessionWorkerRequest& request, const UUID& leaseID, const UUID& forRequest) {
        script->send(lineFor(SessionWorkerMessage::leaseRequest(session, pid, request.requestID,
                                                                RuntimeMemoryLeaseRequest{forRequest, 1 << 30, 1 << 29}, leaseID)));
    }
    SessionWorkerMemoryReply nextMemoryReply() { return decodeJSONText<SessionWorkerMemoryReply>(script->nextLine()); }
};

// The normal course of a stream. Once it has finished there is nothing left to stop, so dropping
// it must not send a cancel to the worker.
TEST_F(SessionWorkerStreams, EventsUpToTheTerminalOneThenFinishedEndTheStreamWithoutACancel) {
    auto stream = consume();
    const std::string line = script->nextLine();
    EXPECT_EQ(line.find("\"media\""), std::string::npos) << line;
    const auto request = decodeJSONText<SessionWorkerRequest>(line);
    EXPECT_TRUE(request.streamsEvents);
    EXPECT_EQ(request.command.kind, RuntimeCommandKind::generate);
    EXPECT_EQ(request.command.requestID, runtimeRequest);
    answer(request, event(0, Kind::generationStarted));
    answer(request, event(1, Kind::token));
    answer(request, event(2, Kind::completed));
    finished(request);
    const auto collected = waitFor(stream);
    EXPECT_EQ(kindsOf(collected.events), (std::vector{Kind::generationStarted, Kind::token, Kind::completed}));
    EXPECT_FALSE(collected.error);
    // A line that should not come can only be checked by waiting for it. The 200 ms are real time,
    // as in the similar checks below.
    EXPECT_FALSE(script->lineArrives(200ms)) << "no cancel after a stream that finished";
}

// After event 0 comes event 2, so event 1 is missing. Event 2 is not delivered, although it is a
// terminal one, and the consumer keeps only the first event.
TEST_F(SessionWorkerStreams, AnEventOutOfSequenceEndsEveryRequestOfTheWorkerAndKillsIt) {
    // This request has nothing to do with the stream. It is opened first to show that a breach of
    // order fails the worker's other callers with the same error.
    auto pending = issue(client->negotiate());
    nextRequest();
    auto stream = consume();
    const auto request = nextRequest();
    answer(request, event(0, Kind::generationStarted));
    answer(request, event(2, Kind::completed));
    const auto collected = waitFor(stream);
    EXPECT_EQ(collected.events.size(), 1u);
    EXPECT_EQ(contractCase(collected.error), RuntimeContractError::Case::invalidEventSequence);
    EXPECT_EQ(contractCase(failureOf(pending)), RuntimeContractError::Case::invalidEventSequence);
    EXPECT_TRUE(workerGone());
}

// A finished line after a token leaves the outcome of the generation unknown. Both events stay
// with the consumer, but the stream ends in an error, so a cut-off answer cannot be taken for a
// complete one.
TEST_F(SessionWorkerStreams, FinishedBeforeATerminalEventIsAMissingTerminalStateForEveryRequest) {
    auto pending = issue(client->negotiate());
    nextRequest();
    auto stream = consume();
    const auto request = nextRequest();
    answer(request, event(0, Kind::generationStarted));
    answer(request, event(1, Kind::token));
    finished(request);
    const auto collected = waitFor(stream);
    EXPECT_EQ(collected.events.size(), 2u);
    EXPECT_EQ(contractCase(collected.error), RuntimeContractError::Case::missingTerminalState);
    EXPECT_EQ(contractCase(failureOf(pending)), RuntimeContractError::Case::missingTerminalState);
    EXPECT_TRUE(workerGone());
}

// Leaving a stream early is the consumer's right and no fault of the worker. The runtime is told
// to stop by a cancel that names the runtime request, and the worker stays in use.
TEST_F(SessionWorkerStreams, AConsumerThatStopsEarlySendsOneCancelToTheSameWorker) {
    auto stream = consume(2);
    const auto request = nextRequest();
    answer(request, event(0, Kind::generationStarted));
    answer(request, event(1, Kind::token));
    EXPECT_EQ(waitFor(stream).events.size(), 2u);
    const auto cancel = nextRequest();
    EXPECT_EQ(cancel.command.kind, RuntimeCommandKind::cancel);
    EXPECT_EQ(cancel.command.requestID, runtimeRequest);
    EXPECT_EQ(cancel.command.sessionID, session);
    answer(cancel, Kind::cancelled);
    const auto generation = SessionWorkerRuntimeClientTestAccess::currentGeneration(*client);
    // The worker may have sent this token before it saw the cancel. Its number is the correct next
    // one, 2, but nobody is reading any more, so it must be dropped without being treated as a
    // breach.
    answer(request, event(2, Kind::token));
    // Gives the client time to read the late event. Without the wait, the comparison of the worker
    // generations could pass before anything had happened.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(SessionWorkerRuntimeClientTestAccess::currentGeneration(*client), generation) << "later events are ignored";
    EXPECT_FALSE(script->lineArrives(200ms)) << "exactly one cancel";
}

// When the worker itself is taken away, the open stream ends with the unavailable text. There is
// no process left that a cancel could reach, so none is written.
TEST_F(SessionWorkerStreams, AStreamEndedByATerminationEndsUnavailableWithoutACancel) {
    auto stream = consume();
    const auto request = nextRequest();
    answer(request, event(0, Kind::generationStarted));
    EXPECT_TRUE(client->terminateWorker());
    const auto collected = waitFor(stream);
    EXPECT_EQ(textOf(collected.error), unavailableText);
    EXPECT_FALSE(script->lineArrives(200ms));
}

// The reply is examined as plain JSON, since decoding it into a type could hide an extra key. The
// keys are sorted before the comparison because their order is not part of the check.
TEST_F(SessionWorkerStreams, ALeaseReplyCarriesExactlyItsFiveKeys) {
    std::atomic<int> calls{0};
    OneShot<bool> grant;
    // The answer is given in advance, so the handler's wait ends at once and the reply follows the
    // lease directly.
    grant.succeed(true);
    client->setMemoryLeaseHandler([&](RuntimeMemoryLeaseRequest) { return answerWith(&calls, grant); });
    auto stream = consume();
    const auto request = nextRequest();
    const UUID leaseID = UUID::random();
    lease(request, leaseID, runtimeRequest);
    const JSON reply = readJSON(script->nextLine());
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "leaseID", "processID", "protocolVersion", "sessionID"}));
    EXPECT_EQ(reply.at("leaseID"), leaseID.uuidString());
    EXPECT_EQ(reply.at("sessionID"), session.uuidString());
    EXPECT_EQ(reply.at("processID"), pid);
    EXPECT_EQ(reply.at("protocolVersion"), 16);
    EXPECT_EQ(reply.at("accepted"), true);
    EXPECT_EQ(calls, 1);
}

// Two different outcomes are kept apart. A lease for a foreign request is dropped without a line,
// while a lease for the right request with no handler set gets a reply with accepted false.
TEST_F(SessionWorkerStreams, LeasesOfAnotherRequestOrWithoutHandlerAreNotGranted) {
    std::atomic<int> calls{0};
    OneShot<bool> grant;
    grant.succeed(true);
    client->setMemoryLeaseHandler([&](RuntimeMemoryLeaseRequest) { return answerWith(&calls, grant); });
    auto stream = consume();
    const auto request = nextRequest();
    lease(request, UUID::random(), UUID::random());
    EXPECT_FALSE(script->lineArrives(300ms)) << "another request's lease gets no line";
    EXPECT_EQ(calls, 0);

    // An empty function takes the handler away again, while the stream is still open.
    client->setMemoryLeaseHandler({});
    lease(request, UUID::random(), runtimeRequest);
    EXPECT_FALSE(nextMemoryReply().accepted) << "without a handler every lease is refused";
    EXPECT_EQ(calls, 0);
}

// The handler's answer may come after the stream that needed it has ended. The late grant must
// then be dropped, because its lease belongs to a request that is over.
TEST_F(SessionWorkerStreams, AnAnswerAfterTheStreamFinishedIsNotWritten) {
    std::atomic<int> calls{0};
    OneShot<bool> grant;
    client->setMemoryLeaseHandler([&](RuntimeMemoryLeaseRequest) { return answerWith(&calls, grant); });
    auto stream = consume();
    const auto request = nextRequest();
    lease(request, UUID::random(), runtimeRequest);
    // Waits in steps of 1 ms, up to about 5 s, until the handler has been entered. Finishing the
    // stream earlier could mean that the lease never reached the handler, and the test would prove
    // nothing.
    for (int i = 0; i < 5000 && calls == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(calls, 1);
    // A terminal event may be the very first one, so number 0 with completed is already a whole
    // stream.
    answer(request, event(0, Kind::completed));
    finished(request);
    EXPECT_FALSE(waitFor(stream).error);
    grant.succeed(true);
    EXPECT_FALSE(script->lineArrives(300ms));
}

// Here the message announces a lease but does not contain one. It cannot be answered or skipped,
// so the stream fails with the invalid message text and the worker is ended.
TEST_F(SessionWorkerStreams, ALeaseLineWithoutItsLeaseFailsTheWorker) {
    auto stream = consume();
    const auto request = nextRequest();
    SessionWorkerMessage broken = SessionWorkerMessage::leaseRequest(session, pid, request.requestID,
                                                                     RuntimeMemoryLeaseRequest{runtimeRequest, 1, 1}, UUID::random());
    // The message is built complete and then robbed of one part, so the missing lease is the only
    // thing wrong with it.
    broken.memoryLease.reset();
    script->send(lineFor(broken));
    EXPECT_EQ(textOf(waitFor(stream).error), invalidMessageText);
    EXPECT_TRUE(workerGone());
}
