/*
 * Checks how the client reads its worker's output and what it does when that output goes wrong or
 * ends. A scripted worker sends chosen bytes, which the client cuts into lines, checks and matches
 * to pending requests; one bad line fails the worker and the requests still waiting. The second
 * half kills real processes and expects the client to notice the closed output, fail what is
 * pending and reap the old worker before a new one takes over.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/Driving.h"
#include "Support/FakeWorker.h"
#include "Support/LogCapture.h"
#include "Support/RuntimeExecutable.h"
#include "Support/ScriptedWorkerFixture.h"
#include "Support/SessionWorkerTestAccess.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Access = SessionWorkerRuntimeClientTestAccess;

// What a scripted worker says reaches the client line by line, each line checked.
using SessionWorkerOutput = ScriptedWorkerFixture;

TEST_F(SessionWorkerOutput, CutsChunksIntoLinesAtLineFeedsOnly) {
    auto first = issue(client->negotiate());
    // Taken right after its own issue call, so that each captured request belongs to the outcome
    // beside it.
    const auto firstRequest = nextRequest();
    auto second = issue(client->unload("CM-model", std::string(40, 'a')));
    const auto secondRequest = nextRequest();
    const std::string a = replyLine(firstRequest, RuntimeEventKind::negotiated);
    const std::string bc = replyLine(secondRequest, RuntimeEventKind::unloaded);

    // Everything but the final line feed. The next chunk brings that line feed together with ten
    // bytes of the second reply, so one chunk both ends a line and begins another.
    script->send(a.substr(0, a.size() - 1));
    EXPECT_TRUE(staysUndecided(clock, first)) << "a chunk without a line feed gives no line";
    script->send("\n" + bc.substr(0, 10));
    EXPECT_EQ(outcomeOf(first).kind, RuntimeEventKind::negotiated);
    EXPECT_TRUE(staysUndecided(clock, second));
    script->send(bc.substr(10));
    EXPECT_EQ(outcomeOf(second).kind, RuntimeEventKind::unloaded);
}

TEST_F(SessionWorkerOutput, TheFirstBadLineOfABatchFailsTheWorkerAndDropsTheRest) {
    auto first = issue(client->negotiate());
    const auto firstRequest = nextRequest();
    auto second = issue(client->negotiate());
    nextRequest();
    auto third = issue(client->negotiate());
    const auto thirdRequest = nextRequest();
    // Three lines arrive in one piece: a valid reply, a ready message that cannot be accepted, and
    // another valid reply. Lines count in order, so the first request succeeds before the failure
    // takes the other two.
    script->send(replyLine(firstRequest, RuntimeEventKind::negotiated) + "{\"kind\":\"ready\"}\n" +
                 replyLine(thirdRequest, RuntimeEventKind::negotiated));
    EXPECT_EQ(outcomeOf(first).kind, RuntimeEventKind::negotiated);
    EXPECT_EQ(failureText(second), invalidMessageText);
    EXPECT_EQ(failureText(third), invalidMessageText) << "the line after the bad one was dropped";
    EXPECT_TRUE(workerGone());
}

TEST_F(SessionWorkerOutput, EmptyForeignOrOverlongLinesFailTheWorker) {
    const std::vector<std::string> bad = {
        "\n",
        lineFor(SessionWorkerMessage::finished(session, 4, UUID::random())),
        lineFor(SessionWorkerMessage::finished(UUID::random(), 0, UUID::random())),
        std::string(SessionWorkerRuntimeClient::maximumOutputLineBytes + 1, 'x'),
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        // A bad line costs the client its worker, so each further case needs a new one.
        if (i > 0) startWorker({});
        std::string line = bad[i];
        if (i == 1 || i == 2) {
            // Another process of this Session, and this process of another Session.
            auto message = decodeJSONText<SessionWorkerMessage>(line);
            // The process id is known only once the worker runs, so it is filled in here. Case 1
            // has the right session and a wrong process; case 2 has the right process and a wrong
            // session, so a single check must catch each.
            if (i == 1) message.processID = pid + 1;
            if (i == 2) message.processID = pid;
            line = lineFor(message);
        }
        auto pending = issue(client->negotiate());
        nextRequest();
        // The overlong case contains no line feed. It must fail on length alone, or the client
        // would go on buffering without limit.
        script->send(line);
        EXPECT_EQ(failureText(pending), invalidMessageText);
        EXPECT_TRUE(workerGone());
    }
}

TEST_F(SessionWorkerOutput, ALineOfExactlyTheBoundStillWaitsForItsLineFeed) {
    auto pending = issue(client->negotiate());
    nextRequest();
    // One byte less than the overlong case above: together they fix the limit as inclusive.
    script->send(std::string(SessionWorkerRuntimeClient::maximumOutputLineBytes, 'x'));
    EXPECT_TRUE(staysUndecided(clock, pending, std::chrono::milliseconds(300)));
}

// A worker that dies: the fake worker, and the runtime executable in worker mode.
class SessionWorkerDeath : public ::testing::TestWithParam<bool> {
protected:
    ThreadPool pool{4};
    LogCapture log{"SessionWorker"};
    const UUID session = UUID::random();
    std::shared_ptr<SessionWorkerRuntimeClient> client;

    void SetUp() override {
        const bool realRuntime = GetParam();
        // Skipping in SetUp also skips the test body, so the body can rely on a client.
        if (realRuntime && !runtimeWorkerModeAvailable()) GTEST_SKIP() << "the runtime executable has no worker mode in this build yet";
        setFakeWorkerMode("ready");
        SessionWorkerRuntimeClient::Options options;
        options.deadlines = &pool;
        options.work = &pool;
        client = SessionWorkerRuntimeClient::make(session, realRuntime ? runtimeExecutable() : fakeWorkerExecutable(), options);
    }
};

TEST_P(SessionWorkerDeath, HandshakesAndIsReplacedOnlyAfterAKilledWorkerIsReaped) {
    const std::int32_t first = waitFor(Access::activate(*client), 20s);
    EXPECT_TRUE(log.contains("Session worker launched; session=" + session.uuidString() + " pid=" + std::to_string(first)));

    // The stand-in never answers, so a request stays pending until the worker dies.
    std::optional<OneShot<RuntimeEvent>> pending;
    if (!GetParam()) {
        pending = start(pool, client->negotiate());
        // Lets the request become pending before the kill; otherwise it might meet a client that
        // has already lost its worker.
        std::this_thread::sleep_for(50ms);
    }
    // Must be read before the kill, as the client may advance the generation as soon as the output
    // closes.
    const auto generation = Access::currentGeneration(*client);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Nobody calls terminateWorker here. The client has to discover the death itself, and the loop
    // gives it at least five seconds.
    for (int i = 0; i < 5000 && Access::currentGeneration(*client) == generation; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Access::currentGeneration(*client), generation + 1) << "the end of its output failed the worker";
    if (pending) {
        try {
            waitFor(*pending, 20s);
            ADD_FAILURE() << "the pending request outlived its worker";
        } catch (const WorkerError& error) {
            EXPECT_EQ(error.description(), "The Session-owned Local runtime is unavailable.");
        }
    }

    // This activation must wait for the old process to be reaped, which the /proc check below
    // confirms.
    const std::int32_t second = waitFor(Access::activate(*client), 20s);
    EXPECT_NE(second, first);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first))) << "the old worker was reaped first";
    EXPECT_TRUE(client->terminateWorker());
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(second))) << "no zombie is left";
}

INSTANTIATE_TEST_SUITE_P(Programs, SessionWorkerDeath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Runtime" : "StandIn"; });
