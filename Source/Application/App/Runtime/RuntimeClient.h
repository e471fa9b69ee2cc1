#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCClient.h"
#include "Runtime/RuntimeServiceLauncher.h"
#include "Runtime/RuntimeServing.h"
#include "Runtime/RuntimeWorkerProcessIdentity.h"
#include "Runtime/SessionWorkerLifecyclePolicy.h"

namespace korvel {

// The application's client of the one shared runtime service, which it starts itself on first
// use (through its launcher) and talks to over IPC. It records which process serves it, so that
// it never talks to a replacement while the old process may still run: once the connection is
// lost, every call except the terminations, `reconnect`, `workerMemorySample` and
// `setMemoryLeaseHandler` throws RuntimeClientError(serviceUnavailable) until a termination
// confirms the old process's exit. It never reconnects on its own.
//
// Thread-safe; create it with `make` and share it. Destroying it closes the connection and ends
// the service process it started.
class RuntimeClient final : public RuntimeServing, public std::enable_shared_from_this<RuntimeClient> {
public:
    struct Options {
        // Logged only: the transport reaches the service through the launcher.
        std::optional<std::string> serviceName;
        SessionWorkerLifecyclePolicy lifecyclePolicy;
        // Null: the runtime executable beside this program, by socket activation.
        std::shared_ptr<RuntimeServiceLauncher> launcher;
        // Null: the application's background executor. `deadlines` runs the handshake deadline
        // (a test's virtual clock goes here); `work` the long exit waits, lease handlers and the
        // connection's callbacks. Both must outlive the client.
        Executor* deadlines = nullptr;
        Executor* work = nullptr;
        // Empty: read from /proc.
        ProcessStartTimeReader startTimeReader;
    };

    static std::shared_ptr<RuntimeClient> make();
    static std::shared_ptr<RuntimeClient> make(Options options);
    ~RuntimeClient() override;
    RuntimeClient(const RuntimeClient&) = delete;
    RuntimeClient& operator=(const RuntimeClient&) = delete;

    using RuntimeServing::preflight;
    using RuntimeServing::streamGeneration;

    void setMemoryLeaseHandler(RuntimeMemoryLeaseHandler handler) override;
    // Waits 3 s for the reply, 15 s for the first handshake after a confirmed replacement (the
    // service starts cold); then RuntimeClientError(negotiationTimedOut), and a late reply is
    // dropped. Other commands have no deadline.
    Task<RuntimeEvent> negotiate() override;
    Task<RuntimeEvent> load(std::string modelID, std::string revision) override;
    Task<RuntimePreflightOutcome> preflight(std::string modelID, std::string revision, std::string prompt,
                                            std::vector<RuntimeMediaReference> media, std::int64_t requestedMaxTokens,
                                            UUID requestID, UUID sessionID, std::optional<RuntimeReasoningRequest> reasoning,
                                            std::optional<RuntimeBrightArcRequest> brightArc,
                                            std::optional<std::string> instructions) override;
    Task<RuntimePreflightOutcome> queueStatus(UUID requestID) override;
    // A negative count is refused like any other invalid reply.
    Task<std::int64_t> invalidateQueuedRequests(UUID sessionID) override;
    Task<RuntimeEvent> unload(std::string modelID, std::string revision) override;
    // The service's own cancel call; a transport failure is thrown.
    Task<bool> cancel(UUID requestID) override;
    Task<RuntimeEvent> configureMemory(std::uint64_t bytes) override;
    Task<RuntimeEvent> configureExternalMemoryHeadroom(std::uint64_t bytes) override;
    Task<RuntimeEvent> configureFallback(std::optional<std::string> modelID, std::optional<std::string> revision) override;
    Task<RuntimeEvent> configureModelRetention(std::string modelID, std::string revision, bool keepInMemory) override;
    std::optional<RuntimeWorkerMemorySample> workerMemorySample() override;
    Task<RuntimeEvent> reconnect() override;
    bool terminateWorker() override;
    Task<bool> terminateWorkerAndWait() override;
    AsyncStream<RuntimeEvent> streamGeneration(std::string modelID, std::string revision, std::string prompt,
                                               std::vector<RuntimeMediaReference> media, std::int64_t maxTokens,
                                               UUID requestID, UUID sessionID, std::optional<RuntimeReasoningRequest> reasoning,
                                               std::optional<RuntimeBrightArcRequest> brightArc,
                                               std::optional<std::string> instructions) override;

    const std::string& serviceName() const { return serviceName_; }

    // The given name, else by the program's identifier: the test host's service for the test
    // host, the runtime service for anything else or nothing.
    static std::string resolveServiceName(const std::optional<std::string>& given,
                                          const std::optional<std::string>& bundleIdentifier);
    static constexpr std::string_view runtimeServiceName = "app.korvel.Tessary.viverodoro";
    static constexpr std::string_view testHostIdentifier = "app.korvel.Tessary.TestHost";
    static constexpr std::string_view testHostServiceName = "app.korvel.Tessary.TestHost.viverodoro";

private:
    struct Passkey {};

public:
    RuntimeClient(Passkey, Options options);

private:
    // One launched service and the connection to it; compared by identity.
    struct ServiceConnection {
        std::shared_ptr<IPCConnection> ipc;
        std::shared_ptr<KORVELRuntimeXPCClient> proxy;
        std::shared_ptr<ChildProcess> process;
    };

    std::shared_ptr<ServiceConnection> activeConnection();
    std::shared_ptr<ServiceConnection> makeConnectionLocked();
    void discard(const std::shared_ptr<ServiceConnection>& connection);
    void rememberWorkerLocked(const ServiceConnection& connection);
    void rememberWorker(const std::shared_ptr<ServiceConnection>& connection);
    KORVELRuntimeDataReply replyInto(const std::shared_ptr<ServiceConnection>& connection, OneShot<RuntimeEvent> gate);
    Task<RuntimeEvent> send(RuntimeCommand command);
    bool terminateWorker(SessionWorkerExitWaitPolicy waitPolicy);
    AsyncStream<RuntimeEvent> stream(RuntimeCommand command);

    const std::string serviceName_;
    const SessionWorkerLifecyclePolicy lifecyclePolicy_;
    const std::shared_ptr<RuntimeServiceLauncher> launcher_;
    Executor& deadlines_;
    Executor& work_;
    const ProcessStartTimeReader startTimeReader_;

    std::mutex mutex_;
    RuntimeMemoryLeaseHandler memoryLeaseHandler_;
    std::shared_ptr<ServiceConnection> connection_;
    std::optional<RuntimeWorkerProcessIdentity> workerIdentity_;
    bool cleanupRequired_ = false;
    bool replacementNegotiationGracePending_ = false;
};

}  // namespace korvel
