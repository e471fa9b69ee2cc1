#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/TestExecutor.h"

namespace korvel::test {

// Runs `executor`'s ready jobs until `condition` holds, while other threads work in real time.
// Virtual time does not move. Throws after `limit` of real time.
inline void driveUntil(TestExecutor& executor, const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        executor.runUntilIdle();
        if (condition()) return;
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the condition did not come true in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs `work` as a job of `executor`, runs the executor until idle and returns the result.
template <class F>
auto runAsJob(TestExecutor& executor, F work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        executor.post([&] { work(); });
        executor.runUntilIdle();
    } else {
        std::optional<R> result;
        executor.post([&] { result.emplace(work()); });
        executor.runUntilIdle();
        return std::move(*result);
    }
}

// Drives `executor` until `outcome` is decided, then returns its value or rethrows.
template <class T>
T driveUntilDecided(TestExecutor& executor, const OneShot<T>& outcome,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    driveUntil(executor, [&] { return outcome.isDecided(); }, limit);
    return outcome.wait();
}

// Blocks until `outcome` is decided in real time (its task runs on a real executor).
template <class T>
T waitFor(const OneShot<T>& outcome, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto value = outcome.waitFor(limit);
    if (!value) throw std::runtime_error("no outcome in time");
    return *value;
}

// Whether `outcome` stays undecided (the driven executor quiet) for a short real-time while.
template <class T>
bool staysUndecided(TestExecutor& executor, const OneShot<T>& outcome,
                    std::chrono::milliseconds period = std::chrono::milliseconds(100)) {
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
        executor.runUntilIdle();
        if (outcome.isDecided()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether `error` is an E.
template <class E>
bool holds(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace korvel::test
