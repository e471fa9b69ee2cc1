#pragma once

// The executor's fixture checkpoints, written once per process, and a way to run its tasks from a
// test thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "KORVELBrightArcFixtures/BrightArcExecutorCheckpoint.h"
#include "KORVELBrightArcNative/KORVELFlashNativeExecutor.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"

namespace korvel::brightarc::test {

// A checkpoint folder written for `options`, with its pin; kept for the process.
struct ExecutorFixture {
    std::filesystem::path folder;
    BrightArcPinnedModel pin;
};
const ExecutorFixture& executorFixture(const fixtures::BrightArcExecutorCheckpointOptions& options = {});

// The tokenizer of the fixture, loaded once, whatever folder it is asked for.
std::shared_ptr<const models::TokenizerLoader> fixtureTokenizerLoader();

// Every byte count the guard was asked, in order.
struct GuardLog {
    mutable std::mutex mutex;
    std::vector<std::uint64_t> asked;
    // Called with each request after it is recorded; may throw to refuse it.
    std::function<void(std::uint64_t)> onRequest;

    KORVELFlashNativeExecutor::Guard guard();
    std::vector<std::uint64_t> requests() const;
};

// Runs tasks on a pool and blocks the test thread until each ends.
struct TaskRunner {
    ThreadPool pool{2};
    template <class T>
    T await(Task<T> task, std::stop_token stop = {}) {
        if constexpr (std::is_void_v<T>) {
            start(pool, std::move(task), std::move(stop)).wait();
        } else {
            return start(pool, std::move(task), std::move(stop)).wait();
        }
    }
};

// Makes the executor for a fixture; the options' guard and tokenizer loader when given.
std::shared_ptr<KORVELFlashNativeExecutor> makeExecutor(TaskRunner& runner, const ExecutorFixture& fixture,
                                                        KORVELFlashNativeExecutor::Options options);
KORVELFlashNativeExecutor::Options fixtureOptions(const ExecutorFixture& fixture);

}  // namespace korvel::brightarc::test
