#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "Application/SessionWorkerRuntimeClient.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Support/Driving.h"
#include "Support/FakeWorker.h"
#include "Support/LogCapture.h"
#include "Support/RuntimeExecutable.h"
#include "Support/SessionWorkerTestAccess.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Access = SessionWorkerRuntimeClientTestAccess;

// What a scripted worker says reaches the client line by line, each line checked.
class SessionWorkerOutput : public ::testing::Test {
protected:
    ThreadPool pool{4};
    const UUID session = UUID::random();
    FakeWorkerScript script;
    std::shared_ptr<SessionWorkerRuntimeClient> client;
    std::mutex mutex;
    std::vector<SessionWorkerMessage> received;
    std::int32_t pid = 0;

    void SetUp() override {
        SessionWorkerRuntimeClient::Options options;
        options.deadlines = &pool;
        options.work = &pool;
        client = SessionWorkerRuntimeClient::make(session, fakeWorkerExecutable(), options);
        Access::observeMessages(*client, [this](const SessionWorkerMessage& message) {
            std::lock_guard lock(mutex);
            received.push_back(message);
        });
        pid = waitFor(Access::activate(*client), 20s);
        script.accept();
    }

    std::string line(std::string_view marker) {
        return *sessionWorkerLine(SessionWorkerMessage::failed(session, pid, UUID::random(), std::string(marker)));
    }

    std::vector<std::string> markers() {
        std::lock_guard lock(mutex);
        std::vector<std::string> texts;
        for (const auto& message : received) texts.push_back(message.message.value_or(""));
        return texts;
    }

    void waitForMarkers(std::size_t count) {
        for (int i = 0; i < 5000 && markers().size() < count; ++i) std::this_thread::sleep_for(1ms);
    }

    // The connection was failed: the generation moved on once and the worker was killed and reaped.
    bool failedAndKilled(std::uint64_t before) {
        auto done = [&] {
            return Access::currentGeneration(*client) != before && Access::terminationTargetCount(*client) == 0 &&
                   !std::filesystem::exists("/proc/" + std::to_string(pid));
        };
        for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
        return done() && Access::currentGeneration(*client) == before + 1;
    }
};

TEST_F(SessionWorkerOutput, CutsChunksIntoLinesAtLineFeedsOnly) {
    const std::string a = line("A");
    const std::string bc = line("BC");
    script.send(a.substr(0, a.size() - 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(markers().empty()) << "a chunk without a line feed gives no line";
    script.send("\n" + bc.substr(0, 10));
    waitForMarkers(1);
    EXPECT_EQ(markers(), std::vector<std::string>{"A"});
    std::this_thread::sleep_for(50ms);
    script.send(bc.substr(10));
    waitForMarkers(2);
    EXPECT_EQ(markers(), (std::vector<std::string>{"A", "BC"}));
}

TEST_F(SessionWorkerOutput, TheFirstBadLineOfABatchFailsTheWorkerAndDropsTheRest) {
    const auto generation = Access::currentGeneration(*client);
    script.send(line("first") + "{\"kind\":\"ready\"}\n" + line("third"));
    EXPECT_TRUE(failedAndKilled(generation));
    EXPECT_EQ(markers(), std::vector<std::string>{"first"});
}

TEST_F(SessionWorkerOutput, LinesOfAnotherSessionOrProcessOrVersionFailTheWorker) {
    const auto generation = Access::currentGeneration(*client);
    auto message = SessionWorkerMessage::finished(session, pid + 1, UUID::random());
    script.send(*sessionWorkerLine(message));
    EXPECT_TRUE(failedAndKilled(generation));
    EXPECT_TRUE(markers().empty());
}

TEST_F(SessionWorkerOutput, AnEmptyLineFailsTheWorker) {
    const auto generation = Access::currentGeneration(*client);
    script.send("\n");
    EXPECT_TRUE(failedAndKilled(generation));
}

TEST_F(SessionWorkerOutput, MoreThanSixtyFourMebibytesWithoutALineFeedFailTheWorker) {
    const auto generation = Access::currentGeneration(*client);
    script.send(std::string(SessionWorkerRuntimeClient::maximumOutputLineBytes, 'x'));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Access::currentGeneration(*client), generation) << "exactly the bound still waits for its line feed";
    script.send("x");
    EXPECT_TRUE(failedAndKilled(generation));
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

    const auto generation = Access::currentGeneration(*client);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    for (int i = 0; i < 5000 && Access::currentGeneration(*client) == generation; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Access::currentGeneration(*client), generation + 1) << "the end of its output failed the worker";

    const std::int32_t second = waitFor(Access::activate(*client), 20s);
    EXPECT_NE(second, first);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first))) << "the old worker was reaped first";
    EXPECT_TRUE(client->terminateWorker());
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(second))) << "no zombie is left";
}

INSTANTIATE_TEST_SUITE_P(Programs, SessionWorkerDeath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Runtime" : "StandIn"; });
