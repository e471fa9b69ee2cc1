/*
 * Creates the client of one Session's worker process, launches that process and carries lines both
 * ways. `activeConnection` returns the published connection, or has `makeConnection` spawn a
 * worker and check its ready line, then publishes it and starts its reader. The reader's bytes go
 * through `ioQueue_` to `receive`, which cuts them into lines, checks their sender and passes them
 * to `dispatch`. `mutex_` guards the published and the launching connection, the lifecycle
 * generation and the termination targets. A connection is handed out only while the requested
 * generation is current and no earlier worker's exit is unconfirmed.
 */
#include "Runtime/SessionWorkerRuntimeClient.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "Foundation/ApplicationExecutors.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELPlatform/Cancellation.h"
#include "Runtime/RuntimeServiceLauncher.h"
#include "Runtime/WorkerOutputReader.h"

namespace korvel {

namespace {

WorkerError workerError(WorkerError::Case kind) { return WorkerError(kind); }

// False, without throwing, for a missing path. The regular-file test is needed because `access`
// with `X_OK` also succeeds on a searchable directory.
bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::shared_ptr<SessionWorkerRuntimeClient> SessionWorkerRuntimeClient::make(UUID sessionID,
                                                                             std::optional<std::filesystem::path> embeddedExecutable) {
    return make(sessionID, std::move(embeddedExecutable), Options{});
}

std::shared_ptr<SessionWorkerRuntimeClient> SessionWorkerRuntimeClient::make(UUID sessionID,
                                                                             std::optional<std::filesystem::path> embeddedExecutable,
                                                                             Options options) {
    return std::make_shared<SessionWorkerRuntimeClient>(Passkey{}, sessionID,
                                                        embeddedExecutable ? std::move(*embeddedExecutable)
                                                                           : defaultRuntimeExecutablePath(),
                                                        std::move(options));
}

// Launches nothing; the worker starts with the first command that needs one. A null executor
// selects the application's background executor, and `ioQueue_` runs on `work_`, which has to be
// initialised before it.
SessionWorkerRuntimeClient::SessionWorkerRuntimeClient(Passkey, UUID sessionID, std::filesystem::path embeddedExecutable,
                                                       Options options)
    : sessionID_(sessionID),
      embeddedExecutable_(std::move(embeddedExecutable)),
      lifecyclePolicy_(std::move(options.lifecyclePolicy)),
      deadlines_(options.deadlines ? *options.deadlines : applicationBackgroundExecutor()),
      work_(options.work ? *options.work : applicationBackgroundExecutor()),
      ioQueue_(work_) {}

SessionWorkerRuntimeClient::~SessionWorkerRuntimeClient() { terminateWorker(lifecyclePolicy_.briefExitWait); }

void SessionWorkerRuntimeClient::setMemoryLeaseHandler(RuntimeMemoryLeaseHandler handler) {
    std::lock_guard lock(mutex_);
    memoryLeaseHandler_ = std::move(handler);
}

// A null pointer gives false, and so does `SessionWorkerReportedError`: there the worker answered
// and stays in use. A `WorkerError` or a cancelled call leaves the worker's state in doubt.
bool SessionWorkerRuntimeClient::requiresConfirmedExit(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const WorkerError&) {
        return true;
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// ---- Launch and handshake -----------------------------------------------------------------------

std::shared_ptr<SessionWorkerRuntimeClient::Connection> SessionWorkerRuntimeClient::activeConnection(
    std::uint64_t expectedGeneration) {
    std::shared_ptr<Connection> published;
    {
        std::lock_guard lock(mutex_);
        // Confirmed exits are dropped first, or a worker known to be gone would still block its
        // successor.
        pruneConfirmedTerminationTargetsLocked();
        if (lifecycleGeneration_ != expectedGeneration || !terminationTargets_.empty()) {
            throw workerError(WorkerError::Case::unavailable);
        }
        published = connection_;
    }
    if (published) {
        // A dead process fails its connection and this command; the call does not launch a
        // replacement itself.
        if (!published->process->isRunning()) {
            fail(published, std::make_exception_ptr(workerError(WorkerError::Case::unavailable)));
            throw workerError(WorkerError::Case::unavailable);
        }
        return published;
    }

    std::shared_ptr<Connection> launched = makeConnection(expectedGeneration);
    {
        std::lock_guard lock(mutex_);
        pruneConfirmedTerminationTargetsLocked();
        // Checked again because the handshake waited without the mutex. Say a launch for
        // generation 4 proves itself while a termination moves the generation to 5: the test
        // fails, and the new worker is retired instead of published.
        if (lifecycleGeneration_ == expectedGeneration && launchingConnection_ == launched && terminationTargets_.empty() &&
            launched->process->isRunning() && !connection_) {
            connection_ = launched;
            launchingConnection_.reset();
            // Installed under the same lock that sets `connection_`, because `receive` drops the
            // output of a connection that is not published.
            installReadabilityHandlerLocked(launched);
            return launched;
        }
    }
    retireUnpublishedConnection(launched);
    throw workerError(WorkerError::Case::unavailable);
}

std::shared_ptr<SessionWorkerRuntimeClient::Connection> SessionWorkerRuntimeClient::makeConnection(
    std::uint64_t expectedGeneration) {
    if (!isExecutableFile(embeddedExecutable_)) throw workerError(WorkerError::Case::missingEmbeddedExecutable);
    ChildProcessOptions options;
    options.executable = embeddedExecutable_.string();
    options.arguments = {"--korvel-session-worker", sessionID_.uuidString(), "--korvel-session-worker-parent-pid",
                         std::to_string(::getpid())};
    options.pipeStandardInput = true;
    options.pipeStandardOutput = true;
    options.standardError = ChildErrorOutput::discard;

    auto connection = std::make_shared<Connection>();
    {
        std::lock_guard lock(mutex_);
        pruneConfirmedTerminationTargetsLocked();
        // `launchingConnection_` stays set after this lock is released, so a caller arriving
        // during the handshake is refused, not made to wait.
        if (lifecycleGeneration_ != expectedGeneration || !terminationTargets_.empty() || launchingConnection_ || connection_) {
            throw workerError(WorkerError::Case::unavailable);
        }
        // Launched under the lock, so two launches of one client never overlap. A refused launch
        // throws the system's error unchanged.
        connection->process = std::make_shared<ChildProcess>(ChildProcess::spawn(options));
        connection->processID = connection->process->processID();
        launchingConnection_ = connection;
    }

    const int output = connection->process->standardOutput();
    // Blocks the calling thread but not the mutex, so a termination can proceed meanwhile. A
    // negative setting becomes 0.
    if (!waitReadable(output, std::max(lifecyclePolicy_.startupTimeoutMilliseconds, 0))) {
        retireUnpublishedConnection(connection);
        throw workerError(WorkerError::Case::startupTimedOut);
    }
    // One read: the worker writes its ready line and nothing else before its first request.
    std::string firstOutput;
    bool proven = false;
    if (readSome(output, firstOutput) > 0) {
        try {
            const auto ready = decodeJSONText<SessionWorkerMessage>(firstOutput);
            // All four must match; the process ID is compared with that of the child just spawned.
            // Reading nothing, or text that does not decode, leaves `proven` false as well.
            proven = ready.kind == SessionWorkerMessageKind::ready && ready.protocolVersion == RuntimeContract::protocolVersion &&
                     ready.sessionID == sessionID_ && ready.processID == connection->processID;
        } catch (const Error&) {
        }
    }
    if (!proven) {
        retireUnpublishedConnection(connection);
        throw workerError(WorkerError::Case::invalidHandshake);
    }
    logger_.notice("Session worker launched; session=" + sessionID_.uuidString() +
                   " pid=" + std::to_string(connection->processID));
    return connection;
}

void SessionWorkerRuntimeClient::installReadabilityHandlerLocked(const std::shared_ptr<Connection>& connection) {
    std::weak_ptr<SessionWorkerRuntimeClient> weakSelf = weak_from_this();
    // The reader belongs to the connection, so a strong capture in its callbacks would make the
    // connection keep itself alive.
    std::weak_ptr<Connection> weakConnection = connection;
    Executor& queue = ioQueue_;
    connection->reader = std::make_unique<WorkerOutputReader>(
        connection->process,
        [weakSelf, weakConnection, &queue](std::string bytes) {
            queue.post([weakSelf, weakConnection, bytes = std::move(bytes)]() mutable {
                auto self = weakSelf.lock();
                auto from = weakConnection.lock();
                if (self && from) self->receive(std::move(bytes), from);
            });
        },
        [weakSelf, weakConnection, &queue] {
            // The end of output takes the same queue as the bytes before it and counts as loss of
            // the worker.
            queue.post([weakSelf, weakConnection] {
                auto self = weakSelf.lock();
                auto from = weakConnection.lock();
                if (self && from) self->fail(from, std::make_exception_ptr(workerError(WorkerError::Case::unavailable)));
            });
        });
}

void SessionWorkerRuntimeClient::receive(std::string data, const std::shared_ptr<Connection>& connection) {
    std::vector<std::string> lines;
    bool overLimit = false;
    {
        std::lock_guard lock(mutex_);
        if (connection_ != connection) return;
        // A read may stop in the middle of a line. Given one whole line and half of a second, the
        // loop takes out the first, and the half stays buffered until later bytes complete it.
        connection->bufferedOutput.append(data);
        for (;;) {
            const auto next = connection->bufferedOutput.next();
            if (next.status == LineReader::Status::line) {
                lines.emplace_back(next.line);
            } else {
                // Only noted here and acted on at the end, so that whole lines received before the
                // oversized rest still reach `dispatch`.
                overLimit = next.status == LineReader::Status::overLimit;
                break;
            }
        }
    }
    for (const std::string& line : lines) {
        std::optional<SessionWorkerMessage> message;
        try {
            message = decodeJSONText<SessionWorkerMessage>(line);
        } catch (const Error&) {
        }
        // One such line condemns the connection: the rest of the batch is discarded, though the
        // lines before it have already been dispatched.
        if (!message || message->protocolVersion != RuntimeContract::protocolVersion || message->sessionID != sessionID_ ||
            message->processID != connection->processID) {
            fail(connection, std::make_exception_ptr(workerError(WorkerError::Case::invalidMessage)));
            return;
        }
        dispatch(*message, connection);
    }
    // More than the bound waits without a line feed: no worker of ours writes such a line.
    if (overLimit) fail(connection, std::make_exception_ptr(workerError(WorkerError::Case::invalidMessage)));
}

// An absent line means the request could not be encoded, and nothing is written. For a command,
// either exception reaches `registerReply`, which hands the reply a transport failure and fails
// the connection.
void SessionWorkerRuntimeClient::write(const std::optional<std::string>& line, Connection& connection) {
    if (!line) throw EncodingError("The record could not be encoded as one line.");
    // A closed pipe answers EPIPE (SIGPIPE is ignored), never ends the application.
    if (const int error = connection.process->writeToStandardInput(*line); error != 0) {
        throw MessageError(std::strerror(error));
    }
}

void SessionWorkerRuntimeClient::write(const SessionWorkerRequest& request, Connection& connection) {
    write(sessionWorkerLine(request), connection);
}

}  // namespace korvel
