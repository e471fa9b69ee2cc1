/*
 * Runs a generation as an event stream fed by the worker, and answers the memory leases the worker
 * asks for meanwhile. A request is checked in the caller, then registered and written on the I/O
 * queue; the worker's lines come back through the dispatch methods, which find the stream by its
 * envelope identifier. The published connection's stream map, guarded by `mutex_`, decides
 * ownership: whoever takes an entry out of it settles that stream. Worker failures and blocking
 * writes are handled with the lock released, because `fail` takes the same mutex.
 */
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELPlatform/Async/Start.h"
#include "Runtime/RuntimeServingSupport.h"
#include "Runtime/SessionWorkerRuntimeClient.h"

namespace korvel {

namespace {

std::exception_ptr workerError(WorkerError::Case kind) { return std::make_exception_ptr(WorkerError(kind)); }

// Calls `answer` exactly once, whether the handler is empty, throws or decides. The arguments are
// taken by value so that the coroutine frame owns them while the handler is suspended.
Task<void> decideLease(RuntimeMemoryLeaseHandler handler, RuntimeMemoryLeaseRequest lease, std::function<void(bool)> answer) {
    bool accepted = false;
    if (handler) {
        try {
            accepted = co_await handler(std::move(lease));
        } catch (...) {
            // A handler that fails grants nothing.
        }
    }
    answer(accepted);
}

}  // namespace

AsyncStream<RuntimeEvent> SessionWorkerRuntimeClient::streamGeneration(
    std::string modelID, std::string revision, std::string prompt, std::vector<RuntimeMediaReference> media,
    std::int64_t maxTokens, UUID requestID, UUID sessionID, std::optional<RuntimeReasoningRequest> reasoning,
    std::optional<RuntimeBrightArcRequest> brightArc, std::optional<std::string> instructions) {
    // This is an ordinary function, not a coroutine, so a failed check throws from the call itself
    // and no stream is created.
    requireOwnSession(sessionID);
    RuntimeCommand generate = makeRequestCommand(RuntimeCommandKind::generate, requestID, sessionID, std::move(modelID),
                                                 std::move(revision), std::move(prompt), maxTokens, std::move(media),
                                                 std::move(reasoning), std::move(brightArc), std::move(instructions));
    generate.validate();
    // Taken at call time, not when the queued block runs. If the worker is terminated in between,
    // the number no longer matches and the request fails instead of running on a later worker.
    const std::uint64_t generation = currentGeneration();

    auto made = AsyncStream<RuntimeEvent>::make();
    AsyncStream<RuntimeEvent> events = std::move(made.first);
    const AsyncStream<RuntimeEvent>::Continuation continuation = made.second;
    const UUID envelopeID = UUID::random();
    const std::weak_ptr<SessionWorkerRuntimeClient> weakSelf = weak_from_this();
    // Only posts, and does the removal on the queue: `registerStream` can finish a continuation
    // while holding `mutex_`, which `removeStream` also locks. The weak pointer keeps an unread
    // stream from holding the client alive. The handler is set before registration is posted, so
    // no ending can be missed.
    continuation.setOnTermination([weakSelf, envelopeID, requestID](StreamTermination) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->ioQueue_.post([weakSelf, envelopeID, requestID] {
            auto client = weakSelf.lock();
            if (!client) return;
            // Still registered: the consumer stopped before the worker finished.
            const auto registeredGeneration = client->removeStream(envelopeID);
            // No entry means the stream was already settled by a finish, a failure or a
            // termination, so there is nothing to cancel.
            if (!registeredGeneration) return;
            detach(client->work_, cancelAbandonedStream(client, requestID, *registeredGeneration));
        });
    });
    ioQueue_.post([weakSelf, envelopeID, generate, generation, continuation] {
        if (auto self = weakSelf.lock()) {
            self->registerStream(envelopeID, generate, generation, continuation);
        } else {
            // With the client gone nobody else would end the stream, and its consumer would wait
            // forever.
            continuation.finish(workerError(WorkerError::Case::unavailable));
        }
    });
    return events;
}

// The owning pointer keeps the client alive for the whole detached task, which nothing else
// awaits.
Task<void> SessionWorkerRuntimeClient::cancelAbandonedStream(std::shared_ptr<SessionWorkerRuntimeClient> self, UUID requestID,
                                                             std::uint64_t generation) {
    // Bound to the worker that ran the stream: it never launches one, nor reaches a later one.
    // Best effort; the outcome does not matter.
    try {
        co_await self->send(self->command(RuntimeCommandKind::cancel, requestID), generation);
    } catch (...) {
    }
}

// Runs on the I/O queue. The stream is entered in the map before its line is written, so even the
// quickest answer finds it. Every failure ends the continuation, since the caller already holds
// the stream and cannot receive an exception.
void SessionWorkerRuntimeClient::registerStream(UUID envelopeID, RuntimeCommand generate, std::uint64_t generation,
                                                AsyncStream<RuntimeEvent>::Continuation continuation) {
    std::shared_ptr<Connection> connection;
    try {
        connection = activeConnection(generation);
    } catch (...) {
        continuation.finish(std::current_exception());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The lock was not held since `activeConnection` returned, so another thread may have
        // ended the worker. For example, a request that captured generation 4 is refused here once
        // a termination has moved the counter to 5.
        if (connection_ != connection || lifecycleGeneration_ != generation) {
            continuation.finish(workerError(WorkerError::Case::unavailable));
            return;
        }
        connection->streams[envelopeID] = std::make_shared<PendingStream>(
            PendingStream{continuation, generate.requestID, RuntimeEventSequenceValidator(generate.requestID)});
    }
    try {
        write(SessionWorkerRequest{envelopeID, std::move(generate), true}, *connection);
    } catch (...) {
        // Unlike a reply, a stream ends with the write's own error.
        const std::exception_ptr error = std::current_exception();
        bool stillRegistered;
        {
            std::lock_guard lock(mutex_);
            // A concurrent termination may have taken the entry already and ended the stream with
            // its own error; only the side that removes the entry finishes it.
            stillRegistered = connection->streams.erase(envelopeID) > 0;
        }
        if (stillRegistered) continuation.finish(error);
        fail(connection, error);
    }
}

// Returns the generation the stream ran under. Ending a published worker both unpublishes it and
// advances the counter, so a stream still found here belongs to the current number.
std::optional<std::uint64_t> SessionWorkerRuntimeClient::removeStream(const UUID& envelopeID) {
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->streams.erase(envelopeID) == 0) return std::nullopt;
    return lifecycleGeneration_;
}

// The caller must have made sure that the message carries a request identifier. The validator
// advances under the lock, while the event is delivered after its release, so consumer code never
// runs with `mutex_` held.
void SessionWorkerRuntimeClient::dispatchStreamEvent(const SessionWorkerMessage& message,
                                                     const std::shared_ptr<Connection>& connection) {
    std::optional<AsyncStream<RuntimeEvent>::Continuation> continuation;
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        if (connection_ != connection) return;
        const auto found = connection->streams.find(*message.requestID);
        // Neither a reply nor a stream: one that timed out or was given up.
        if (found == connection->streams.end()) return;
        if (!message.event) {
            failure = workerError(WorkerError::Case::invalidMessage);
        } else {
            try {
                found->second->validator.accept(*message.event);
                continuation = found->second->continuation;
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    // A broken sequence leaves the worker's state unknown: every request of it ends, and it dies.
    if (failure) {
        fail(connection, failure);
        return;
    }
    continuation->yield(*message.event);
}

// A `finished` line ends the stream normally only if the validator has seen a terminal event.
// Otherwise the entry stays in the map, so that `fail` ends this stream along with the worker's
// other pending work.
void SessionWorkerRuntimeClient::dispatchStreamFinished(const SessionWorkerMessage& message,
                                                        const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<PendingStream> finished;
    {
        std::lock_guard lock(mutex_);
        if (connection_ != connection) return;
        const auto found = connection->streams.find(*message.requestID);
        if (found == connection->streams.end()) return;
        if (found->second->validator.terminalSeen()) {
            finished = found->second;
            connection->streams.erase(found);
        }
    }
    if (finished) {
        finished->continuation.finish();
    } else {
        fail(connection, std::make_exception_ptr(RuntimeContractError(RuntimeContractError::Case::missingTerminalState)));
    }
}

// The caller holds `mutex_` and has checked that the lease is present. Both identifiers must
// match: the envelope has to name a live stream, and the lease has to name that stream's own
// runtime request.
bool SessionWorkerRuntimeClient::leaseBelongsToLiveStreamLocked(const SessionWorkerMessage& message,
                                                                const std::shared_ptr<Connection>& connection) {
    if (connection_ != connection) return false;
    const auto found = connection->streams.find(*message.requestID);
    return found != connection->streams.end() && found->second->runtimeRequestID == message.memoryLease->requestID;
}

void SessionWorkerRuntimeClient::dispatchMemoryLease(const SessionWorkerMessage& message,
                                                     const std::shared_ptr<Connection>& connection) {
    if (!message.memoryLease || !message.memoryLeaseID) {
        fail(connection, workerError(WorkerError::Case::invalidMessage));
        return;
    }
    RuntimeMemoryLeaseHandler handler;
    {
        std::lock_guard lock(mutex_);
        // For a lease without a live stream the handler stays empty, so the decision is a refusal,
        // and `answerLease` then writes nothing while no stream matches. A live stream with no
        // handler set does get a written refusal.
        if (leaseBelongsToLiveStreamLocked(message, connection)) handler = memoryLeaseHandler_;
    }
    const std::weak_ptr<SessionWorkerRuntimeClient> weakSelf = weak_from_this();
    // A slow decision must not prolong the life of the client or of a worker already replaced.
    const std::weak_ptr<Connection> weakConnection = connection;
    auto answer = [weakSelf, weakConnection, message](bool accepted) {
        auto self = weakSelf.lock();
        if (!self) return;
        // The handler completes on the work executor, but lines to the worker are written on the
        // I/O queue, where they cannot interleave.
        self->ioQueue_.post([weakSelf, weakConnection, message, accepted] {
            auto client = weakSelf.lock();
            auto to = weakConnection.lock();
            if (client && to) client->answerLease(message, to, accepted);
        });
    };
    detach(work_, decideLease(std::move(handler), *message.memoryLease, std::move(answer)));
}

// Checks the stream again because it may have ended while the handler was deciding. The lock is
// dropped before the write, which can block on the pipe; a failed write ends the whole worker, not
// just this stream.
void SessionWorkerRuntimeClient::answerLease(const SessionWorkerMessage& message, const std::shared_ptr<Connection>& connection,
                                             bool accepted) {
    {
        std::lock_guard lock(mutex_);
        // The stream that asked has ended or the worker changed: the worker counts the silence
        // as a refusal.
        if (!leaseBelongsToLiveStreamLocked(message, connection)) return;
    }
    try {
        write(sessionWorkerLine(SessionWorkerMemoryReply(*message.memoryLeaseID, sessionID_, connection->processID, accepted)),
              *connection);
    } catch (...) {
        fail(connection, std::current_exception());
    }
}

}  // namespace korvel
