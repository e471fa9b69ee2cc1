#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <variant>

#include "Backup/KORVELMaintenanceProgress.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

// How many undelivered progress reports wait for a busy main thread; older ones are dropped.
inline constexpr std::size_t maintenanceProgressBuffer = 16;

namespace detail {

template <class T>
Task<std::optional<T>> nextStreamValue(AsyncStream<T>& stream) {
    co_return co_await stream.next();
}

template <class T>
Task<T> outcomeOf(OneShot<T> outcome) {
    co_return co_await outcome;
}

}  // namespace detail

// Runs the blocking `operation` as a job of `background` and hands each report it makes to
// `progress` on the awaiting task's executor, in order; when that executor lags, only the newest
// 16 undelivered reports are kept. Returns the operation's result or rethrows its error
// unchanged, after every report it kept has been delivered. A caller already cancelled never
// starts the operation; cancelling the caller later requests a stop through the operation's
// context, and the runner still waits for the operation to end.
template <class R>
Task<R> runMaintenanceOperation(Executor& background, KORVELMaintenanceReport progress,
                                std::function<R(const KORVELMaintenanceContext&)> operation) {
    using Outcome = TaskOutcome<R>;
    const std::stop_token callerToken = co_await currentStopToken();
    checkCancellation(callerToken);

    auto channel = AsyncStream<KORVELMaintenanceProgress>::make(StreamBuffering::keepingNewest(maintenanceProgressBuffer));
    AsyncStream<KORVELMaintenanceProgress> stream = std::move(channel.first);
    const auto continuation = channel.second;
    auto stop = std::make_shared<std::stop_source>();
    OneShot<Outcome> outcome;

    background.post([operation = std::move(operation), continuation, outcome, token = stop->get_token()] {
        const KORVELMaintenanceContext context{[continuation](const KORVELMaintenanceProgress& value) { continuation.yield(value); }, token};
        try {
            if constexpr (std::is_void_v<R>) {
                operation(context);
                outcome.succeed(std::monostate{});
            } else {
                outcome.succeed(operation(context));
            }
        } catch (...) {
            outcome.fail(std::current_exception());
        }
        continuation.finish();
    });

    const std::stop_callback forward(callerToken, [stop] { stop->request_stop(); });
    for (;;) {
        // Read past the caller's cancellation: the operation decides when it stops.
        auto next = detail::nextStreamValue(stream).withStopToken(std::stop_token());
        std::optional<KORVELMaintenanceProgress> value = co_await std::move(next);
        if (!value) break;
        if (progress) progress(*value);
    }
    auto result = detail::outcomeOf(outcome).withStopToken(std::stop_token());
    if constexpr (std::is_void_v<R>) {
        co_await std::move(result);
    } else {
        co_return co_await std::move(result);
    }
}

}  // namespace korvel
