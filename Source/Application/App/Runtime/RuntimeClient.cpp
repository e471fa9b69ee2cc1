/*
 * Starts a runtime worker process on first use, sends it commands over IPC, streams its events and
 * ends it on request. Commands and streams take their connection from `activeConnection`; a plain
 * command then waits on a `OneShot` that the reply closure completes. When a connection is lost,
 * `discard` sets `cleanupRequired_`, and no new worker is launched until `terminateWorker` has
 * confirmed that the old one exited. `mutex_` guards the connection, the recorded worker identity,
 * the memory lease handler and the two flags.
 */
#include "Runtime/RuntimeClient.h"

#include <chrono>
#include <unistd.h>

#include "Foundation/ApplicationExecutors.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCMethods.h"
#include "KORVELPlatform/Logger.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/RuntimeServingSupport.h"
#include "Runtime/RuntimeStreamSink.h"

namespace korvel {

namespace {

using namespace std::chrono_literals;

constexpr auto ordinaryNegotiationDeadline = 3s;
// Used for one negotiation only, the first after a worker's exit was confirmed.
constexpr auto replacementNegotiationDeadline = 15s;

RuntimeClientError clientError(RuntimeClientError::Case kind) { return RuntimeClientError(kind); }

// The JSON library's exception is rethrown as `EncodingError`. The callers encode before they
// send, so a command that cannot be written never reaches the worker.
std::string encodeCommand(const RuntimeCommand& command) {
    try {
        return toJSON(command).dump();
    } catch (const JSON::exception& error) {
        throw EncodingError(error.what());
    }
}

// Cancels a deadline however the wait ends.
struct DeadlineGuard {
    TimerHandle timer;
    ~DeadlineGuard() { timer.cancel(); }
};

}  // namespace

// A given name wins, even an empty one; then the test host gets its own service, and everything
// else the ordinary one.
std::string RuntimeClient::resolveServiceName(const std::optional<std::string>& given,
                                              const std::optional<std::string>& bundleIdentifier) {
    if (given) return *given;
    if (bundleIdentifier && *bundleIdentifier == testHostIdentifier) return std::string(testHostServiceName);
    return std::string(runtimeServiceName);
}

std::shared_ptr<RuntimeClient> RuntimeClient::make() { return make(Options{}); }

// The client must be owned by a `shared_ptr`: the close handler and the reply closures use
// `weak_from_this`, which would be empty for an object created in another way.
std::shared_ptr<RuntimeClient> RuntimeClient::make(Options options) {
    return std::make_shared<RuntimeClient>(Passkey{}, std::move(options));
}

// An unset launcher, executor or start-time reader gets its default here, so the rest of the class
// need not test for null. The logger's subsystem serves as the bundle identifier when the service
// name is chosen.
RuntimeClient::RuntimeClient(Passkey, Options options)
    : serviceName_(resolveServiceName(options.serviceName, Logger::processSubsystem())),
      lifecyclePolicy_(std::move(options.lifecyclePolicy)),
      launcher_(options.launcher ? std::move(options.launcher) : std::make_shared<RuntimeExecutableLauncher>()),
      deadlines_(options.deadlines ? *options.deadlines : applicationBackgroundExecutor()),
      work_(options.work ? *options.work : applicationBackgroundExecutor()),
      startTimeReader_(options.startTimeReader ? std::move(options.startTimeReader)
                                               : ProcessStartTimeReader(&RuntimeWorkerProcessIdentity::readStartTime)) {
    Logger("Runtime").debug("Runtime client created; service=" + serviceName_);
}

// The weak pointers to this client have expired by now, so the close handler does nothing and the
// worker has to be killed from here. The recorded child is killed as well, because after `discard`
// it may be the only handle left on a worker that still runs. The destructor does not wait for the
// exit.
RuntimeClient::~RuntimeClient() {
    std::shared_ptr<ServiceConnection> connection;
    std::optional<RuntimeWorkerProcessIdentity> identity;
    {
        std::lock_guard lock(mutex_);
        connection = std::exchange(connection_, nullptr);
        identity = std::exchange(workerIdentity_, std::nullopt);
    }
    if (connection) {
        connection->ipc->close();
        if (connection->process) connection->process->kill();
    }
    if (identity && identity->child) identity->child->kill();
}

// Reaches only streams started afterwards, since `stream` copies the handler when it opens.
void RuntimeClient::setMemoryLeaseHandler(RuntimeMemoryLeaseHandler handler) {
    std::lock_guard lock(mutex_);
    memoryLeaseHandler_ = std::move(handler);
}

// ---- Connection ---------------------------------------------------------------------------------

std::shared_ptr<RuntimeClient::ServiceConnection> RuntimeClient::makeConnectionLocked() {
    LaunchedRuntimeService launched = launcher_->launch(work_);
    auto connection = std::make_shared<ServiceConnection>();
    connection->ipc = std::move(launched.connection);
    connection->proxy = std::make_shared<KORVELRuntimeXPCClient>(connection->ipc);
    connection->process = std::move(launched.process);
    return connection;
}

// Returns the current connection or launches a worker for a new one. Callers must not hold
// `mutex_`.
std::shared_ptr<RuntimeClient::ServiceConnection> RuntimeClient::activeConnection() {
    std::shared_ptr<ServiceConnection> created;
    {
        std::lock_guard lock(mutex_);
        if (connection_) return connection_;
        // The previous worker may still be running. Refusing here keeps a second one from starting
        // beside it until `terminateWorker` clears the flag.
        if (cleanupRequired_) throw clientError(RuntimeClientError::Case::serviceUnavailable);
        // Launching under the lock keeps two callers from starting two workers. If the launch
        // throws, `connection_` stays empty and the next call tries again.
        created = makeConnectionLocked();
        connection_ = created;
    }
    // Outside the lock: a connection already lost runs the handler at once, and it takes the lock.
    created->ipc->setCloseHandler([weakSelf = weak_from_this(), weakConnection = std::weak_ptr(created)](const IPCError&) {
        // Both pointers are weak: a strong one to the connection would make a cycle, as the
        // connection owns the channel that holds this handler. Passing the connection on lets
        // `discard` ignore a late close of one already replaced.
        auto self = weakSelf.lock();
        auto connection = weakConnection.lock();
        if (self && connection) self->discard(connection);
    });
    return created;
}

// The caller holds `mutex_`. The identity pairs the process ID with its start time because the
// system reuses IDs; the pair tells the worker from a later process with the same number.
void RuntimeClient::rememberWorkerLocked(const ServiceConnection& connection) {
    if (!connection.process) return;
    // Our unreaped child keeps its id and start time: recorded once is recorded for good.
    if (workerIdentity_ && workerIdentity_->child == connection.process) return;
    const std::int32_t processID = connection.process->processID();
    // ID 1 is the system's first process, and signalling 0 would reach the caller's own process
    // group, so neither may be recorded.
    if (processID < 2) return;
    const auto startedAt = startTimeReader_(processID);
    // Without a readable start time nothing is recorded, and the next reply, `discard` or
    // `terminateWorker` tries again.
    if (!startedAt || *startedAt == 0) return;
    workerIdentity_ = RuntimeWorkerProcessIdentity{processID, *startedAt, connection.process};
}

void RuntimeClient::rememberWorker(const std::shared_ptr<ServiceConnection>& connection) {
    std::lock_guard lock(mutex_);
    // A reply can arrive on a connection that has since been replaced; only the current one may
    // set the identity.
    if (connection_ == connection) rememberWorkerLocked(*connection);
}

void RuntimeClient::discard(const std::shared_ptr<ServiceConnection>& connection) {
    {
        std::lock_guard lock(mutex_);
        // Makes a repeated call, or one for a replaced connection, do nothing.
        if (connection_ != connection) return;
        // This must come before the reset: afterwards `terminateWorker` could no longer reach the
        // process through the connection.
        rememberWorkerLocked(*connection);
        connection_.reset();
        cleanupRequired_ = true;
    }
    // Closed after the lock is released, so a close handler run from here could take `mutex_`
    // without a deadlock.
    connection->ipc->close();
}

// ---- Commands -----------------------------------------------------------------------------------

KORVELRuntimeDataReply RuntimeClient::replyInto(const std::shared_ptr<ServiceConnection>& connection,
                                                OneShot<RuntimeEvent> gate) {
    auto body = [weakSelf = weak_from_this(), weakConnection = std::weak_ptr(connection), gate](
                    std::optional<std::string> data, std::exception_ptr error) {
        auto self = weakSelf.lock();
        auto sentOn = weakConnection.lock();
        // A reply is a chance to record the worker while it is known to be answering. The gate
        // below is completed even when the client or the connection is gone.
        if (self && sentOn) self->rememberWorker(sentOn);
        if (error) {
            gate.fail(error);
        } else if (data) {
            try {
                gate.succeed(decodeJSONText<RuntimeEvent>(*data));
            } catch (...) {
                // Text that does not decode fails the waiting caller instead of throwing into the
                // IPC callback.
                gate.fail(std::current_exception());
            }
        } else {
            gate.fail(clientError(RuntimeClientError::Case::serviceUnavailable));
        }
    };
    // The second argument holds neither data nor error; given to the closure, such a pair takes
    // the last branch and fails the gate with `serviceUnavailable`.
    return KORVELRuntimeDataReply(std::move(body), {std::nullopt, nullptr});
}

// The connection is obtained first, so when none may be opened the caller sees
// `serviceUnavailable` even for an invalid command. No deadline is set here: the wait lasts until
// the reply closure completes the gate.
Task<RuntimeEvent> RuntimeClient::send(RuntimeCommand command) {
    auto connection = activeConnection();
    command.validate();
    const std::string data = encodeCommand(command);
    OneShot<RuntimeEvent> gate;
    connection->proxy->sendWithCommandData(data, replyInto(connection, gate));
    co_return co_await gate;
}

Task<RuntimeEvent> RuntimeClient::negotiate() {
    auto connection = activeConnection();
    const std::string data = encodeCommand(makeRuntimeCommand(RuntimeCommandKind::negotiate, UUID::random()));
    bool replacement;
    {
        std::lock_guard lock(mutex_);
        // Reading the flag also clears it, so the longer deadline is spent on this attempt whether
        // or not it succeeds.
        replacement = std::exchange(replacementNegotiationGracePending_, false);
    }
    OneShot<RuntimeEvent> gate;
    DeadlineGuard deadline;
    // The deadline is armed before the send and fails the same gate that the reply completes. A
    // timeout ends only this wait; the connection and the worker stay as they are.
    deadline.timer = deadlines_.postAfter(replacement ? replacementNegotiationDeadline : ordinaryNegotiationDeadline,
                                          [gate] { gate.fail(clientError(RuntimeClientError::Case::negotiationTimedOut)); });
    connection->proxy->sendWithCommandData(data, replyInto(connection, gate));
    co_return co_await gate;
}

// Not a coroutine itself: the command is moved into `send`, whose task is handed back. The unload
// and configure calls below work the same way.
Task<RuntimeEvent> RuntimeClient::load(std::string modelID, std::string revision) {
    RuntimeCommand command = makeRuntimeCommand(RuntimeCommandKind::load, UUID::random());
    command.modelID = std::move(modelID);
    command.revision = std::move(revision);
    return send(std::move(command));
}

Task<RuntimePreflightOutcome> RuntimeClient::preflight(std::string modelID, std::string revision, std::string prompt,
                                                       std::vector<RuntimeMediaReference> media,
                                                       std::int64_t requestedMaxTokens, UUID requestID, UUID sessionID,
                                                       std::optional<RuntimeReasoningRequest> reasoning,
                                                       std::optional<RuntimeBrightArcRequest> brightArc,
                                                       std::optional<std::string> instructions) {
    RuntimeCommand command = makeRequestCommand(RuntimeCommandKind::preflight, requestID, sessionID, std::move(modelID),
                                                std::move(revision), std::move(prompt), requestedMaxTokens, std::move(media),
                                                std::move(reasoning), std::move(brightArc), std::move(instructions));
    // The caller's `requestID` goes into the command and again into `decode`, so the reply is read
    // against the request it belongs to.
    const RuntimeEvent reply = co_await send(std::move(command));
    co_return RuntimePreflightOutcome::decode(reply, requestID);
}

// Sends the given ID, not a fresh one, and gives the same outcome type as `preflight`.
Task<RuntimePreflightOutcome> RuntimeClient::queueStatus(UUID requestID) {
    const RuntimeEvent reply = co_await send(makeRuntimeCommand(RuntimeCommandKind::queueStatus, requestID));
    co_return RuntimePreflightOutcome::decode(reply, requestID);
}

Task<std::int64_t> RuntimeClient::invalidateQueuedRequests(UUID sessionID) {
    RuntimeCommand command = makeRuntimeCommand(RuntimeCommandKind::invalidateSessionQueue, UUID::random());
    command.sessionID = sessionID;
    const std::int64_t count = queueInvalidationCount(co_await send(std::move(command)));
    // Zero is a valid count; a negative one is treated as a malformed reply.
    if (count < 0) throw clientError(RuntimeClientError::Case::invalidEvent);
    co_return count;
}

Task<RuntimeEvent> RuntimeClient::unload(std::string modelID, std::string revision) {
    RuntimeCommand command = makeRuntimeCommand(RuntimeCommandKind::unload, UUID::random());
    command.modelID = std::move(modelID);
    command.revision = std::move(revision);
    return send(std::move(command));
}

// Goes round `send`: the request is the bare UUID text and the answer a boolean. An IPC error is
// thrown to the caller, while an answer that does not decode counts as false.
Task<bool> RuntimeClient::cancel(UUID requestID) {
    auto connection = activeConnection();
    OneShot<bool> answer;
    connection->ipc->call(KORVELRuntimeXPCMethod::cancel, requestID.uuidString(), [answer](IPCOutcome outcome) {
        if (!outcome) {
            answer.fail(outcome.error());
        } else {
            answer.succeed(decodeRuntimeBoolean(*outcome).value_or(false));
        }
    });
    co_return co_await answer;
}

Task<RuntimeEvent> RuntimeClient::configureMemory(std::uint64_t bytes) {
    RuntimeCommand command = makeRuntimeCommand(RuntimeCommandKind::configureMemory, UUID::random());
    command.configuredMemoryBytes = bytes;
    return send(std::move(command));
}

Task<RuntimeEvent> RuntimeClient::configureExternalMemoryHeadroom(std::uint64_t bytes) {
    RuntimeCommand command = makeRuntimeCommand(RuntimeCommandKind::configureExternalMemoryHeadroom, UUID::random());
    command.externalMemoryHeadroomBytes = bytes;
    return send(std::move(command));
}

// Both values may be unset and are passed on as they are.
Task<RuntimeEvent> RuntimeClient::configureFallback(std::optional<std::string> modelID, std::optional<std::string> revision) {
    RuntimeCommand command = makeRuntimeCommand(RuntimeCommandKind::configureFallback, UUID::random());
    command.modelID = std::move(modelID);
    command.revision = std::move(revision);
    return send(std::move(command));
}

Task<RuntimeEvent> RuntimeClient::configureModelRetention(std::string modelID, std::string revision, bool keepInMemory) {
    RuntimeCommand command = makeRuntimeCommand(RuntimeCommandKind::configureModelRetention, UUID::random());
    command.modelID = std::move(modelID);
    command.revision = std::move(revision);
    command.keepInMemory = keepInMemory;
    return send(std::move(command));
}

// ---- Process ------------------------------------------------------------------------------------

std::optional<RuntimeWorkerMemorySample> RuntimeClient::workerMemorySample() {
    std::int32_t processID = 0;
    {
        std::lock_guard lock(mutex_);
        // The recorded identity comes first because it outlives a lost connection, so a worker
        // awaiting cleanup can still be sampled. With neither source the ID stays 0.
        if (workerIdentity_) {
            processID = workerIdentity_->processID;
        } else if (connection_ && connection_->process) {
            processID = connection_->process->processID();
        }
    }
    return RuntimeWorkerMemorySample::current(processID);
}

// Returns true only when no cleanup is owed or when the exit was confirmed and recorded here. It
// blocks the calling thread while polling. After false the cleanup may still be owed, and the call
// can be repeated.
bool RuntimeClient::terminateWorker(SessionWorkerExitWaitPolicy waitPolicy) {
    std::shared_ptr<ServiceConnection> connection;
    std::optional<RuntimeWorkerProcessIdentity> identity;
    bool owed;
    {
        std::lock_guard lock(mutex_);
        connection = std::exchange(connection_, nullptr);
        if (connection) {
            // Recorded while the process is still at hand. Having had a connection is enough to
            // owe a cleanup, even if no identity could be read.
            rememberWorkerLocked(*connection);
            owed = true;
        } else {
            owed = cleanupRequired_ || workerIdentity_.has_value();
        }
        // Set before the wait, so `activeConnection` refuses to launch a new worker while the old
        // one is ending.
        cleanupRequired_ = owed;
        identity = workerIdentity_;
    }
    if (connection) connection->ipc->close();
    if (!owed) return true;
    // Without a recorded process the exit cannot be confirmed, so the cleanup stays owed.
    if (!identity) return false;

    // Only the recorded process is ever signalled: not one whose start time moved on, and for our
    // own child not after it was reaped.
    if (!identity->hasExited(startTimeReader_) && identity->processID > 1) {
        const auto startedAt = startTimeReader_(identity->processID);
        if (startedAt && *startedAt == identity->startedAt) {
            if (identity->child) {
                identity->child->withUnreapedProcessID([&](pid_t processID) { return lifecyclePolicy_.requestTermination(processID); });
            } else {
                lifecyclePolicy_.requestTermination(identity->processID);
            }
        }
    }
    // The exit is tested before each sleep, so a worker already gone costs no delay. With 20 polls
    // of 50,000 microseconds, for example, there are up to 21 tests and about one second of sleep.
    for (int polls = 0;; ++polls) {
        if (identity->hasExited(startTimeReader_)) break;
        if (polls >= waitPolicy.maximumPolls) return false;
        ::usleep(waitPolicy.pollIntervalMicroseconds);
    }

    std::lock_guard lock(mutex_);
    // The lock was free during the wait. If another call finished the cleanup meanwhile, a new
    // connection or a different identity may be in place, and clearing the state would lose track
    // of that worker.
    if (connection_) return false;
    if (workerIdentity_ != identity) return false;
    workerIdentity_.reset();
    cleanupRequired_ = false;
    // Gives the replacement worker the longer deadline in its first `negotiate`.
    replacementNegotiationGracePending_ = true;
    return true;
}

bool RuntimeClient::terminateWorker() { return terminateWorker(lifecyclePolicy_.briefExitWait); }

Task<bool> RuntimeClient::terminateWorkerAndWait() {
    // The polling blocks, so it runs on `work_` and not on the awaiting caller. The lambda holds a
    // bare `this`: the client must stay alive until the task ends.
    return runOn(work_, [this] { return terminateWorker(lifecyclePolicy_.boundedExitWait); });
}

// Negotiation starts only after a confirmed exit, and it launches the new worker through
// `activeConnection`. If no cleanup was owed, the ordinary deadline applies.
Task<RuntimeEvent> RuntimeClient::reconnect() {
    const bool confirmed = co_await terminateWorkerAndWait();
    if (!confirmed) throw clientError(RuntimeClientError::Case::serviceUnavailable);
    co_return co_await negotiate();
}

// ---- Streams ------------------------------------------------------------------------------------

AsyncStream<RuntimeEvent> RuntimeClient::streamGeneration(std::string modelID, std::string revision, std::string prompt,
                                                          std::vector<RuntimeMediaReference> media, std::int64_t maxTokens,
                                                          UUID requestID, UUID sessionID,
                                                          std::optional<RuntimeReasoningRequest> reasoning,
                                                          std::optional<RuntimeBrightArcRequest> brightArc,
                                                          std::optional<std::string> instructions) {
    return stream(makeRequestCommand(RuntimeCommandKind::generate, requestID, sessionID, std::move(modelID),
                                     std::move(revision), std::move(prompt), maxTokens, std::move(media),
                                     std::move(reasoning), std::move(brightArc), std::move(instructions)));
}

// Not a coroutine: a failure to connect, validate or encode throws straight to the caller before a
// stream exists. Later errors reach the consumer through the sink.
AsyncStream<RuntimeEvent> RuntimeClient::stream(RuntimeCommand command) {
    auto connection = activeConnection();
    command.validate();
    const std::string data = encodeCommand(command);

    auto [events, continuation] = AsyncStream<RuntimeEvent>::make();
    RuntimeMemoryLeaseHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = memoryLeaseHandler_;
    }
    auto sink = std::make_shared<RuntimeStreamSink>(command.requestID, continuation, std::move(handler), work_);
    // Only a consumer that stopped listening asks for a cancel, and only on the connection the
    // stream started on (a replaced one is closed and sends nothing).
    continuation.setOnTermination([box = std::weak_ptr(connection), requestID = command.requestID](StreamTermination how) {
        if (how != StreamTermination::cancelled) return;
        // Nobody waits for the answer to this cancel, so its reply closure is empty.
        if (auto startedOn = box.lock()) startedOn->proxy->cancelWithRequestID(requestID, KORVELRuntimeBooleanReply([](bool) {}, {false}));
    });
    // The sink is handed over twice, once for the events and once in the closing reply, which
    // passes its exception pointer to `finish`.
    connection->proxy->streamWithCommandData(
        data, sink,
        KORVELRuntimeErrorReply([sink](std::exception_ptr error) { sink->finish(error); },
                                {std::make_exception_ptr(clientError(RuntimeClientError::Case::serviceUnavailable))}));
    // `events` is a structured binding, which a return statement does not move by itself, so the
    // move is spelled out.
    return std::move(events);
}

}  // namespace korvel
