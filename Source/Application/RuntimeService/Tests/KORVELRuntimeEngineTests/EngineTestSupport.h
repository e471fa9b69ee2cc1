#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"

namespace korvel::runtime::test {

// Runs engine tasks on a small pool and blocks the test thread until each one ends.
class EngineHarness {
public:
    explicit EngineHarness(const RuntimeModelRegistry* registry = nullptr) : engine(pool, registry) {}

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

inline constexpr std::uint64_t GiB = 1073741824ULL;
inline constexpr std::uint64_t MiB = 1048576ULL;

}  // namespace korvel::runtime::test

// Skips the calling test in a developer build without the tokenizer fixtures.
#define KORVEL_REQUIRE_ENGINE_FIXTURES()                                                            \
    do {                                                                                           \
        if (!::korvel::models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder"; \
    } while (false)
