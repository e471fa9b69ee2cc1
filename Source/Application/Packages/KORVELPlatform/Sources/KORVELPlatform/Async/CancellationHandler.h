#pragma once

#include <functional>
#include <stop_token>

#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Runs `operation` and, should the calling task be cancelled meanwhile, `onCancel` once, on the
// thread that requested the stop (at once when the task was already cancelled). `onCancel` must
// be quick and must not wait for the operation.
template <class T>
Task<T> withCancellationHandler(Task<T> operation, std::function<void()> onCancel) {
    std::stop_token token = co_await currentStopToken();
    std::stop_callback<std::function<void()>> callback(token, std::move(onCancel));
    co_return co_await std::move(operation);
}

}  // namespace korvel
