#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/Driving.h"
#include "Support/FakeWorker.h"
#include "Support/LogCapture.h"
#include "Support/ScriptedRuntimeService.h"
#include "Support/SessionWorkerTestAccess.h"

namespace korvel::test {

// A worker client whose worker is the scripted fake: the test reads every request line and
// writes the worker's every answer. The client's tasks and reply deadlines run on a virtual
// clock; its I/O queue and the worker run in real time.
class ScriptedWorkerFixture : public ::testing::Test {
protected:
    TestExecutor clock;
    ThreadPool pool{4};
    const UUID session = UUID::random();
    LogCapture log{"SessionWorker"};
    std::unique_ptr<FakeWorkerScript> script;
    std::shared_ptr<SessionWorkerRuntimeClient> client;
    std::int32_t pid = 0;

    void SetUp() override { startWorker({}); }

    // Ending the client ends whatever still waits on it; those tasks then run to their end, so
    // that no suspended task outlives the executors it resumes on.
    void TearDown() override {
        client.reset();
        driveUntil(clock, [this] {
            for (const auto& decided : outstanding) {
                if (!decided()) return false;
            }
            return true;
        });
    }

    std::shared_ptr<SessionWorkerRuntimeClient> makeClient(SessionWorkerLifecyclePolicy policy) {
        SessionWorkerRuntimeClient::Options options;
        options.lifecyclePolicy = std::move(policy);
        options.deadlines = &clock;
        options.work = &pool;
        return SessionWorkerRuntimeClient::make(session, fakeWorkerExecutable(), std::move(options));
    }

    // A fresh client with its worker launched and its script connected.
    void startWorker(SessionWorkerLifecyclePolicy policy) {
        client.reset();
        script = std::make_unique<FakeWorkerScript>();
        client = makeClient(std::move(policy));
        pid = waitFor(SessionWorkerRuntimeClientTestAccess::activate(*client), std::chrono::seconds(20));
        script->accept();
    }

    // Starts `task` on the clock and runs it until it waits for the worker.
    template <class T>
    OneShot<TaskOutcome<T>> issue(Task<T> task, std::stop_token token = {}) {
        auto outcome = start(clock, std::move(task), std::move(token));
        outstanding.push_back([outcome] { return outcome.isDecided(); });
        clock.runUntilIdle();
        return outcome;
    }

    // A task on the real-time pool that the test need not wait for itself.
    template <class T>
    OneShot<TaskOutcome<T>> onPool(Task<T> task) {
        auto outcome = start(pool, std::move(task));
        outstanding.push_back([outcome] { return outcome.isDecided(); });
        return outcome;
    }

    std::vector<std::function<bool()>> outstanding;

    SessionWorkerRequest nextRequest() { return decodeJSONText<SessionWorkerRequest>(script->nextLine()); }

    std::string lineFor(const SessionWorkerMessage& message) { return *sessionWorkerLine(message); }
    std::string eventLine(const UUID& envelope, const RuntimeEvent& event) {
        return lineFor(SessionWorkerMessage::forEvent(session, pid, envelope, event));
    }
    std::string replyLine(const SessionWorkerRequest& request, RuntimeEventKind kind) {
        return eventLine(request.requestID, replyEvent(request.command, kind));
    }
    void answer(const SessionWorkerRequest& request, RuntimeEventKind kind) { script->send(replyLine(request, kind)); }
    void answer(const SessionWorkerRequest& request, const RuntimeEvent& event) {
        script->send(eventLine(request.requestID, event));
    }
    void finished(const SessionWorkerRequest& request) {
        script->send(lineFor(SessionWorkerMessage::finished(session, pid, request.requestID)));
    }

    template <class T>
    T outcomeOf(const OneShot<T>& outcome) {
        return driveUntilDecided(clock, outcome, std::chrono::seconds(20));
    }

    template <class T>
    std::exception_ptr failureOf(const OneShot<T>& outcome) {
        try {
            outcomeOf(outcome);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    template <class T>
    std::string failureText(const OneShot<T>& outcome) {
        const auto error = failureOf(outcome);
        if (!error) return "<no failure>";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // The worker was killed and reaped.
    bool workerGone(std::int32_t worker) {
        const auto path = "/proc/" + std::to_string(worker);
        for (int i = 0; i < 5000 && std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !std::filesystem::exists(path);
    }
    bool workerGone() { return workerGone(pid); }

    static constexpr std::string_view unavailableText = "The Session-owned Local runtime is unavailable.";
    static constexpr std::string_view invalidMessageText = "The Session-owned Local runtime returned an invalid message.";
};

}  // namespace korvel::test
