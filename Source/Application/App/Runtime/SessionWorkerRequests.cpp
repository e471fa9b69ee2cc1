/*
 * Turns one command to a Session's worker process into one awaited reply. An operation builds the
 * command and hands it to `send`, which posts it to `ioQueue_`; there `registerReply` obtains a
 * connection, launching a worker if there is none, enters the reply under an envelope ID and
 * writes the line. `dispatch` later finds the reply by that ID. The worker's line, the caller's
 * cancellation, the deadline and a failed send compete to decide a reply, and the first wins.
 * `mutex_` guards the connection, its generation and its maps; it is taken before a reply's own
 * mutex, never after.
 */
#include <cmath>

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Cancellation.h"
#include "Runtime/RuntimeServingSupport.h"
#include "Runtime/SessionWorkerReportedError.h"
#include "Runtime/SessionWorkerRuntimeClient.h"

namespace korvel {

namespace {

using namespace std::chrono_literals;

std::exception_ptr workerError(WorkerError::Case kind) { return std::make_exception_ptr(WorkerError(kind)); }

// A deadline that is not a positive finite number of seconds is 1800 s. One beyond any clock's
// range waits as long as the clock can count.
Executor::Clock::duration replyDeadline(double seconds) {
    constexpr double fallback = 1800;
    constexpr double longest = 1e9;  // some 31 years; far inside the clock's range
    // Has to precede the cap: `std::min` would pass a NaN through to the conversion. Infinity
    // lands here too and gives 1800 s, not the longest wait.
    if (!std::isfinite(seconds) || seconds <= 0) seconds = fallback;
    // With 64-bit nanosecond ticks the cap comes to 1e18, below the limit of about 9.2e18; 1e12 s
    // uncapped would need 1e21.
    seconds = std::min(seconds, longest);
    return std::chrono::duration_cast<Executor::Clock::duration>(std::chrono::duration<double>(seconds));
}

// Awaited without the caller's stop token: the caller's cancellation decides the reply itself.
Task<RuntimeEvent> awaitReply(OneShot<RuntimeEvent> reply) { co_return co_await reply; }

// A WorkerError as it is; any other failure of reaching the worker as a transport failure.
std::exception_ptr asReplyFailure(std::exception_ptr error) {
    // A launch that found no executable keeps its `missingEmbeddedExecutable`, while a failed pipe
    // write becomes a transport failure.
    try {
        std::rethrow_exception(error);
    } catch (const WorkerError&) {
        return error;
    } catch (const std::exception& other) {
        return std::make_exception_ptr(WorkerError::transportFailure(other.what()));
    } catch (...) {
        return std::make_exception_ptr(WorkerError::transportFailure("An unknown failure."));
    }
}

}  // namespace

// ---- PendingReply -------------------------------------------------------------------------------

bool SessionWorkerRuntimeClient::PendingReply::finish(RuntimeEvent event) { return settled(result_.succeed(std::move(event))); }

bool SessionWorkerRuntimeClient::PendingReply::finish(std::exception_ptr error) { return settled(result_.fail(std::move(error))); }

// Both `finish` overloads end here: true for the call that decided the result, false for later
// ones, whose event or error is dropped. Callers use the answer to tell whether the follow-up work
// is theirs.
bool SessionWorkerRuntimeClient::PendingReply::settled(bool decided) {
    if (!decided) return false;
    TimerHandle deadline;
    {
        std::lock_guard lock(mutex_);
        deadline = std::move(deadline_);
    }
    deadline.cancel();
    return true;
}

// Cancellation can decide the reply before its timer arrives here. `settled` looks at `deadline_`
// only after the decision, so under the mutex either this method sees the decision and cancels the
// timer itself, or it stores the handle in time for `settled` to take it.
void SessionWorkerRuntimeClient::PendingReply::installDeadline(TimerHandle deadline) {
    {
        std::lock_guard lock(mutex_);
        if (!result_.isDecided()) {
            deadline_ = std::move(deadline);
            return;
        }
    }
    deadline.cancel();
}

// False means nobody waits for the answer any more and the command must not be sent.
// `registerReply` calls this and fills `replies` under one hold of the client's mutex, so
// `abandonReply`, which takes that mutex too, never sees an owner whose entry is still to be made.
bool SessionWorkerRuntimeClient::PendingReply::registerWith(const std::shared_ptr<Connection>& owner) {
    std::lock_guard lock(mutex_);
    if (result_.isDecided()) return false;
    owner_ = owner;
    return true;
}

// Null before registration and once the connection is gone. The owner is held weakly because the
// connection's `replies` holds this object strongly; otherwise the two would keep each other
// alive.
std::shared_ptr<SessionWorkerRuntimeClient::Connection> SessionWorkerRuntimeClient::PendingReply::owner() const {
    std::lock_guard lock(mutex_);
    return owner_.lock();
}

// ---- Sending ------------------------------------------------------------------------------------

std::uint64_t SessionWorkerRuntimeClient::currentGeneration() {
    std::lock_guard lock(mutex_);
    return lifecycleGeneration_;
}

RuntimeCommand SessionWorkerRuntimeClient::command(RuntimeCommandKind kind, UUID requestID) const {
    RuntimeCommand command = makeRuntimeCommand(kind, requestID);
    command.sessionID = sessionID_;
    return command;
}

void SessionWorkerRuntimeClient::requireOwnSession(const UUID& sessionID) const {
    if (sessionID != sessionID_) throw WorkerError(WorkerError::Case::invalidMessage);
}

Task<RuntimeEvent> SessionWorkerRuntimeClient::send(RuntimeCommand command, std::optional<std::uint64_t> expectedGeneration) {
    command.validate();
    const std::stop_token stopToken = co_await currentStopToken();
    checkCancellation(stopToken);
    // The command's `requestID` cannot serve as the key: `preflight`, `queueStatus` and `cancel`
    // for one request all carry the same one and may be waiting together.
    const UUID envelopeID = UUID::random();
    // Fixed now, not when the queue reaches the command: if the generation moves from 4 to 5 in
    // between, `activeConnection(4)` refuses, and the command neither reaches nor starts a worker
    // of generation 5.
    const std::uint64_t generation = expectedGeneration ? *expectedGeneration : currentGeneration();
    auto pending = std::make_shared<PendingReply>();
    const std::weak_ptr<SessionWorkerRuntimeClient> weakSelf = weak_from_this();

    // If stop was requested after the check above, the callback runs inside this constructor,
    // before there is a deadline or an owner. `installDeadline` then cancels the timer and
    // `registerReply` returns at once. If the reply was already decided, `finish` gives false and
    // the connection is left alone.
    std::stop_callback onCancel(stopToken, [weakSelf, pending] {
        if (!pending->finish(std::make_exception_ptr(CancellationError()))) return;
        if (auto self = weakSelf.lock()) self->abandonReply(pending);
    });
    const bool preparation = command.kind == RuntimeCommandKind::load || command.kind == RuntimeCommandKind::preflight;
    const auto timeout = replyDeadline(preparation ? lifecyclePolicy_.preparationReplyTimeout : lifecyclePolicy_.controlReplyTimeout);
    // The timer refers to the reply weakly, since the reply holds the timer's handle. Counting
    // starts here, so time spent queued or launching the worker comes off the limit.
    pending->installDeadline(deadlines_.postAfter(timeout, [weakSelf, weakPending = std::weak_ptr(pending)] {
        auto timedOut = weakPending.lock();
        if (!timedOut || !timedOut->finish(workerError(WorkerError::Case::replyTimedOut))) return;
        if (auto self = weakSelf.lock()) self->abandonReply(timedOut);
    }));
    ioQueue_.post([weakSelf, envelopeID, command, generation, pending] {
        if (auto self = weakSelf.lock()) {
            self->registerReply(envelopeID, command, generation, pending);
        } else {
            pending->finish(workerError(WorkerError::Case::unavailable));
        }
    });
    co_return co_await awaitReply(pending->result()).withStopToken({});
}

void SessionWorkerRuntimeClient::registerReply(UUID envelopeID, RuntimeCommand command, std::uint64_t generation,
                                               const std::shared_ptr<PendingReply>& pending) {
    // Cancelled or timed out while queued: no worker is launched for an answer nobody awaits.
    if (pending->hasResult()) return;
    std::shared_ptr<Connection> connection;
    try {
        connection = activeConnection(generation);
    } catch (...) {
        pending->finish(asReplyFailure(std::current_exception()));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The mutex was free after `activeConnection` let go of it, so a termination may have come
        // in between. A reply entered on a connection that is no longer current would sit in a map
        // `dispatch` does not consult.
        if (connection_ != connection || lifecycleGeneration_ != generation) {
            pending->finish(workerError(WorkerError::Case::unavailable));
            return;
        }
        if (!pending->registerWith(connection)) return;
        // Entered before the write: an answer arriving first would find no entry and be routed as
        // a stream event.
        connection->replies[envelopeID] = pending;
    }
    if (pending->hasResult()) {
        abandonReply(pending);
        return;
    }
    try {
        write(SessionWorkerRequest{envelopeID, std::move(command), false}, *connection);
    } catch (...) {
        const std::exception_ptr error = asReplyFailure(std::current_exception());
        bool stillPending;
        {
            // Nothing erased means another path has taken the reply out and answers for it. The
            // connection is failed in both cases.
            std::lock_guard lock(mutex_);
            stillPending = connection->replies.erase(envelopeID) > 0;
        }
        if (stillPending) pending->finish(error);
        fail(connection, error);
    }
}

void SessionWorkerRuntimeClient::abandonReply(const std::shared_ptr<PendingReply>& pending) {
    // The worker may still be working on it: its state is unknown, so it is treated as lost.
    std::shared_ptr<Connection> owner;
    {
        // Without an owner the command was never registered, and with another owner its connection
        // is no longer current; neither is a reason to fail the present worker. Otherwise the
        // whole connection is failed, not this reply alone.
        std::lock_guard lock(mutex_);
        owner = pending->owner();
        if (!owner || owner != connection_) return;
    }
    work_.post([weakSelf = weak_from_this(), owner] {
        if (auto self = weakSelf.lock()) self->fail(owner, workerError(WorkerError::Case::unavailable));
    });
}

// ---- Routing ------------------------------------------------------------------------------------

void SessionWorkerRuntimeClient::dispatch(const SessionWorkerMessage& message, const std::shared_ptr<Connection>& connection) {
    if (!message.requestID || message.kind == SessionWorkerMessageKind::ready) return;
    const UUID& envelopeID = *message.requestID;
    switch (message.kind) {
        case SessionWorkerMessageKind::event: {
            std::shared_ptr<PendingReply> reply;
            {
                std::lock_guard lock(mutex_);
                if (connection_ != connection) return;
                if (auto found = connection->replies.find(envelopeID); found != connection->replies.end()) {
                    reply = found->second;
                    // Taken out under the mutex and finished after it. A second `event` line with
                    // this ID finds no entry and goes to the stream path.
                    connection->replies.erase(found);
                }
            }
            if (!reply) {
                dispatchStreamEvent(message, connection);
            } else if (message.event) {
                reply->finish(*message.event);
            } else {
                reply->finish(workerError(WorkerError::Case::invalidMessage));
            }
            return;
        }
        case SessionWorkerMessageKind::failed: {
            // Not a `WorkerError`, so `requiresConfirmedExit` answers false for it; only the one
            // request fails and the connection is kept.
            const auto error = std::make_exception_ptr(SessionWorkerReportedError(
                message.message.value_or(WorkerError(WorkerError::Case::unavailable).description())));
            std::shared_ptr<PendingReply> reply;
            std::shared_ptr<PendingStream> stream;
            {
                std::lock_guard lock(mutex_);
                if (connection_ == connection) {
                    if (auto found = connection->replies.find(envelopeID); found != connection->replies.end()) {
                        reply = found->second;
                        connection->replies.erase(found);
                    }
                    if (auto found = connection->streams.find(envelopeID); found != connection->streams.end()) {
                        stream = found->second;
                        connection->streams.erase(found);
                    }
                }
            }
            if (reply) reply->finish(error);
            if (stream) stream->continuation.finish(error);
            return;
        }
        case SessionWorkerMessageKind::finished:
            // A reply was completed by its event line already; only streams end here.
            dispatchStreamFinished(message, connection);
            return;
        case SessionWorkerMessageKind::memoryLease:
            dispatchMemoryLease(message, connection);
            return;
        case SessionWorkerMessageKind::ready:
            return;
    }
}

// ---- Operations ---------------------------------------------------------------------------------

Task<RuntimeEvent> SessionWorkerRuntimeClient::negotiate() { return send(command(RuntimeCommandKind::negotiate, UUID::random())); }

// Reply kinds other than `ready` are returned for the caller to judge, not thrown. `modelID` is
// copied into the command because the log line still needs it.
Task<RuntimeEvent> SessionWorkerRuntimeClient::load(std::string modelID, std::string revision) {
    RuntimeCommand request = command(RuntimeCommandKind::load, UUID::random());
    request.modelID = modelID;
    request.revision = std::move(revision);
    RuntimeEvent reply = co_await send(std::move(request));
    if (reply.kind == RuntimeEventKind::ready) {
        logger_.notice("Session worker loaded model; session=" + sessionID_.uuidString() + " model=" + modelID);
    }
    co_return reply;
}

Task<RuntimePreflightOutcome> SessionWorkerRuntimeClient::preflight(std::string modelID, std::string revision, std::string prompt,
                                                                    std::vector<RuntimeMediaReference> media,
                                                                    std::int64_t requestedMaxTokens, UUID requestID,
                                                                    UUID sessionID, std::optional<RuntimeReasoningRequest> reasoning,
                                                                    std::optional<RuntimeBrightArcRequest> brightArc,
                                                                    std::optional<std::string> instructions) {
    requireOwnSession(sessionID);
    RuntimeCommand request = makeRequestCommand(RuntimeCommandKind::preflight, requestID, sessionID, std::move(modelID),
                                                std::move(revision), std::move(prompt), requestedMaxTokens, std::move(media),
                                                std::move(reasoning), std::move(brightArc), std::move(instructions));
    const RuntimeEvent reply = co_await send(std::move(request));
    co_return RuntimePreflightOutcome::decode(reply, requestID);
}

Task<RuntimePreflightOutcome> SessionWorkerRuntimeClient::queueStatus(UUID requestID) {
    const RuntimeEvent reply = co_await send(command(RuntimeCommandKind::queueStatus, requestID));
    co_return RuntimePreflightOutcome::decode(reply, requestID);
}

Task<std::int64_t> SessionWorkerRuntimeClient::invalidateQueuedRequests(UUID sessionID) {
    requireOwnSession(sessionID);
    co_return queueInvalidationCount(co_await send(command(RuntimeCommandKind::invalidateSessionQueue, UUID::random())));
}

Task<RuntimeEvent> SessionWorkerRuntimeClient::unload(std::string modelID, std::string revision) {
    RuntimeCommand request = command(RuntimeCommandKind::unload, UUID::random());
    request.modelID = std::move(modelID);
    request.revision = std::move(revision);
    return send(std::move(request));
}

// The cancellation is a command itself, with its own envelope and the control timeout. False
// stands for any other kind of answer; getting no answer throws instead.
Task<bool> SessionWorkerRuntimeClient::cancel(UUID requestID) {
    const RuntimeEvent reply = co_await send(command(RuntimeCommandKind::cancel, requestID));
    co_return reply.kind == RuntimeEventKind::cancelled;
}

Task<RuntimeEvent> SessionWorkerRuntimeClient::configureMemory(std::uint64_t bytes) {
    RuntimeCommand request = command(RuntimeCommandKind::configureMemory, UUID::random());
    request.configuredMemoryBytes = bytes;
    return send(std::move(request));
}

Task<RuntimeEvent> SessionWorkerRuntimeClient::configureExternalMemoryHeadroom(std::uint64_t bytes) {
    RuntimeCommand request = command(RuntimeCommandKind::configureExternalMemoryHeadroom, UUID::random());
    request.externalMemoryHeadroomBytes = bytes;
    return send(std::move(request));
}

Task<RuntimeEvent> SessionWorkerRuntimeClient::configureFallback(std::optional<std::string> modelID,
                                                                 std::optional<std::string> revision) {
    RuntimeCommand request = command(RuntimeCommandKind::configureFallback, UUID::random());
    request.modelID = std::move(modelID);
    request.revision = std::move(revision);
    return send(std::move(request));
}

Task<RuntimeEvent> SessionWorkerRuntimeClient::configureModelRetention(std::string modelID, std::string revision,
                                                                       bool keepInMemory) {
    RuntimeCommand request = command(RuntimeCommandKind::configureModelRetention, UUID::random());
    request.modelID = std::move(modelID);
    request.revision = std::move(revision);
    request.keepInMemory = keepInMemory;
    return send(std::move(request));
}

Task<RuntimeEvent> SessionWorkerRuntimeClient::reconnect() {
    const bool confirmed = co_await terminateWorkerAndWait();
    // Without confirmation the old process might still run beside a new one, so nothing is
    // launched. Otherwise `negotiate` picks up the generation as it stands after the termination,
    // and its `send` brings up the new worker.
    if (!confirmed) throw WorkerError(WorkerError::Case::unavailable);
    co_return co_await negotiate();
}

}  // namespace korvel
