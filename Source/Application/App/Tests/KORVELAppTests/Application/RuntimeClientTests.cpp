/*
 * Checks the client's launch, handshake, termination and reply handling against a service scripted
 * inside the test process. A test starts a client call on the virtual clock, takes the command the
 * service received, answers it and then drives the clock until the call is decided. Deadlines
 * therefore need no real waiting, whereas connection loss and process exit happen in real time and
 * are polled with short sleeps. The fixture counts termination requests and can shift the process
 * start time the client reads, which lets tests tell a signalled process from a spared one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCError.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Runtime/RuntimeClient.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/RuntimePreflightFailure.h"
#include "Support/Driving.h"
#include "Support/ScriptedRuntimeService.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Case = RuntimeClientError::Case;

namespace {

const std::string revision(40, 'a');

// An exception_ptr can only be examined by rethrowing it. Another exception type gives false, just
// like another kind of client error.
bool isClientError(const std::exception_ptr& error, Case kind) {
    try {
        std::rethrow_exception(error);
    } catch (const RuntimeClientError& e) {
        return e.kind() == kind;
    } catch (...) {
        return false;
    }
}

// Null means the outcome succeeded. The outcome keeps its result, so a test can ask again later to
// show that a late reply changed nothing.
template <class T>
std::exception_ptr failureOf(TestExecutor& clock, const OneShot<T>& outcome) {
    try {
        driveUntilDecided(clock, outcome);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The reply is built from the captured command, and the null second argument means the service
// reports no error.
void answer(ScriptedRuntimeService::Send& send, RuntimeEventKind kind) {
    send.reply(eventData(replyEvent(send.command, kind)), nullptr);
}

}  // namespace

// A client whose service runs in the test process, with a sleeping child as its process. The
// client's tasks and its handshake deadline run on the virtual clock.
class RuntimeClientScripted : public ::testing::Test {
protected:
    TestExecutor clock;
    // Order matters from here down: the launcher takes the pool and the service, and the client
    // holds plain pointers to clock and pool. Being declared last, client is destroyed first,
    // while both still exist.
    ThreadPool pool{4};
    std::shared_ptr<ScriptedRuntimeService> service = std::make_shared<ScriptedRuntimeService>();
    std::shared_ptr<ScriptedServiceLauncher> launcher = std::make_shared<ScriptedServiceLauncher>(service, pool);
    // Atomic because a test may terminate from a second thread while the main one does the same.
    std::atomic<int> terminationRequests{0};
    // Added to each start time the client reads. Any change after launch makes the same process
    // identifier look like a different process.
    std::atomic<std::uint64_t> startTimeShift{0};
    std::shared_ptr<RuntimeClient> client;

    void SetUp() override { client = makeClient({}); }

    std::shared_ptr<RuntimeClient> makeClient(SessionWorkerLifecyclePolicy policy) {
        // The capture copies the policy's own function before the assignment replaces it, so inner
        // is the original and the wrapper does not call itself. Each request is counted whether or
        // not inner reports success.
        policy.requestTermination = [this, inner = policy.requestTermination](std::int32_t pid) {
            ++terminationRequests;
            return inner(pid);
        };
        RuntimeClient::Options options;
        options.lifecyclePolicy = std::move(policy);
        // Clients made later share this launcher. Tests that replace the client do so before its
        // first call, so their launches still count from zero.
        options.launcher = launcher;
        options.deadlines = &clock;
        options.work = &pool;
        options.startTimeReader = [this](std::int32_t pid) -> std::optional<std::uint64_t> {
            auto startedAt = RuntimeWorkerProcessIdentity::readStartTime(pid);
            // An unreadable start time stays empty; only a value that was really read is shifted.
            if (startedAt) *startedAt += startTimeShift;
            return startedAt;
        };
        return RuntimeClient::make(std::move(options));
    }

    // Starts `task` on the clock and runs it until its command reached the service.
    template <class T>
    std::pair<OneShot<TaskOutcome<T>>, ScriptedRuntimeService::Send> sent(Task<T> task) {
        auto outcome = start(clock, std::move(task));
        // The task has to run until it waits for its reply, otherwise no command would have been
        // sent for nextSend to return. The outcome stays open until the test answers the returned
        // Send.
        clock.runUntilIdle();
        return {outcome, service->nextSend()};
    }

    // Completes one handshake. On a fresh client this also launches the service, so tests use it
    // to reach a connected state.
    RuntimeEvent negotiated() {
        auto [outcome, send] = sent(client->negotiate());
        answer(send, RuntimeEventKind::negotiated);
        return driveUntilDecided(clock, outcome);
    }

    // Calls made before the loss of the connection is noticed fail with the transport's error;
    // then the client refuses them itself.
    void waitUntilRefused() {
        bool refused = false;
        // The loss is noticed on another thread, so the loop retries up to 1000 times with real
        // sleeps; advancing the virtual clock would not bring it closer.
        for (int attempt = 0; attempt < 1000 && !refused; ++attempt) {
            auto outcome = start(clock, client->load("CM-model", revision));
            const auto error = failureOf(clock, outcome);
            // No call may succeed once the connection is closed. A failed assertion here leaves
            // only this helper, not the calling test.
            ASSERT_TRUE(error);
            refused = isClientError(error, Case::serviceUnavailable);
            if (!refused) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(refused);
    }

    // Advances the clock to `at` after `from`, checking that `outcome` is still open before.
    template <class T>
    void advanceJustBefore(const OneShot<T>& outcome, std::chrono::milliseconds deadline) {
        // For a deadline of 3000 ms the clock moves 2999 ms, the outcome must stay open for 20 ms
        // of real time, and the last millisecond then reaches the deadline exactly. The caller
        // checks what the outcome became.
        clock.advance(deadline - 1ms);
        EXPECT_TRUE(staysUndecided(clock, outcome, 20ms)) << "decided before " << deadline.count() << " ms";
        clock.advance(1ms);
    }
};

// The handshake launches the service and the load goes out on the same connection, so the launch
// count stays at one.
TEST_F(RuntimeClientScripted, FirstCallLaunchesTheServiceAndLaterCallsReuseIt) {
    const RuntimeEvent reply = negotiated();
    EXPECT_EQ(reply.kind, RuntimeEventKind::negotiated);
    auto [outcome, send] = sent(client->load("CM-model", revision));
    EXPECT_EQ(send.command.kind, RuntimeCommandKind::load);
    EXPECT_EQ(send.command.modelID, "CM-model");
    answer(send, RuntimeEventKind::failed);
    EXPECT_EQ(driveUntilDecided(clock, outcome).kind, RuntimeEventKind::failed) << "a failed reply is returned, not thrown";
    EXPECT_EQ(launcher->launchCount(), 1u);
    const auto sample = client->workerMemorySample();
    ASSERT_TRUE(sample);
    // The memory sample must belong to the process the launcher started, not to the test process.
    EXPECT_EQ(sample->processID, launcher->process(0)->processID());
}

// A confirmed exit grants the next handshake 15 seconds instead of 3, and the grant covers that
// one handshake only.
TEST_F(RuntimeClientScripted, AfterAConfirmedExitTheHandshakeWaitsFifteenSecondsThenThreeAndDropsALateReply) {
    negotiated();
    EXPECT_TRUE(client->terminateWorker());
    EXPECT_EQ(terminationRequests, 1);
    EXPECT_TRUE(launcher->process(0)->hasExited()) << "confirmed means reaped";

    auto [replacement, first] = sent(client->negotiate());
    EXPECT_EQ(launcher->launchCount(), 2u);
    // Five seconds is past the ordinary limit of 3 and short of 15, so an open outcome here proves
    // that the longer limit applies.
    clock.advance(5s);
    EXPECT_TRUE(staysUndecided(clock, replacement, 20ms));
    answer(first, RuntimeEventKind::negotiated);
    EXPECT_EQ(driveUntilDecided(clock, replacement).kind, RuntimeEventKind::negotiated);

    auto [ordinary, second] = sent(client->negotiate());
    advanceJustBefore(ordinary, 3000ms);
    EXPECT_TRUE(isClientError(failureOf(clock, ordinary), Case::negotiationTimedOut));
    // The call has already failed when this answer arrives. Asking for its failure again must give
    // the same time-out.
    answer(second, RuntimeEventKind::negotiated);
    EXPECT_TRUE(isClientError(failureOf(clock, ordinary), Case::negotiationTimedOut)) << "the late reply is dropped";
    EXPECT_EQ(launcher->launchCount(), 2u) << "a time-out leaves the connection as it is";
}

// The longer limit is used up by the attempt, not by its success: the first handshake times out at
// 15000 ms and the next one at 3000 ms.
TEST_F(RuntimeClientScripted, AFailedReplacementHandshakeConsumesTheGrace) {
    negotiated();
    ASSERT_TRUE(client->terminateWorker());
    auto [replacement, first] = sent(client->negotiate());
    advanceJustBefore(replacement, 15000ms);
    EXPECT_TRUE(isClientError(failureOf(clock, replacement), Case::negotiationTimedOut));

    auto [ordinary, second] = sent(client->negotiate());
    advanceJustBefore(ordinary, 3000ms);
    EXPECT_TRUE(isClientError(failureOf(clock, ordinary), Case::negotiationTimedOut));
}

// No service was ever launched, so termination succeeds without a signal or a launch. The
// following handshake gets the ordinary 3 seconds, because no process had to be replaced.
TEST_F(RuntimeClientScripted, NothingToEndIsConfirmedAtOnceWithoutGrace) {
    EXPECT_TRUE(client->terminateWorker());
    EXPECT_EQ(terminationRequests, 0);
    EXPECT_EQ(launcher->launchCount(), 0u);
    auto [outcome, send] = sent(client->negotiate());
    advanceJustBefore(outcome, 3000ms);
    EXPECT_TRUE(isClientError(failureOf(clock, outcome), Case::negotiationTimedOut));
}

TEST_F(RuntimeClientScripted, AProcessWhoseStartTimeChangedIsNeverSignalled) {
    negotiated();
    launcher->serverConnection(0)->close();
    waitUntilRefused();
    // The shift comes after the handshake, so the start time recorded for the process and the one
    // read now differ by 1. The process itself is unchanged and keeps running.
    startTimeShift = 1;
    EXPECT_TRUE(client->terminateWorker()) << "another start time under the identifier: the recorded process is gone";
    EXPECT_EQ(terminationRequests, 0);
    EXPECT_TRUE(launcher->process(0)->isRunning()) << "the process now behind the identifier was left alone";
}

// Two terminations overlap here. The slow first one must not harm the connection made after the
// second one has ended the old process.
TEST_F(RuntimeClientScripted, AConnectionMadeWhileATerminationPollsIsLeftAlone) {
    SessionWorkerLifecyclePolicy policy;
    // The first termination checks, sleeps a second and checks again; the bounded one polls fast.
    policy.briefExitWait = {1000000, 1};
    // The first number is a pause in microseconds and the second a number of polls: 1000 and 2000
    // allow about two seconds, against one pause of a full second above.
    policy.boundedExitWait = {1000, 2000};
    std::atomic<int> calls{0};
    policy.requestTermination = [&](std::int32_t pid) {
        // The first termination's kill is held back; the second one's goes through.
        return ++calls == 1 ? true : SessionWorkerLifecyclePolicy::killProcess(pid);
    };
    client = makeClient(policy);
    negotiated();

    // Starts as true so that the false expected at the end can only have come from the thread.
    std::atomic<bool> firstResult{true};
    std::thread first([&] { firstResult = client->terminateWorker(); });
    while (calls == 0) std::this_thread::sleep_for(1ms);
    // The first termination has made its request by now and is in its long pause, so this one
    // overlaps it, really kills the process and confirms the exit.
    EXPECT_TRUE(driveUntilDecided(clock, start(clock, client->terminateWorkerAndWait())));
    auto [outcome, send] = sent(client->load("CM-model", revision));
    answer(send, RuntimeEventKind::ready);
    EXPECT_EQ(driveUntilDecided(clock, outcome).kind, RuntimeEventKind::ready);
    // The first termination wakes when a newer connection is already in use. It must report false
    // and leave that connection alone.
    first.join();
    EXPECT_FALSE(firstResult);

    // The new connection still serves, and no further service was started.
    EXPECT_EQ(negotiated().kind, RuntimeEventKind::negotiated);
    EXPECT_EQ(launcher->launchCount(), 2u);
}

// Losing the connection does not prove that the process is gone, so the client refuses calls until
// terminateWorker confirms the exit. Only then may a second service be launched.
TEST_F(RuntimeClientScripted, ALostServiceIsRefusedWithoutLaunchingUntilItsExitIsConfirmed) {
    negotiated();
    launcher->serverConnection(0)->close();
    waitUntilRefused();
    // The refusal is thrown by the call itself, before there is a stream to read.
    EXPECT_THROW(client->streamGeneration("CM-model", revision, "Hi", 8, UUID::random(), UUID::random()), RuntimeClientError);
    EXPECT_EQ(launcher->launchCount(), 1u);
    EXPECT_TRUE(client->workerMemorySample()) << "the old process is still sampled while it runs";

    EXPECT_TRUE(client->terminateWorker());
    negotiated();
    EXPECT_EQ(launcher->launchCount(), 2u);
    // The first connection going away once more changes nothing.
    launcher->serverConnection(0)->close();
    EXPECT_EQ(negotiated().kind, RuntimeEventKind::negotiated);
    EXPECT_EQ(launcher->launchCount(), 2u);
}

// The termination function reports failure and the sleeping child stays alive through three short
// polls, so the exit is never confirmed. Neither reconnect nor a later handshake may launch a
// second service beside it.
TEST_F(RuntimeClientScripted, ReconnectAfterAnUnconfirmedExitIsRefused) {
    SessionWorkerLifecyclePolicy policy;
    policy.requestTermination = [](std::int32_t) { return false; };
    policy.boundedExitWait = {1000, 3};
    client = makeClient(policy);
    negotiated();
    auto outcome = start(clock, client->reconnect());
    EXPECT_TRUE(isClientError(failureOf(clock, outcome), Case::serviceUnavailable));
    auto later = start(clock, client->negotiate());
    EXPECT_TRUE(isClientError(failureOf(clock, later), Case::serviceUnavailable));
    EXPECT_EQ(launcher->launchCount(), 1u);
}

// A reply with neither data nor error becomes serviceUnavailable. An error from the service
// instead crosses the connection as a remote IPCError that keeps its text.
TEST_F(RuntimeClientScripted, RepliesWithoutDataOrWithTheServicesErrorAreThrown) {
    auto [empty, first] = sent(client->load("CM-model", revision));
    first.reply(std::nullopt, nullptr);
    EXPECT_TRUE(isClientError(failureOf(clock, empty), Case::serviceUnavailable));

    auto [refused, second] = sent(client->unload("CM-model", revision));
    second.reply(std::nullopt, std::make_exception_ptr(MessageError("The command is invalid.")));
    try {
        driveUntilDecided(clock, refused);
        FAIL() << "the service's error was not thrown";
    } catch (const IPCError& error) {
        EXPECT_EQ(error.kind(), IPCErrorKind::remote);
        EXPECT_EQ(error.description(), "The command is invalid.");
    }
}

// The text "+3" is accepted and gives 3. The text "-1" is a readable number too, but the client
// turns it into invalidEvent because a count of dropped requests cannot be negative.
TEST_F(RuntimeClientScripted, QueueInvalidationRefusesANegativeCount) {
    const UUID session = UUID::random();
    auto [counted, first] = sent(client->invalidateQueuedRequests(session));
    EXPECT_EQ(first.command.sessionID, session);
    RuntimeEvent reply = replyEvent(first.command, RuntimeEventKind::queueInvalidated);
    reply.text = "+3";
    first.reply(eventData(reply), nullptr);
    EXPECT_EQ(driveUntilDecided(clock, counted), 3);

    auto [negative, second] = sent(client->invalidateQueuedRequests(session));
    reply = replyEvent(second.command, RuntimeEventKind::queueInvalidated);
    reply.text = "-1";
    second.reply(eventData(reply), nullptr);
    EXPECT_TRUE(isClientError(failureOf(clock, negative), Case::invalidEvent));
}

TEST_F(RuntimeClientScripted, PreflightSendsAnEmptyMediaListAsAbsentAndDecodesTheReply) {
    const UUID request = UUID::random();
    const UUID session = UUID::random();
    auto [outcome, send] = sent(client->preflight("CM-model", revision, "Hello", {}, 16, request, session, std::nullopt,
                                                  std::nullopt, std::nullopt));
    // The raw text is searched because a decoded command might not show the difference between an
    // empty list and an absent key.
    EXPECT_EQ(send.data.find("\"media\""), std::string::npos) << send.data;
    EXPECT_EQ(send.command.requestID, request);
    EXPECT_EQ(send.command.sessionID, session);
    EXPECT_EQ(send.command.maxTokens, 16);
    RuntimeEvent reply = replyEvent(send.command, RuntimeEventKind::failed);
    reply.errorCode = RuntimeErrorCode::modelLoadFailed;
    send.reply(eventData(reply), nullptr);
    // Unlike load, which returns a failed event as its result, preflight throws it as a
    // RuntimePreflightFailure.
    const auto error = failureOf(clock, outcome);
    try {
        std::rethrow_exception(error);
    } catch (const RuntimePreflightFailure& failure) {
        EXPECT_EQ(failure.description(), "The Local runtime could not prepare this request (modelLoadFailed).");
    } catch (...) {
        FAIL() << "not a preflight failure";
    }
}

TEST_F(RuntimeClientScripted, CancelUsesTheServicesCancelCall) {
    const UUID request = UUID::random();
    // The handshake comes first so that the cancel has a live connection to travel on.
    negotiated();
    auto outcome = start(clock, client->cancel(request));
    // The cancel task runs on the virtual clock and sends nothing until that is driven. The
    // request then arrives through nextCancel, not among the ordinary commands.
    clock.runUntilIdle();
    auto cancel = service->nextCancel();
    EXPECT_EQ(cancel.requestID, request);
    cancel.reply(true);
    EXPECT_TRUE(driveUntilDecided(clock, outcome));
}

TEST_F(RuntimeClientScripted, DestroyingTheClientEndsItsServiceProcess) {
    negotiated();
    // Keeps its own reference to the process, so the exit can still be observed after the client
    // is gone.
    const auto process = launcher->process(0);
    client.reset();
    EXPECT_TRUE(process->waitForExit(10s));
}

// A given name wins even when a program identifier is present. Without one, only the test host's
// identifier selects the test service, and a missing or different identifier selects the ordinary
// one.
TEST(RuntimeClientServiceName, IsTheGivenNameElseChosenByTheProgramsIdentifier) {
    using C = RuntimeClient;
    EXPECT_EQ(C::resolveServiceName("custom.service", "app.korvel.Tessary.TestHost"), "custom.service");
    EXPECT_EQ(C::resolveServiceName(std::nullopt, std::nullopt), C::runtimeServiceName);
    EXPECT_EQ(C::resolveServiceName(std::nullopt, std::string(C::testHostIdentifier)), C::testHostServiceName);
    EXPECT_EQ(C::resolveServiceName(std::nullopt, "app.korvel.Tessary"), C::runtimeServiceName);
}
