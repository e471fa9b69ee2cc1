/*
 * Drives a Session worker client through its single-reply requests and checks what the caller gets
 * back. Most tests use a scripted worker: the client issues a call, the test reads the request
 * line that reached the worker, then answers it, stays silent or breaks the connection. A manually
 * advanced clock decides the deadlines, so a limit of minutes or a year takes no real time. The
 * later fixture runs the real runtime executable through the same client calls. Replies are tied
 * to requests by the envelope identifier, and a timed-out request takes its whole worker down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <limits>

#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/RuntimePreflightFailure.h"
#include "Runtime/SessionWorkerReportedError.h"
#include "Support/RuntimeExecutable.h"
#include "Support/ScriptedWorkerFixture.h"
#include "Support/StreamCollection.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Kind = RuntimeEventKind;

namespace {
const std::string revision(40, 'd');
constexpr std::uint64_t fourGiB = 4294967296;
}  // namespace

using SessionWorkerRequests = ScriptedWorkerFixture;

// Two requests are open at once and answered in reverse order. If the client paired replies with
// requests by arrival, the memory call would receive the unloaded event.
TEST_F(SessionWorkerRequests, RepliesAreMatchedByEnvelopeWhateverTheirOrder) {
    auto memory = issue(client->configureMemory(fourGiB));
    // Each line is read before the next call is issued, so it is certain which envelope belongs to
    // which call.
    const auto memoryRequest = nextRequest();
    auto unload = issue(client->unload("CM-model", revision));
    const auto unloadRequest = nextRequest();
    EXPECT_FALSE(memoryRequest.streamsEvents);
    EXPECT_NE(memoryRequest.requestID, memoryRequest.command.requestID) << "the envelope is not the runtime's identifier";
    EXPECT_EQ(memoryRequest.command.sessionID, session);
    EXPECT_EQ(memoryRequest.command.configuredMemoryBytes, fourGiB);
    answer(unloadRequest, Kind::unloaded);
    answer(memoryRequest, Kind::memoryConfigured);
    EXPECT_EQ(outcomeOf(unload).kind, Kind::unloaded);
    EXPECT_EQ(outcomeOf(memory).kind, Kind::memoryConfigured);
}

// The limit is tested from both sides. At 29.999 s the memory call is still open, and one more
// millisecond makes exactly 30 s and ends it.
TEST_F(SessionWorkerRequests, AControlReplyLaterThanThirtySecondsIsATimeOutAndKillsTheWorker) {
    auto memory = issue(client->configureMemory(fourGiB));
    nextRequest();
    // A load is still well within its own longer allowance at 30 s, so its failure below can only
    // come from the loss of the worker, not from a deadline of its own.
    auto other = issue(client->load("CM-model", revision));
    nextRequest();
    clock.advance(30s - 1ms);
    // The clock stands still here. The 20 ms only give a wrongly early result the chance to show
    // itself.
    EXPECT_TRUE(staysUndecided(clock, memory, 20ms));
    clock.advance(1ms);
    EXPECT_EQ(failureText(memory),
              "The Session-owned Local runtime did not reply within the allowed time. Its worker must exit before it can be "
              "replaced.");
    EXPECT_TRUE(workerGone());
    EXPECT_EQ(failureText(other), unavailableText) << "the worker's other requests end with it";
}

// Loads do not share the 30 s limit of the other control requests. After twenty minutes the call
// is still open, and a ready reply then completes it normally and writes the log entry.
TEST_F(SessionWorkerRequests, ALoadMayTakeTwentyMinutes) {
    auto load = issue(client->load("CM-model", revision));
    const auto request = nextRequest();
    EXPECT_EQ(request.command.kind, RuntimeCommandKind::load);
    clock.advance(20min);
    EXPECT_TRUE(staysUndecided(clock, load, 20ms));
    answer(request, Kind::ready);
    EXPECT_EQ(outcomeOf(load).kind, Kind::ready);
    EXPECT_TRUE(log.contains("Session worker loaded model; session=" + session.uuidString() + " model=CM-model"));
}

// An unusable timeout falls back to 1800 s instead of expiring at once or never. Both edges are
// checked: nothing at 1799.999 s, failure at 1800 s.
TEST_F(SessionWorkerRequests, AControlDeadlineThatIsNotAPositiveFiniteNumberIsHalfAnHour) {
    // Not-a-number needs its own case because it compares false with everything, so a test such as
    // "timeout <= 0" alone would let it through.
    for (const double timeout : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        SCOPED_TRACE(timeout);
        SessionWorkerLifecyclePolicy policy;
        policy.controlReplyTimeout = timeout;
        // A new worker is started for each value, since the time-out at the end of a round kills
        // the one that was used.
        startWorker(policy);
        auto negotiation = issue(client->negotiate());
        nextRequest();
        clock.advance(1800s - 1ms);
        EXPECT_TRUE(staysUndecided(clock, negotiation, 20ms));
        clock.advance(1ms);
        EXPECT_NE(failureText(negotiation).find("did not reply within the allowed time"), std::string::npos);
    }
}

// A huge but finite timeout is valid, so it must not fall back to half an hour. It also cannot be
// expressed in the clock's duration type, and an overflow in the conversion could give a deadline
// in the past. A year later the call must still be open and able to take its reply.
TEST_F(SessionWorkerRequests, ADeadlineBeyondTheClocksRangeWaitsAsLongAsTheClockCan) {
    SessionWorkerLifecyclePolicy policy;
    policy.controlReplyTimeout = 1e300;
    startWorker(policy);
    auto negotiation = issue(client->negotiate());
    const auto request = nextRequest();
    clock.advance(24h * 365);
    EXPECT_TRUE(staysUndecided(clock, negotiation, 20ms));
    answer(request, Kind::negotiated);
    EXPECT_EQ(outcomeOf(negotiation).kind, Kind::negotiated);
}

// The reply already completed the request, so the finished line names an envelope that is no
// longer waiting. It must neither disturb the next request nor cost the worker its life.
TEST_F(SessionWorkerRequests, AFinishedLineAfterAReplyChangesNothing) {
    auto negotiation = issue(client->negotiate());
    const auto request = nextRequest();
    answer(request, Kind::negotiated);
    finished(request);
    EXPECT_EQ(outcomeOf(negotiation).kind, Kind::negotiated);
    auto next = issue(client->negotiate());
    const auto nextOne = nextRequest();
    answer(nextOne, Kind::negotiated);
    EXPECT_EQ(outcomeOf(next).kind, Kind::negotiated);
    // An unchanged process identifier shows that the second reply came from the same worker, not
    // from a replacement.
    EXPECT_EQ(client->workerMemorySample()->processID, pid);
}

// A failed line that carries an envelope is an ordinary answer: it ends that one request and
// leaves the worker running. A time-out, in contrast, ends the worker.
TEST_F(SessionWorkerRequests, AFailedLineEndsOnlyItsRequestWithTheWorkersText) {
    auto load = issue(client->load("CM-model", revision));
    const auto request = nextRequest();
    // Without a text in the line the error falls back to the general unavailable text. The second
    // half sends a text and expects it unchanged.
    script->send(lineFor(SessionWorkerMessage::failed(session, pid, request.requestID, std::nullopt)));
    try {
        // Rethrowing is the way to look at the type inside an exception pointer. A failure of
        // another type must not pass just because its text happens to match.
        std::rethrow_exception(failureOf(load));
    } catch (const SessionWorkerReportedError& error) {
        EXPECT_EQ(error.description(), unavailableText);
        EXPECT_EQ(SessionWorkerReportedError::domain, "app.korvel.Tessary.session-worker");
    } catch (...) {
        FAIL() << "not the worker's failure";
    }

    auto unload = issue(client->unload("CM-model", revision));
    const auto unloadRequest = nextRequest();
    script->send(lineFor(SessionWorkerMessage::failed(session, pid, unloadRequest.requestID, "The model is not loaded.")));
    EXPECT_EQ(failureText(unload), "The model is not loaded.");
    EXPECT_EQ(client->workerMemorySample()->processID, pid) << "the same worker serves on";
}

// The call gives a plain yes or no. A cancelling reply means the work has not ended yet, so it
// counts as false, and only cancelled counts as true.
TEST_F(SessionWorkerRequests, CancelIsTrueOnlyWhenTheReplyIsCancelled) {
    const UUID target = UUID::random();
    auto cancelling = issue(client->cancel(target));
    const auto first = nextRequest();
    EXPECT_EQ(first.command.kind, RuntimeCommandKind::cancel);
    // For a cancel the command's identifier is that of the request to be stopped, so it cannot
    // also identify the cancel itself. The separate envelope does that.
    EXPECT_EQ(first.command.requestID, target);
    answer(first, Kind::cancelling);
    EXPECT_FALSE(outcomeOf(cancelling));
    auto cancelled = issue(client->cancel(target));
    answer(nextRequest(), Kind::cancelled);
    EXPECT_TRUE(outcomeOf(cancelled));
}

// The count travels as text in the event and is parsed strictly: a sign is allowed, while a
// missing text or a word is an invalid event. An invalid reply fails only its own call, and the
// loop goes on with the same scripted worker.
TEST_F(SessionWorkerRequests, QueueInvalidationReturnsTheSignedCount) {
    struct Case {
        Kind kind;
        std::optional<std::string> text;
        std::optional<std::int64_t> count;  // nothing: invalidEvent
    };
    // The last row has a readable count under the wrong kind. It shows that the kind is checked as
    // well, so "3" in a cancelled event is not taken for 3.
    const Case cases[] = {{Kind::queueInvalidated, "3", 3},       {Kind::queueInvalidated, "+3", 3},
                          {Kind::queueInvalidated, "-1", -1},     {Kind::queueInvalidated, std::nullopt, {}},
                          {Kind::queueInvalidated, "three", {}},  {Kind::cancelled, "3", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        auto count = issue(client->invalidateQueuedRequests(session));
        const auto request = nextRequest();
        EXPECT_EQ(request.command.kind, RuntimeCommandKind::invalidateSessionQueue);
        RuntimeEvent reply = replyEvent(request.command, c.kind);
        reply.text = c.text;
        answer(request, reply);
        // A count of -1 is a result like the others and is returned as it stands, not treated as
        // an error. Only rows without a count expect the exception.
        if (c.count) {
            EXPECT_EQ(outcomeOf(count), *c.count);
        } else {
            const auto error = failureOf(count);
            try {
                std::rethrow_exception(error);
            } catch (const RuntimeClientError& e) {
                EXPECT_EQ(e.kind(), RuntimeClientError::Case::invalidEvent);
            } catch (...) {
                ADD_FAILURE() << "not invalidEvent";
            }
        }
    }
}

// An empty media list is left out of the request rather than sent as an empty array. The budget in
// the reply must then reach the caller through the outcome.
TEST_F(SessionWorkerRequests, PreflightsAnEmptyMediaListAsAbsentAndDecodesTheReply) {
    const UUID request = UUID::random();
    auto admitted = issue(client->preflight("CM-model", revision, "Hello", {}, 4, request, session, std::nullopt,
                                            std::nullopt, std::nullopt));
    // The raw text is kept because a decoded request need not show whether the key was absent or
    // empty. Reading takes the line off the connection, so the same text is decoded below.
    const std::string line = script->nextLine();
    EXPECT_EQ(line.find("\"media\""), std::string::npos) << line;
    const auto sent = decodeJSONText<SessionWorkerRequest>(line);
    EXPECT_EQ(sent.command.requestID, request);
    EXPECT_EQ(sent.command.maxTokens, 4);
    RuntimeEvent reply = replyEvent(sent.command, Kind::preflighted);
    reply.outputBudget = KORVELOutputBudgetResolution{};
    reply.outputBudget->effectiveOutputTokens = 4;
    answer(sent, reply);
    EXPECT_EQ(outcomeOf(admitted).admittedBudget()->effectiveOutputTokens, 4);
}

// The Session check comes before the launch. A client is bound to one Session, and a call for
// another must fail without the cost or the side effects of starting a worker.
TEST_F(SessionWorkerRequests, RequestsForAnotherSessionAreRefusedBeforeAnythingStarts) {
    // A separate client is needed because the fixture's own one already has a worker, which would
    // hide a wrong launch.
    auto fresh = makeClient({});
    const UUID other = UUID::random();
    auto preflight = issue(fresh->preflight("CM-model", revision, "Hello", 4, UUID::random(), other));
    EXPECT_EQ(failureText(preflight), invalidMessageText);
    auto invalidation = issue(fresh->invalidateQueuedRequests(other));
    EXPECT_EQ(failureText(invalidation), invalidMessageText);
    // The stream call refuses at once, by throwing from the call itself. A caller sees the error
    // before it has a stream to read.
    EXPECT_THROW(fresh->streamGeneration("CM-model", revision, "Hello", 4, UUID::random(), other), WorkerError);
    EXPECT_EQ(fresh->workerMemorySample(), std::nullopt) << "no worker was launched";
    EXPECT_EQ(SessionWorkerRuntimeClientTestAccess::terminationTargetCount(*fresh), 0u);
}

// Once the line is written, the worker may already be acting on it and its reply would find no one
// waiting. The caller gets a cancellation error, and the worker is ended rather than used again.
TEST_F(SessionWorkerRequests, ACallerThatGivesUpAfterItsLineWasWrittenLeavesTheWorkerToBeKilled) {
    std::stop_source stop;
    auto negotiation = issue(client->negotiate(), stop.get_token());
    // Reading the line first proves that it was written before the stop. Without this step the
    // stop could win the race and test a different case.
    nextRequest();
    stop.request_stop();
    EXPECT_TRUE(holds<CancellationError>(failureOf(negotiation)));
    EXPECT_TRUE(workerGone());
}

// A failure without an envelope cannot be assigned to a request, so it ends none of them. The
// negotiation stays open after the line and fails only when its 30 s have passed, with the
// time-out text and not the text of the line.
TEST_F(SessionWorkerRequests, AFailedLineWithoutAnEnvelopeIsIgnoredAndTheRequestEndsByItsDeadline) {
    auto negotiation = issue(client->negotiate());
    nextRequest();
    script->send(lineFor(SessionWorkerMessage::failed(session, pid, std::nullopt, "The Session worker rejected a malformed or cross-Session request.")));
    EXPECT_TRUE(staysUndecided(clock, negotiation));
    clock.advance(30s);
    EXPECT_NE(failureText(negotiation).find("did not reply within the allowed time"), std::string::npos);
}

// A write to a closed pipe is a failure of the connection, not of one request. The negotiation
// that hits it and the memory call that was already waiting end with the same system text, and the
// worker is removed.
TEST_F(SessionWorkerRequests, AWorkerThatClosedItsInputFailsEveryPendingRequestWithTheSystemsText) {
    auto memory = issue(client->configureMemory(fourGiB));
    nextRequest();
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    // The signal is handled in another process at a time of its own choosing, so the test waits in
    // real time. A write made too early could still succeed, and then no EPIPE would appear.
    std::this_thread::sleep_for(200ms);
    auto negotiation = issue(client->negotiate());
    const std::string text = "The Session-owned Local runtime connection failed: " + std::string(std::strerror(EPIPE));
    EXPECT_EQ(failureText(negotiation), text);
    EXPECT_EQ(failureText(memory), text);
    EXPECT_TRUE(workerGone());
}

// Reconnecting must first get rid of the current worker. When the termination function returns
// false, the call fails as unavailable and the old worker receives no negotiation line.
TEST_F(SessionWorkerRequests, ReconnectWithAKillFunctionThatRefusesSendsNothing) {
    SessionWorkerLifecyclePolicy policy;
    policy.requestTermination = [](std::int32_t) { return false; };
    startWorker(policy);
    auto reconnect = issue(client->reconnect());
    EXPECT_EQ(failureText(reconnect), unavailableText);
    EXPECT_FALSE(script->lineArrives(200ms));
}

// Reconnect runs in two steps, replacing the process and then negotiating with the new one. The
// caller's result is the new worker's negotiated event.
TEST_F(SessionWorkerRequests, ReconnectReplacesTheWorkerAndNegotiatesWithTheNewOne) {
    const std::int32_t old = pid;
    // The new script has to be in place before the call, since the replacement worker is started
    // while the call runs.
    script = std::make_unique<FakeWorkerScript>();
    auto reconnect = issue(client->reconnect());
    // The replacement depends on the clock as well as on a real process, so the clock is driven
    // until the sample names a different process. A missing sample means that no worker is running
    // at that moment.
    driveUntil(clock, [&] {
        const auto sample = client->workerMemorySample();
        return sample && sample->processID != old;
    });
    EXPECT_TRUE(workerGone(old)) << "the old worker is gone before the new one starts";
    // The messages of the script name the worker's process, so the fixture's identifier moves on
    // to the new process before a reply is sent.
    pid = client->workerMemorySample()->processID;
    script->accept();
    answer(nextRequest(), Kind::negotiated);
    EXPECT_EQ(outcomeOf(reconnect).kind, Kind::negotiated);
}

// This is a function of its own so that the handler below stays an ordinary lambda. A lambda that
// is itself a coroutine would need its captures to outlive the suspended call.
static Task<bool> grantLease() { co_return true; }

// The runtime executable in worker mode.
class SessionWorkerRealRequests : public ::testing::Test {
protected:
    ThreadPool pool{4};
    const UUID session = UUID::random();
    std::shared_ptr<SessionWorkerRuntimeClient> client;

    // Creating the client starts no process; the first request does. A test can therefore still
    // prepare the environment after this point.
    void SetUp() override {
        if (!runtimeWorkerModeAvailable()) GTEST_SKIP() << "the runtime executable has no worker mode in this build yet";
        SessionWorkerRuntimeClient::Options options;
        options.deadlines = &pool;
        options.work = &pool;
        client = SessionWorkerRuntimeClient::make(session, runtimeExecutable(), options);
    }

    // Runs a client call on the pool and blocks the test for at most 60 s of real time. These
    // tests have no manual clock, so this limit is what stops a hanging worker from hanging the
    // test run.
    template <class T>
    T run(Task<T> task) {
        return waitFor(start(pool, std::move(task)), 60s);
    }
};

// Follows the full path of a generation: load, preflight, then a stream with the same request
// identifier. The prompt and the limit of 4 tokens are the same in both steps, so the preflight is
// about the very request that is then generated.
TEST_F(SessionWorkerRealRequests, LoadsPreflightsAndStreamsAnInstalledTinyModel) {
    if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
    // The worker, launched by the first request, reads its catalogue from here.
    const TemporaryFolder resources;
    // The variable must be set before the load, because the worker inherits its environment at
    // launch. The destructor removes it again even when an assertion leaves the test early.
    const struct ResourceOverride {
        explicit ResourceOverride(const std::filesystem::path& folder) { ::setenv(name().c_str(), folder.c_str(), 1); }
        ~ResourceOverride() { ::unsetenv(name().c_str()); }
        static std::string name() { return std::string(ApplicationResources::environmentOverride); }
    } resourceOverride(resources.path());
    const auto tiny = runtime::fixtures::installTinyLlama(KORVELStoragePaths::root(), resources.path());
    // The worker asks before its first token; the application's ledger would decide, here it grants.
    auto leases = std::make_shared<std::atomic<int>>(0);
    client->setMemoryLeaseHandler([leases](RuntimeMemoryLeaseRequest) {
        ++*leases;
        return grantLease();
    });

    EXPECT_EQ(run(client->load(tiny.modelID, tiny.revision)).kind, Kind::ready);
    const UUID request = UUID::random();
    const RuntimePreflightOutcome preflight = run(client->preflight(tiny.modelID, tiny.revision, "Hello", 4, request, session));
    EXPECT_TRUE(preflight.admittedBudget());
    const auto collected =
        waitFor(start(pool, collect(client->streamGeneration(tiny.modelID, tiny.revision, "Hello", 4, request, session))), 60s);
    EXPECT_FALSE(collected.error) << runtimeErrorDescription(collected.error);
    ASSERT_FALSE(collected.events.empty());
    // Sequence numbers start at 0 and have no gaps, so three events would carry 0, 1 and 2.
    for (std::size_t i = 0; i < collected.events.size(); ++i) EXPECT_EQ(collected.events[i].sequence, static_cast<std::int64_t>(i));
    EXPECT_EQ(collected.events.front().kind, Kind::generationStarted);
    EXPECT_EQ(collected.events.back().kind, Kind::completed) << collected.events.back().message.value_or("");
    // At least one lease must have been requested. The exact number is up to the runtime and is
    // not fixed here.
    EXPECT_GE(leases->load(), 1);
}

// The calls build on one worker, which the negotiation starts. An empty queue gives an
// invalidation count of 0, not an error.
TEST_F(SessionWorkerRealRequests, NegotiatesConfiguresAndRefusesAModelItDoesNotHave) {
    EXPECT_EQ(run(client->negotiate()).kind, Kind::negotiated) << "the first request launches the worker";
    EXPECT_EQ(run(client->configureMemory(fourGiB)).kind, Kind::memoryConfigured);
    EXPECT_EQ(run(client->invalidateQueuedRequests(session)), 0);
    // The same missing model is reported in two ways. A load returns normally with an event of
    // kind failed, while a preflight throws, so callers have to handle the two differently.
    EXPECT_EQ(run(client->load("CM-not-installed", revision)).kind, Kind::failed);
    EXPECT_THROW(run(client->preflight("CM-not-installed", revision, "Hello", 4, UUID::random(), session)),
                 RuntimePreflightFailure);
}
