/*
 * Runs SessionWorkerRuntimeClient against real child processes, so that launch, handshake, kill
 * and reaping go through the operating system. The fixture picks a fake worker mode and builds a
 * client on a thread pool, and the tests reach the client's internals through Access. Activation
 * launches a worker or returns the published one. Termination advances a generation counter and
 * keeps the worker as a termination target until its exit is confirmed; while such a target
 * remains, activation is refused. The process checks read /proc, so they need Linux.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Runtime/RuntimePreflightFailure.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/Driving.h"
#include "Support/FakeWorker.h"
#include "Support/LogCapture.h"
#include "Support/RuntimeExecutable.h"
#include "Support/SessionWorkerTestAccess.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Access = SessionWorkerRuntimeClientTestAccess;

namespace {

// The pointer must not be null, because rethrow_exception requires a stored exception. One that
// does not derive from std::exception passes through to the caller.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Turns an outcome into a value the tests can compare: the exception that waitFor throws, or null
// when the outcome succeeded. The successful result itself is dropped.
template <class T>
std::exception_ptr failureOf(const OneShot<T>& outcome) {
    try {
        waitFor(outcome, 20s);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A killed child keeps its /proc entry as a zombie until its parent waits for it, so true here
// means reaped, not merely dead.
bool processGone(std::int32_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Whether our child has ended and waits to be reaped; looks without reaping it. (A killed
// multi-threaded child shows as a zombie before all its threads are gone and it can be reaped.)
bool reapable(std::int32_t pid) {
    // With WNOHANG, waitid also returns 0 when no child has ended. The zeroed si_pid then stays 0,
    // and comparing it with pid tells the two results apart. WNOWAIT leaves the child for the
    // client to reap.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The process id of the newest termination line, and whether it was confirmed.
std::pair<std::int32_t, bool> lastTermination(const LogCapture& log) {
    const auto lines = log.lines();
    // The log gathers lines from all clients of one test, so the search runs backwards and stops
    // at the newest match.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const auto at = it->find(" pid=");
        if (it->starts_with("Session worker termination;") && at != std::string::npos) {
            // The offset 5 is the length of " pid=". For "... pid=4711 confirmed=true", stoi
            // starts at the 4 and stops at the space, giving 4711. The confirmation must be the
            // last thing on the line.
            return {std::stoi(it->substr(at + 5)), it->ends_with("confirmed=true")};
        }
    }
    // Process id 0 means that no termination was logged. /proc has no entry 0, so processGone(0)
    // would be true; a caller that needs a real worker must test pid > 0 as well.
    return {0, false};
}

}  // namespace

// A worker client over the fake worker program.
class SessionWorkerLaunch : public ::testing::Test {
protected:
    ThreadPool pool{4};
    const UUID session = UUID::random();
    TemporaryFolder folder;
    LogCapture log{"SessionWorker"};
    // Declared last and so destroyed first: the client's destructor still ends its worker while
    // the pool, to which the options hold plain pointers, exists.
    std::shared_ptr<SessionWorkerRuntimeClient> client;

    void SetUp() override {
        // The mode is set before the client is built and long before a launch. Tests that need
        // another mode or policy replace this client, which by then has started no process.
        setFakeWorkerMode("ready");
        client = makeClient({});
    }

    std::shared_ptr<SessionWorkerRuntimeClient> makeClient(SessionWorkerLifecyclePolicy policy,
                                                           std::filesystem::path executable = fakeWorkerExecutable()) {
        SessionWorkerRuntimeClient::Options options;
        options.lifecyclePolicy = std::move(policy);
        options.deadlines = &pool;
        options.work = &pool;
        return SessionWorkerRuntimeClient::make(session, std::move(executable), std::move(options));
    }

    // Blocks until the handshake has succeeded and returns the worker's process id. A failed
    // launch throws out of the test, so tests that expect failure use failureOf instead.
    std::int32_t activate() { return waitFor(Access::activate(*client), 20s); }

    // The fake worker writes its arguments here when it starts.
    std::filesystem::path recordArguments() {
        // Must be called before activation, since the worker finds the path in its environment at
        // start. The file's existence later shows whether a launch took place.
        const auto path = folder / "argv";
        ::setenv("KORVEL_FAKE_WORKER_ARGV_FILE", path.c_str(), 1);
        return path;
    }

    void TearDown() override { ::unsetenv("KORVEL_FAKE_WORKER_ARGV_FILE"); }
};

TEST_F(SessionWorkerLaunch, StartsTheWorkerWithExactlyItsFourArgumentsAndLogsTheLaunch) {
    const auto argv = recordArguments();
    // Activation comes before the file is opened, because the file does not exist until the worker
    // has started.
    const std::int32_t pid = activate();
    std::ifstream file(argv);
    std::vector<std::string> arguments;
    for (std::string line; std::getline(file, line);) arguments.push_back(line);
    EXPECT_EQ(arguments, (std::vector<std::string>{"--korvel-session-worker", session.uuidString(),
                                                   "--korvel-session-worker-parent-pid", std::to_string(::getpid())}));
    EXPECT_TRUE(log.contains("Session worker launched; session=" + session.uuidString() + " pid=" + std::to_string(pid)));
    EXPECT_EQ(activate(), pid) << "a published worker serves every later request";
}

TEST_F(SessionWorkerLaunch, AMissingOrNonExecutableFileStartsNothing) {
    writeFile(folder / "not-executable", "#!/bin/sh\n");
    // The three paths fail for different reasons: no file, a file that is not executable, and a
    // directory. A directory can carry the execute bit, so testing that bit alone would let it
    // through.
    for (const auto& path : {folder / "missing", folder / "not-executable", folder.path()}) {
        client = makeClient({}, path);
        const auto error = failureOf(Access::activate(*client));
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(errorText(error), "KORVEL could not locate the embedded Session worker executable.");
        // No process was started, so nothing may be left to kill or to sample.
        EXPECT_EQ(Access::terminationTargetCount(*client), 0u);
        EXPECT_EQ(client->workerMemorySample(), std::nullopt);
    }
}

TEST_F(SessionWorkerLaunch, ASilentWorkerTimesOutAfterTheStartUpLimitAndIsReaped) {
    setFakeWorkerMode("silent");
    SessionWorkerLifecyclePolicy policy;
    policy.startupTimeoutMilliseconds = 2000;
    client = makeClient(policy);
    const auto began = std::chrono::steady_clock::now();
    const auto error = failureOf(Access::activate(*client));
    const auto elapsed = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(errorText(error), "The isolated Local worker did not become ready within 10 seconds.");
    // The lower bound shows that the worker got its whole 2000 ms; the upper one leaves seven
    // seconds for the kill, the reaping and a slow machine.
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 9s);
    const auto [pid, confirmed] = lastTermination(log);
    EXPECT_TRUE(confirmed);
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(Access::terminationTargetCount(*client), 0u);
}

TEST_F(SessionWorkerLaunch, ANegativeStartUpLimitWaitsNotAtAll) {
    // poll() would read a negative limit as "wait forever" and stall the I/O queue for good.
    setFakeWorkerMode("silent");
    SessionWorkerLifecyclePolicy policy;
    policy.startupTimeoutMilliseconds = -1;
    client = makeClient(policy);
    EXPECT_EQ(errorText(failureOf(Access::activate(*client))), "The isolated Local worker did not become ready within 10 seconds.");
}

TEST_F(SessionWorkerLaunch, AReadyLineThatDoesNotProveTheWorkerFailsTheHandshakeAndKillsIt) {
    for (const std::string mode : {"protocol15", "otherSession", "otherProcess", "splitReady"}) {
        setFakeWorkerMode(mode);
        client = makeClient({});
        const auto error = failureOf(Access::activate(*client));
        EXPECT_EQ(errorText(error), "KORVEL could not establish the Session worker identity handshake.") << mode;
        // Read inside the loop, before the next mode adds its own termination line to the same
        // log.
        const auto [pid, confirmed] = lastTermination(log);
        EXPECT_TRUE(confirmed) << mode;
        // The pid > 0 test keeps a missing log line, reported as 0, from passing as a reaped
        // process.
        EXPECT_TRUE(pid > 0 && processGone(pid)) << mode;
    }
}

TEST_F(SessionWorkerLaunch, ANeverLaunchedClientTerminatesAtOnceAndOnlyAdvancesItsGeneration) {
    const auto before = Access::currentGeneration(*client);
    // With no process to wait for, termination counts as confirmed. The generation still advances,
    // which voids activations requested for the earlier one.
    EXPECT_TRUE(client->terminateWorker());
    EXPECT_EQ(Access::currentGeneration(*client), before + 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionWorkerLaunch, AnUnconfirmedWorkerBlocksEveryLaunchUntilALaterTerminationConfirmsIt) {
    // Outlives the test body: the client's destructor calls the kill function too.
    auto heldBack = std::make_shared<std::atomic<std::int32_t>>(0);
    SessionWorkerLifecyclePolicy policy;
    // Claims success without sending a signal, so the client believes the kill went out while the
    // worker runs on. This makes an unconfirmed exit repeatable.
    policy.requestTermination = [heldBack](std::int32_t pid) {
        *heldBack = pid;
        return true;
    };
    client = makeClient(policy);
    const auto argv = recordArguments();
    const std::int32_t pid = activate();

    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->terminateWorker());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms) << "fifty polls of 10 ms";
    EXPECT_EQ(*heldBack, pid);
    // The unconfirmed worker stays on the list of targets, and that is what blocks the next
    // launch.
    EXPECT_EQ(Access::terminationTargetCount(*client), 1u);
    const auto sample = client->workerMemorySample();
    ASSERT_TRUE(sample) << "the old worker is still sampled while it runs";
    EXPECT_EQ(sample->processID, pid);

    // The first launch wrote this file. Removing it lets its absence prove that the refused
    // activation started no second worker, which would have written it again.
    std::filesystem::remove(argv);
    EXPECT_EQ(errorText(failureOf(Access::activate(*client))), "The Session-owned Local runtime is unavailable.");
    EXPECT_FALSE(std::filesystem::exists(argv)) << "nothing was started";

    // The test sends the real signal itself, because the policy's function never does. The client
    // must then notice the exit, reap the process and clear its target.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(waitFor(start(pool, client->terminateWorkerAndWait())));
    EXPECT_EQ(Access::terminationTargetCount(*client), 0u);
    EXPECT_TRUE(processGone(pid));
    // With the target cleared, the same client may launch again.
    EXPECT_NE(activate(), pid);
}

TEST_F(SessionWorkerLaunch, AKillFunctionThatRefusesLeavesTheExitUnconfirmedAtOnce) {
    SessionWorkerLifecyclePolicy policy;
    // Unlike a kill that is accepted but has no effect, a refusal gives the client no exit to wait
    // for, so it must return without polling.
    policy.requestTermination = [](std::int32_t) { return false; };
    client = makeClient(policy);
    activate();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitFor(start(pool, client->terminateWorkerAndWait())));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "no bounded wait after a refused kill";
    EXPECT_EQ(Access::terminationTargetCount(*client), 1u);
}

TEST_F(SessionWorkerLaunch, WithoutPollsOnlyAWorkerAlreadyGoneIsConfirmed) {
    SessionWorkerLifecyclePolicy policy;
    // The kill function again sends nothing. With no polls allowed, the single check after it
    // finds the worker running, and the result is false.
    policy.briefExitWait = {1000000, 0};
    policy.requestTermination = [](std::int32_t) { return true; };
    client = makeClient(policy);
    const std::int32_t pid = activate();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->terminateWorker());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms) << "a check right after the kill, no sleep";

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // SIGKILL takes effect some time after kill returns. Without this wait, the one check in
    // terminateWorker could come too early and report false.
    for (int i = 0; i < 5000 && !reapable(pid); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(client->terminateWorker());
    EXPECT_TRUE(processGone(pid));
}

TEST_F(SessionWorkerLaunch, FailingOneWorkerTwiceCountsOnce) {
    const std::int32_t pid = activate();
    const auto before = Access::currentGeneration(*client);
    // The same worker is reported as failed two times. The generation may rise by one only, since
    // a second step would also void work begun for the replacement.
    Access::failPublished(*client, std::make_exception_ptr(WorkerError(WorkerError::Case::invalidMessage)), 2);
    EXPECT_EQ(Access::currentGeneration(*client), before + 1);
    EXPECT_EQ(Access::terminationTargetCount(*client), 0u);
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(lastTermination(log), (std::pair{pid, true}));
}

TEST_F(SessionWorkerLaunch, AnActivationForAnOlderGenerationStartsNothing) {
    const auto generation = Access::currentGeneration(*client);
    const auto argv = recordArguments();
    // Moves the client past the generation noted above, so the activation below carries an
    // outdated number and must be refused before any launch.
    EXPECT_TRUE(client->terminateWorker());
    EXPECT_EQ(errorText(failureOf(Access::activate(*client, generation))), "The Session-owned Local runtime is unavailable.");
    EXPECT_FALSE(std::filesystem::exists(argv));
}

TEST_F(SessionWorkerLaunch, DestroyingTheClientKillsAndReapsItsWorker) {
    const std::int32_t pid = activate();
    // The next line checks at once, so the kill and the reaping must both be finished when reset
    // returns.
    client.reset();
    EXPECT_TRUE(processGone(pid));
}

TEST_F(SessionWorkerLaunch, WritingToAWorkerThatClosedItsInputIsAnError) {
    setFakeWorkerMode("closedInput");
    client = makeClient({});
    const std::int32_t pid = activate();
    // Gives the worker time to close its input after it has reported ready; a write made earlier
    // could still succeed.
    std::this_thread::sleep_for(50ms);
    SessionWorkerRequest request{UUID::random(), RuntimeCommand{}, false};
    const auto error = waitFor(Access::writeRequest(*client, request));
    ASSERT_TRUE(error);
    // The broken pipe has to come back as an error value. A SIGPIPE with its default action would
    // end the whole test process instead.
    EXPECT_EQ(errorText(error), std::strerror(EPIPE));
    // A failed write by itself neither kills nor reaps the worker.
    EXPECT_FALSE(processGone(pid));
}

TEST(SessionWorkerRuntimeClient, RequiresAConfirmedExitAfterItsOwnErrorsAndCancellationOnly) {
    using Client = SessionWorkerRuntimeClient;
    // The answer depends on the type of the stored exception: WorkerError and CancellationError
    // ask for a confirmed exit.
    EXPECT_TRUE(Client::requiresConfirmedExit(std::make_exception_ptr(WorkerError(WorkerError::Case::replyTimedOut))));
    EXPECT_TRUE(Client::requiresConfirmedExit(std::make_exception_ptr(WorkerError::transportFailure("Broken pipe"))));
    EXPECT_TRUE(Client::requiresConfirmedExit(std::make_exception_ptr(CancellationError())));
    // Contract errors and preflight failures, in contrast, do not demand that the process be gone.
    EXPECT_FALSE(Client::requiresConfirmedExit(
        std::make_exception_ptr(RuntimeContractError(RuntimeContractError::Case::invalidEventSequence))));
    EXPECT_FALSE(Client::requiresConfirmedExit(
        std::make_exception_ptr(RuntimePreflightFailure(UUID::random(), RuntimeErrorCode::insufficientMemory, std::nullopt))));
}

TEST(WorkerError, EachCaseHasItsText) {
    using C = WorkerError::Case;
    // The transport case puts its argument at the end of the text; the other two cases have fixed
    // texts.
    EXPECT_EQ(WorkerError::transportFailure("Broken pipe").description(),
              "The Session-owned Local runtime connection failed: Broken pipe");
    EXPECT_EQ(WorkerError(C::replyTimedOut).description(),
              "The Session-owned Local runtime did not reply within the allowed time. Its worker must exit before it can be "
              "replaced.");
    EXPECT_EQ(WorkerError(C::invalidMessage).description(), "The Session-owned Local runtime returned an invalid message.");
}
