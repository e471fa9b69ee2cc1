#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/RuntimeEventSequenceValidator.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerProtocol.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELPlatform/Process/LineReader.h"
#include "Runtime/RuntimeServing.h"
#include "Runtime/SessionWorkerLifecyclePolicy.h"
#include "Runtime/WorkerError.h"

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
// Every single-reply operation is one request line with a fresh envelope identifier, answered by
// the worker under that envelope, within a deadline: `controlReplyTimeout` for every command but
// load and preflight, which get `preparationReplyTimeout`; the launch counts against it. A reply
// that times out, or whose caller gives up after the line was written, leaves the worker's state
// unknown: the worker is failed and killed. A worker's `failed` line fails only its request.
//
// Thread-safe; create it with `make` and share it. Launching, registering, writing, reading and
// dispatching run on its I/O queue (a strand over threads that may block: the handshake waits up
// to the start-up limit, a write waits for the pipe). Destroying it ends its worker.
class SessionWorkerRuntimeClient final : public RuntimeServing,
                                         public std::enable_shared_from_this<SessionWorkerRuntimeClient> {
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

    using RuntimeServing::preflight;
    using RuntimeServing::streamGeneration;

    // Affects the leases that arrive afterwards; without a handler every lease is refused.
    void setMemoryLeaseHandler(RuntimeMemoryLeaseHandler handler) override;
    Task<RuntimeEvent> negotiate() override;
    Task<RuntimeEvent> load(std::string modelID, std::string revision) override;
    // Another Session's identifier throws WorkerError(invalidMessage) and sends nothing.
    Task<RuntimePreflightOutcome> preflight(std::string modelID, std::string revision, std::string prompt,
                                            std::vector<RuntimeMediaReference> media, std::int64_t requestedMaxTokens,
                                            UUID requestID, UUID sessionID, std::optional<RuntimeReasoningRequest> reasoning,
                                            std::optional<RuntimeBrightArcRequest> brightArc,
                                            std::optional<std::string> instructions) override;
    Task<RuntimePreflightOutcome> queueStatus(UUID requestID) override;
    // Another Session's identifier throws WorkerError(invalidMessage); a negative count is returned.
    Task<std::int64_t> invalidateQueuedRequests(UUID sessionID) override;
    Task<RuntimeEvent> unload(std::string modelID, std::string revision) override;
    // A `cancel` command; true exactly when the reply is `cancelled`.
    Task<bool> cancel(UUID requestID) override;
    Task<RuntimeEvent> configureMemory(std::uint64_t bytes) override;
    Task<RuntimeEvent> configureExternalMemoryHeadroom(std::uint64_t bytes) override;
    Task<RuntimeEvent> configureFallback(std::optional<std::string> modelID, std::optional<std::string> revision) override;
    Task<RuntimeEvent> configureModelRetention(std::string modelID, std::string revision, bool keepInMemory) override;

    // The live worker's reading: the published one, else the launching one, else the first
    // ended worker whose exit is unconfirmed while it still runs. Nothing without one.
    std::optional<RuntimeWorkerMemorySample> workerMemorySample() override;

    // Ends the worker with a confirmed exit, then negotiates with a fresh one. Throws
    // WorkerError(unavailable), sending nothing, when the exit cannot be confirmed.
    Task<RuntimeEvent> reconnect() override;

    // Ends every worker of this client, current and unconfirmed, with the brief exit wait,
    // blocking the calling thread for at most that wait per worker. True when no worker remains
    // launching, published or unconfirmed. Pending replies and streams end with `unavailable`;
    // requests issued before it fail with `unavailable` and start nothing.
    bool terminateWorker() override;
    // The same with the bounded exit wait, on a thread of the work executor.
    Task<bool> terminateWorkerAndWait() override;

    // A `generate` request line whose events the worker streams under its envelope, checked
    // against the request's sequence. Throws WorkerError(invalidMessage) for another Session and
    // the validation error of the command, before anything is sent. Ends after the worker's
    // `finished` following a terminal event, or with an error; a consumer that stops early sends
    // the worker a `cancel` for the request (to the same worker only).
    AsyncStream<RuntimeEvent> streamGeneration(std::string modelID, std::string revision, std::string prompt,
                                               std::vector<RuntimeMediaReference> media, std::int64_t maxTokens,
                                               UUID requestID, UUID sessionID, std::optional<RuntimeReasoningRequest> reasoning,
                                               std::optional<RuntimeBrightArcRequest> brightArc,
                                               std::optional<std::string> instructions) override;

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

    struct Connection;

    // One awaited reply. The first of the worker's answer, the deadline, the caller's
    // cancellation, a registration or write failure and its worker's failure decides it.
    class PendingReply {
    public:
        bool finish(RuntimeEvent event);
        bool finish(std::exception_ptr error);
        bool hasResult() const { return result_.isDecided(); }
        const OneShot<RuntimeEvent>& result() const { return result_; }
        void installDeadline(TimerHandle deadline);
        // Records the worker it is registered with, unless it is decided already.
        bool registerWith(const std::shared_ptr<Connection>& owner);
        std::shared_ptr<Connection> owner() const;

    private:
        bool settled(bool decided);
        mutable std::mutex mutex_;
        OneShot<RuntimeEvent> result_;
        TimerHandle deadline_;
        std::weak_ptr<Connection> owner_;
    };

    // One running generation; its validator moves only under the client's lock.
    struct PendingStream {
        AsyncStream<RuntimeEvent>::Continuation continuation;
        UUID runtimeRequestID;
        RuntimeEventSequenceValidator validator;
    };

    // One launched worker; compared by identity. The maps are keyed by envelope.
    struct Connection {
        std::shared_ptr<ChildProcess> process;
        std::int32_t processID = 0;
        LineReader bufferedOutput{maximumOutputLineBytes};
        std::unique_ptr<WorkerOutputReader> reader;  // from publication on
        std::map<UUID, std::shared_ptr<PendingReply>> replies;
        std::map<UUID, std::shared_ptr<PendingStream>> streams;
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
    // One encoded line and LF; throws the encoding error or the system's write error.
    void write(const std::optional<std::string>& line, Connection& connection);
    void write(const SessionWorkerRequest& request, Connection& connection);

    // ---- Requests and replies ----
    std::uint64_t currentGeneration();
    RuntimeCommand command(RuntimeCommandKind kind, UUID requestID) const;
    void requireOwnSession(const UUID& sessionID) const;
    Task<RuntimeEvent> send(RuntimeCommand command, std::optional<std::uint64_t> expectedGeneration = std::nullopt);
    void registerReply(UUID envelopeID, RuntimeCommand command, std::uint64_t generation,
                       const std::shared_ptr<PendingReply>& pending);
    void abandonReply(const std::shared_ptr<PendingReply>& pending);
    void dispatch(const SessionWorkerMessage& message, const std::shared_ptr<Connection>& connection);

    // ---- Streams and leases ----
    void registerStream(UUID envelopeID, RuntimeCommand command, std::uint64_t generation,
                        AsyncStream<RuntimeEvent>::Continuation continuation);
    std::optional<std::uint64_t> removeStream(const UUID& envelopeID);
    static Task<void> cancelAbandonedStream(std::shared_ptr<SessionWorkerRuntimeClient> self, UUID requestID,
                                            std::uint64_t generation);
    void dispatchStreamEvent(const SessionWorkerMessage& message, const std::shared_ptr<Connection>& connection);
    void dispatchStreamFinished(const SessionWorkerMessage& message, const std::shared_ptr<Connection>& connection);
    void dispatchMemoryLease(const SessionWorkerMessage& message, const std::shared_ptr<Connection>& connection);
    bool leaseBelongsToLiveStreamLocked(const SessionWorkerMessage& message, const std::shared_ptr<Connection>& connection);
    void answerLease(const SessionWorkerMessage& message, const std::shared_ptr<Connection>& connection, bool accepted);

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
};

}  // namespace korvel
