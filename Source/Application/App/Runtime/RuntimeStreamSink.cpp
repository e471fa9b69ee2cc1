/*
 * Decodes the service's events, checks their order and passes them into the caller's stream, and
 * forwards memory requests to the lease handler. The held continuation doubles as the state of the
 * stream: whoever takes it out under the mutex is the one that ends the stream, and an empty one
 * means it has ended. The mutex also guards the validator. Stream calls and replies are made after
 * it is released.
 */
#include "Runtime/RuntimeStreamSink.h"

#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "KORVELPlatform/Async/Start.h"

namespace korvel {

namespace {

// The arguments are taken by value because the coroutine outlives the call that starts it.
Task<void> answerLease(RuntimeMemoryLeaseHandler handler, RuntimeMemoryLeaseRequest request, KORVELReplyBlock<bool> reply) {
    bool granted = false;
    try {
        granted = co_await handler(std::move(request));
    } catch (...) {
        // A handler that fails grants nothing.
    }
    reply(granted);
}

}  // namespace

RuntimeStreamSink::RuntimeStreamSink(UUID requestID, AsyncStream<RuntimeEvent>::Continuation continuation,
                                     RuntimeMemoryLeaseHandler memoryLeaseHandler, Executor& leaseExecutor)
    : requestID_(requestID),
      memoryLeaseHandler_(std::move(memoryLeaseHandler)),
      leaseExecutor_(leaseExecutor),
      validator_(requestID),
      continuation_(std::move(continuation)) {}

std::optional<AsyncStream<RuntimeEvent>::Continuation> RuntimeStreamSink::takeContinuationLocked() {
    // Moving from an optional leaves it engaged, so a plain move would make the stream still look
    // open. The exchange empties it.
    return std::exchange(continuation_, std::nullopt);
}

void RuntimeStreamSink::receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) {
    std::optional<RuntimeEvent> event;
    std::exception_ptr failure;
    try {
        event = decodeJSONText<RuntimeEvent>(eventData);
    } catch (...) {
        failure = std::current_exception();
    }
    std::optional<AsyncStream<RuntimeEvent>::Continuation> continuation;
    {
        // Checking the event and taking the continuation happen under one lock, so overlapping
        // events are validated one at a time and finish cannot slip in between a failure and its
        // effect.
        std::lock_guard lock(mutex_);
        if (!failure) {
            try {
                validator_.accept(*event);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            continuation = takeContinuationLocked();
        } else {
            // A copy, not a take: the stream must stay open for the next event.
            continuation = continuation_;
        }
    }
    if (failure) {
        if (continuation) continuation->finish(failure);
        reply(false);
        return;
    }
    if (continuation) continuation->yield(std::move(*event));
    reply(true);
}

void RuntimeStreamSink::reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) {
    RuntimeMemoryLeaseRequest request;
    try {
        request = decodeJSONText<RuntimeMemoryLeaseRequest>(requestData);
    } catch (...) {
        reply(false);
        return;
    }
    if (request.requestID != requestID_ || !memoryLeaseHandler_) {
        reply(false);
        return;
    }
    bool ended;
    {
        // The request ID and the handler are const and were read without the lock, but
        // continuation_ can be emptied by another thread.
        std::lock_guard lock(mutex_);
        ended = !continuation_;
    }
    if (ended) {
        reply(false);
        return;
    }
    detach(leaseExecutor_, answerLease(memoryLeaseHandler_, std::move(request), std::move(reply)));
}

void RuntimeStreamSink::finish(std::exception_ptr error) {
    std::optional<AsyncStream<RuntimeEvent>::Continuation> continuation;
    bool terminalSeen = false;
    {
        std::lock_guard lock(mutex_);
        continuation = takeContinuationLocked();
        terminalSeen = validator_.terminalSeen();
    }
    // A bad event or an earlier finish already took the continuation.
    if (!continuation) return;
    if (error) {
        continuation->finish(error);
    } else if (terminalSeen) {
        continuation->finish();
    } else {
        continuation->finish(std::make_exception_ptr(RuntimeContractError(RuntimeContractError::Case::missingTerminalState)));
    }
}

}  // namespace korvel
