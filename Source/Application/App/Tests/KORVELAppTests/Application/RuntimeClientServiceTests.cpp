/*
 * Runs the client against a service in a separate process, once per program named by the test
 * parameter. SetUp wraps the program's launcher in one that records launches, so tests can count
 * starts and find the process ID behind each one. Client calls run on the thread pool while the
 * test thread blocks for their result, and deadlines pass in real time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Runtime/RuntimeClient.h"
#include "Runtime/RuntimeClientError.h"
#include "Support/Driving.h"
#include "Support/RuntimeExecutable.h"
#include "Support/StreamCollection.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

// The shared client against a service program started by socket activation in this test's own
// runtime folder: the real runtime executable in service mode, and a stand-in that answers as a
// service without models would (so the launch path is covered while the runtime lacks the mode).
class RuntimeClientService : public ::testing::TestWithParam<bool> {
protected:
    ThreadPool pool{4};
    std::shared_ptr<RecordingLauncher> launcher;
    std::shared_ptr<RuntimeClient> client;

    void SetUp() override {
        const bool realRuntime = GetParam();
        // Skipping here leaves client null, which is fine because GoogleTest does not run the test
        // body once SetUp has skipped.
        if (realRuntime && !runtimeServiceModeAvailable()) {
            GTEST_SKIP() << "the runtime executable has no service mode in this build yet";
        }
        const std::filesystem::path program = realRuntime ? runtimeExecutable() : fakeServiceExecutable();
        launcher = std::make_shared<RecordingLauncher>(std::make_shared<RuntimeExecutableLauncher>(program));
        RuntimeClient::Options options;
        options.launcher = launcher;
        options.deadlines = &pool;
        options.work = &pool;
        client = RuntimeClient::make(std::move(options));
    }

    template <class T>
    T run(Task<T> task) {
        // The wait is bounded at 30 seconds, so a service that never answers cannot hold the test
        // run forever.
        return waitFor(start(pool, std::move(task)), 30s);
    }
};

TEST_P(RuntimeClientService, NegotiatesLoadsAndRecoversFromAKilledServiceOnlyAfterConfirmingItsExit) {
    const RuntimeEvent negotiated = run(client->negotiate());
    EXPECT_EQ(negotiated.kind, RuntimeEventKind::negotiated);
    EXPECT_EQ(negotiated.sequence, 0);
    EXPECT_EQ(negotiated.protocolVersion, RuntimeContract::protocolVersion);
    ASSERT_EQ(launcher->launchCount(), 1u);

    // The model is not installed, so the service answers with a failed event. It arrives as a
    // normal reply, which shows that the connection works past the handshake.
    const RuntimeEvent load = run(client->load("CM-not-installed", std::string(40, 'c')));
    EXPECT_EQ(load.kind, RuntimeEventKind::failed);

    const pid_t first = launcher->processID(0);
    // The signal bypasses the client, which can therefore learn of the death only through its
    // connection.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    bool refused = false;
    // Calls made before the client notices the loss may fail with some other error. Those are
    // retried after a millisecond, and only serviceUnavailable ends the loop early.
    for (int attempt = 0; attempt < 2000 && !refused; ++attempt) {
        try {
            run(client->load("CM-not-installed", std::string(40, 'c')));
        } catch (const RuntimeClientError& error) {
            refused = error.kind() == RuntimeClientError::Case::serviceUnavailable;
        } catch (...) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(refused);
    // The refusals must not have started a replacement; that is allowed only after terminateWorker
    // has confirmed the exit.
    EXPECT_EQ(launcher->launchCount(), 1u);

    EXPECT_TRUE(client->terminateWorker());
    // A killed process keeps its /proc entry as a zombie until its parent reaps it, so a missing
    // entry proves more than death.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first))) << "the killed service was reaped";
    EXPECT_EQ(run(client->negotiate()).kind, RuntimeEventKind::negotiated);
    ASSERT_EQ(launcher->launchCount(), 2u);
    EXPECT_NE(launcher->processID(1), first);
}

TEST_P(RuntimeClientService, AStreamThatWasNeverPreflightedFailsWithOneEvent) {
    const UUID request = UUID::random();
    auto stream = client->streamGeneration("CM-not-installed", std::string(40, 'c'), "Hello", 8, request, UUID::random());
    const auto collected = waitFor(start(pool, collect(std::move(stream))), 30s);
    ASSERT_EQ(collected.events.size(), 1u);
    EXPECT_EQ(collected.events[0].kind, RuntimeEventKind::failed);
    EXPECT_EQ(collected.events[0].errorCode, RuntimeErrorCode::outputBudgetFailed);
    // The refusal is an ordinary event in the stream, so the stream itself ends without an error.
    EXPECT_FALSE(collected.error);
}

INSTANTIATE_TEST_SUITE_P(Programs, RuntimeClientService, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Runtime" : "StandIn"; });
