#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Application/RuntimeServing.h"
#include "Application/SessionWorkerLifecyclePolicy.h"
#include "Application/WorkerError.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerProtocol.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELPlatform/Process/LineReader.h"

namespace korvel {

class WorkerOutputReader;

// The application's side of one Session's worker process: the runtime executable started in
// worker mode, fed one JSON line per request on its standard input, answering on its standard
// output. Constructing it starts nothing; the first request that needs the worker launches it
// and proves its identity (the ready handshake), later requests reuse it until it fails or is
// terminated. It never restarts a worker on its own, and never starts a new one while an earlier
// worker's exit is unconfirmed: until then every request fails with WorkerError(unavailable).
// Workers are ended with SIGKILL, and only while they are our unreaped children, so a reused
// process id is never signalled.
//
// Thread-safe; create it with `make` and share it. Launching, reading and dispatching run on its
// I/O queue (a strand over threads that may block: the handshake waits up to the start-up
// limit). Destroying it ends its worker.
class SessionWorkerRuntimeClient final : public std::enable_shared_from_this<SessionWorkerRuntimeClient> {
public:
    struct Options {
        SessionWorkerLifecyclePolicy lifecyclePolicy;
        // Null: the application's background executor. `work` carries the I/O queue, the long exit
        // wait and lease answers; `deadlines` the reply deadlines (a test's virtual clock goes
        // here). Both must outlive the client.
        Executor* deadlines = nullptr;
        Executor* work = nullptr;
    };

    // No executable given: the runtime executable beside the running program.
    static std::shared_ptr<SessionWorkerRuntimeClient> make(UUID sessionID,
                                                            std::optional<std::filesystem::path> embeddedExecutable = std::nullopt);
    static std::shared_ptr<SessionWorkerRuntimeClient> make(UUID sessionID, std::optional<std::filesystem::path> embeddedExecutable,
                                                            Options options);
    ~SessionWorkerRuntimeClient();
    SessionWorkerRuntimeClient(const SessionWorkerRuntimeClient&) = delete;
    SessionWorkerRuntimeClient& operator=(const SessionWorkerRuntimeClient&) = delete;

    const UUID& sessionID() const { return sessionID_; }
    const std::filesystem::path& embeddedExecutable() const { return embeddedExecutable_; }

    void setMemoryLeaseHandler(RuntimeMemoryLeaseHandler handler);

    // The live worker's reading: the published one, else the launching one, else the first
    // ended worker whose exit is unconfirmed while it still runs. Nothing without one.
    std::optional<RuntimeWorkerMemorySample> workerMemorySample();

    // Ends every worker of this client, current and unconfirmed, with the brief exit wait,
    // blocking the calling thread for at most that wait per worker. True when no worker remains
    // launching, published or unconfirmed. Requests issued before it fail with `unavailable`.
    bool terminateWorker();
    // The same with the bounded exit wait, on a thread of the work executor.
    Task<bool> terminateWorkerAndWait();

    // Whether, after `error` from this client, the caller cannot tell what the worker is doing
    // and must release it with a confirmed exit: any WorkerError, and cancellation.
    static bool requiresConfirmedExit(const std::exception_ptr& error);

    // The longest worker output line accepted: the worker's own input bound.
    static constexpr std::size_t maximumOutputLineBytes = std::size_t(64) << 20;

private:
    struct Passkey {};

public:
    SessionWorkerRuntimeClient(Passkey, UUID sessionID, std::filesystem::path embeddedExecutable, Options options);

private:
    friend struct SessionWorkerRuntimeClientTestAccess;

    // One launched worker; compared by identity.
    struct Connection {
        std::shared_ptr<ChildProcess> process;
        std::int32_t processID = 0;
        LineReader bufferedOutput{maximumOutputLineBytes};
        std::unique_ptr<WorkerOutputReader> reader;  // from publication on
    };

    // A worker whose exit is not confirmed yet; compared by identity.
    struct TerminationTarget {
        std::int32_t processID = 0;
        std::shared_ptr<ChildProcess> process;
    };

    // ---- Launch and handshake (on the I/O queue) ----
    std::shared_ptr<Connection> activeConnection(std::uint64_t expectedGeneration);
    std::shared_ptr<Connection> makeConnection(std::uint64_t expectedGeneration);
    void installReadabilityHandlerLocked(const std::shared_ptr<Connection>& connection);
    void receive(std::string data, const std::shared_ptr<Connection>& connection);
    void dispatch(const SessionWorkerMessage& message, const std::shared_ptr<Connection>& connection);
    // One encoded line and LF; throws the encoding error or the system's write error.
    void write(const SessionWorkerRequest& request, Connection& connection);

    // ---- Termination ----
    bool terminateWorker(SessionWorkerExitWaitPolicy waitPolicy);
    void fail(const std::shared_ptr<Connection>& connection, std::exception_ptr error);
    void retireUnpublishedConnection(const std::shared_ptr<Connection>& connection);
    std::shared_ptr<TerminationTarget> retainTerminationTargetLocked(const Connection& connection);
    void pruneConfirmedTerminationTargetsLocked();
    void attemptTermination(const std::shared_ptr<TerminationTarget>& target, SessionWorkerExitWaitPolicy waitPolicy);
    bool killAndConfirm(const TerminationTarget& target, SessionWorkerExitWaitPolicy waitPolicy);

    const UUID sessionID_;
    const std::filesystem::path embeddedExecutable_;
    const SessionWorkerLifecyclePolicy lifecyclePolicy_;
    Executor& deadlines_;
    Executor& work_;
    Strand ioQueue_;
    const Logger logger_{"SessionWorker"};

    std::mutex mutex_;
    RuntimeMemoryLeaseHandler memoryLeaseHandler_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<Connection> launchingConnection_;
    std::uint64_t lifecycleGeneration_ = 0;
    std::map<std::int32_t, std::shared_ptr<TerminationTarget>> terminationTargets_;
    // Tests watch what the worker says until messages are routed.
    std::function<void(const SessionWorkerMessage&)> messageObserver_;
};

}  // namespace korvel
