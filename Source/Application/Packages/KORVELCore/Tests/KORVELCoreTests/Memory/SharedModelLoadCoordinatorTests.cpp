#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "KORVELCore/Memory/SharedModelLoadCoordinator.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// The error a call ended with, or null after success.
Task<std::exception_ptr> outcomeOf(SharedModelLoadCoordinator& coordinator, std::string modelID,
                                   SharedModelLoadCoordinator::Operation operation) {
    try {
        co_await coordinator.perform(std::move(modelID), std::move(operation));
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

}  // namespace

TEST(SharedModelLoadCoordinator, JoinsARunningLoadOfTheSameModelAndStartsAfreshAfterIt) {
    ThreadPool pool(4);
    Strand callers(pool);
    SharedModelLoadCoordinator coordinator(pool);
    std::atomic<int> runs = 0;
    OneShot<int> gate;
    auto failingLoad = [&]() -> Task<void> {
        ++runs;
        co_await gate;
        throw std::runtime_error("load failed");
    };

    auto first = start(callers, outcomeOf(coordinator, "m", failingLoad));
    // Callers on one strand reach the coordinator in order: once the unrelated load ends, the
    // second call for "m" has already joined the first.
    auto second = start(callers, outcomeOf(coordinator, "m", failingLoad));
    auto unrelated = start(callers, outcomeOf(coordinator, "other", []() -> Task<void> { co_return; }));
    ASSERT_TRUE(unrelated.waitFor(10s));
    EXPECT_EQ(unrelated.wait(), nullptr);

    gate.succeed(1);
    const auto firstError = first.wait();
    const auto secondError = second.wait();
    EXPECT_EQ(runs.load(), 1);
    ASSERT_NE(firstError, nullptr);
    EXPECT_EQ(firstError, secondError);  // the one error object, not a copy

    auto third = start(callers, outcomeOf(coordinator, "m", failingLoad));
    EXPECT_NE(third.wait(), nullptr);
    EXPECT_EQ(runs.load(), 2);
}

TEST(SharedModelLoadCoordinator, LoadsOfDifferentModelsOverlap) {
    ThreadPool pool(4);
    SharedModelLoadCoordinator coordinator(pool);
    std::latch bothRunning(2);
    // Each load finishes only once both have started; a timeout instead of a hang if they do not overlap.
    auto load = [&]() -> Task<void> {
        bothRunning.count_down();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!bothRunning.try_wait()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("loads did not overlap");
            std::this_thread::sleep_for(1ms);
        }
        co_return;
    };
    auto a = start(pool, outcomeOf(coordinator, "a", load));
    auto b = start(pool, outcomeOf(coordinator, "b", load));
    EXPECT_EQ(a.wait(), nullptr);
    EXPECT_EQ(b.wait(), nullptr);
}
