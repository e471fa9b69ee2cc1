#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/ModelContainer.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"

namespace korvel::runtime::test {

// Runs engine tasks on a small pool and blocks the test thread until each one ends.
class EngineHarness {
public:
    explicit EngineHarness(const RuntimeModelRegistry* registry = nullptr) : engine(pool, registry) {}
    EngineHarness(MLXRuntimeEngine::ModelMap approvedModels, MLXModelLoaders loaders)
        : engine(pool, std::move(approvedModels), std::move(loaders)) {}

    template <class T>
    T await(Task<T> task) {
        if constexpr (std::is_void_v<T>) {
            start(pool, std::move(task)).wait();
        } else {
            return start(pool, std::move(task)).wait();
        }
    }

    // The error of type E a task throws, or nothing when it succeeds.
    template <class E, class T>
    std::optional<E> awaitError(Task<T> task) {
        try {
            await(std::move(task));
        } catch (const E& error) {
            return error;
        }
        return std::nullopt;
    }

    ThreadPool pool{2};
    MLXRuntimeEngine engine;
};

// Runs the engine on a test executor: every step runs on the test thread when `runUntilIdle` is
// called, so interleavings of engine calls are exact.
class SteppedEngine {
public:
    SteppedEngine(MLXRuntimeEngine::ModelMap approvedModels, MLXModelLoaders loaders)
        : engine(executor, std::move(approvedModels), std::move(loaders)) {}

    // Starts a task without running it; `executor.runUntilIdle()` moves it on.
    template <class T>
    OneShot<TaskOutcome<T>> begin(Task<T> task) {
        return start(executor, std::move(task));
    }
    // Runs a task and everything it starts until nothing is left, then returns its outcome.
    template <class T>
    T run(Task<T> task) {
        auto outcome = begin(std::move(task));
        executor.runUntilIdle();
        EXPECT_TRUE(outcome.isDecided());
        if constexpr (std::is_void_v<T>) {
            outcome.wait();
        } else {
            return outcome.wait();
        }
    }

    TestExecutor executor;
    MLXRuntimeEngine engine;
};

// Captures the lines of the "MLXAllocator" channel while it lives.
class AllocatorLog {
public:
    AllocatorLog();
    ~AllocatorLog();
    AllocatorLog(const AllocatorLog&) = delete;
    AllocatorLog& operator=(const AllocatorLog&) = delete;

    std::vector<std::string> lines() const;
    // The reason of each cache-reclaim line, in order.
    std::vector<std::string> reclaimReasons() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A warm model record at `revision`, idle, used at `lastUsedOrdinal`.
WarmModel warmModel(std::string revision, std::uint64_t lastUsedOrdinal = 0);

// The same record generating `requestID`.
WarmModel generating(WarmModel model, UUID requestID);

// A container made in memory: the stand-in model with placeholder weights, a tokenizer that knows
// nothing and a processor that refuses to run. For tests that only hand containers around.
std::shared_ptr<models::ModelContainer> inMemoryContainer();

inline constexpr std::uint64_t GiB = 1073741824ULL;
inline constexpr std::uint64_t MiB = 1048576ULL;

}  // namespace korvel::runtime::test

// Skips the calling test in a developer build without the tokenizer fixtures.
#define KORVEL_REQUIRE_ENGINE_FIXTURES()                                                            \
    do {                                                                                           \
        if (!::korvel::models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder"; \
    } while (false)
