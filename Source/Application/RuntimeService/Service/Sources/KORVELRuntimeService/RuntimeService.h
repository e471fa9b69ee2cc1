#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Catalogue/RuntimeModelRegistry.h"
#include "KORVELCore/Admission/LocalRequestAdmissionScheduler.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELCore/Memory/LocalMemoryPressureMonitor.h"
#include "KORVELCore/Memory/LocalMemorySafetyManager.h"
#include "KORVELCore/Memory/SharedModelLoadCoordinator.h"
#include "KORVELCore/ModelOutput/KORVELReasoningOutputContract.h"
#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELRuntimeEngine/MLXRuntimeEngine.h"
#include "KORVELRuntimeService/RuntimeExternalMemoryHeadroom.h"
#include "KORVELRuntimeService/RuntimeGrantReply.h"
#include "KORVELRuntimeService/RuntimeReasoningRequestRegistry.h"
#include "KORVELRuntimeService/RuntimeServiceError.h"

namespace korvel::runtime {

class RuntimeEventEmitter;

// What a runtime service is built from. The process's service takes the machine, the shipped
// catalogue and executors of its own (see RuntimeService()); tests pass their own so that no
// result depends on the machine that runs them.
struct RuntimeServiceOptions {
    // The machine's physical memory; 0 (unreadable) refuses every load.
    std::uint64_t machineMemoryBytes = 0;
    // The catalogue the registry is built from, checked as the shipped one is; absent: the shipped
    // "PublicCuratedModels" resource.
    std::optional<CuratedModelCatalogue> catalogue;
    // Runs the service's tasks, the strands of its serialised objects and the lease time-outs.
    // Absent: a pool of the service's own.
    Executor* executor = nullptr;
    // How the engine loads each model family. Absent: the model library's own loaders, blocking on
    // `blockingExecutor` or, without one, on a pool of the service's own.
    std::optional<MLXModelLoaders> loaders;
    Executor* blockingExecutor = nullptr;
    // Seconds of system uptime: the ledger's clock and the progress throttle's. Absent: the system's.
    std::function<double()> uptime;
    // The date of queue records and logged snapshots. Absent: the system clock.
    std::function<Date()> now;
    // Watches the host's memory pressure with a LocalMemoryPressureMonitor.
    bool watchesMemoryPressure = false;
    LocalMemoryPressureMonitor::Options pressureMonitor;
    // How long a lease request waits for the client's answer.
    Executor::Clock::duration leaseWait = RuntimeGrantReply::defaultWait;
};

// The object that answers the application's runtime calls: one per process, shared by every
// connection of the service, or owned by one Session worker. It holds the engine with its warm
// models, the memory ledger, the request scheduler, the load coordinator and the per-request
// holders; its fields are set at construction and never replaced, and everything that changes
// lives in those serialised objects. Any thread may call it; each call hands its work to a task.
//
// Built once, it cannot fail: a missing or invalid catalogue leaves it answering every command
// with no model approved. The owner keeps it alive while any of its tasks runs (a process keeps it
// for its lifetime; a test waits for every reply).
class RuntimeService final : public KORVELRuntimeXPCProtocol {
public:
    using ServiceError = RuntimeServiceError;
    using EnvelopeMap = RuntimeModelRegistry::EnvelopeMap;
    using AllowanceMap = std::map<std::string, std::uint64_t, std::less<>>;
    using ContractMap = std::map<std::string, KORVELReasoningOutputContract, std::less<>>;

    static constexpr std::uint64_t configuredDefaultBytes = LocalMemoryBudgetPolicy::defaultBytes;
    static constexpr std::uint64_t protectedSystemReserveBytes = LocalMemoryBudgetPolicy::protectedSystemReserveBytes;
    static constexpr std::uint64_t reservedHeadroomBytes = 2147483648ULL;
    // The transient allowance of a model whose profile names none, and of every load.
    static constexpr std::uint64_t defaultTransientAllowanceBytes = 2147483648ULL;

    // The process's service: the machine's physical memory, the shipped catalogue, pools of its
    // own, the model library's loaders, and the host's memory pressure watched.
    RuntimeService();
    explicit RuntimeService(RuntimeServiceOptions options);
    ~RuntimeService() override;
    RuntimeService(const RuntimeService&) = delete;
    RuntimeService& operator=(const RuntimeService&) = delete;

    // --- The runtime protocol

    void sendWithCommandData(std::string commandData, KORVELRuntimeDataReply reply) override;
    void streamWithCommandData(std::string commandData, std::shared_ptr<KORVELRuntimeEventSink> eventSink,
                               KORVELRuntimeErrorReply reply) override;
    void cancelWithRequestID(UUID requestID, KORVELRuntimeBooleanReply reply) override;

    // --- Command execution

    // The reply of one decoded, validated command: its handler's event, or the handler's failure
    // mapped to a `failed` or `cancelled` event (RuntimeErrorMapping.h). Never throws.
    Task<RuntimeEvent> execute(RuntimeCommand command);

    // Logs the scheduler's counts on "MemoryAdmission" as "Request scheduler <reason>: <JSON>";
    // nothing when they cannot be encoded.
    void logSchedulerSnapshot(std::string_view reason);

    // --- Memory pressure

    // The pressure source's handler: starts one detached `applyMemoryPressure` and returns.
    void handleMemoryPressure(LocalMemoryPressure level);
    // Sets the scheduler's pressure, unloads the idle models the engine gives up at that level and
    // releases each one's commitment in the ledger, in the engine's order. Errors are ignored.
    Task<void> applyMemoryPressure(LocalMemoryPressure level);

    // --- Shared state, for the worker and for tests

    MLXRuntimeEngine& engine() { return *engine_; }
    LocalMemorySafetyManager& memoryManager() { return *memoryManager_; }
    LocalRequestAdmissionScheduler& requestScheduler() { return *requestScheduler_; }
    RuntimeReasoningRequestRegistry& reasoningRequestRegistry() { return reasoningRequestRegistry_; }
    RuntimeExternalMemoryHeadroom& externalMemoryHeadroom() { return externalMemoryHeadroom_; }
    const EnvelopeMap& approvedEnvelopes() const { return approvedEnvelopes_; }
    const AllowanceMap& transientAllowancesByModelID() const { return transientAllowancesByModelID_; }
    const ContractMap& reasoningContractsByModelID() const { return reasoningContractsByModelID_; }
    Executor& executor() { return *executor_; }

private:
    struct OwnedExecutors;

    // The registry of the shipped catalogue, or of `catalogue` when given; nothing (after one fault
    // line on "RuntimeRegistry") when the catalogue is missing or cannot make a registry.
    static std::optional<RuntimeModelRegistry> loadRuntimeRegistry(const std::optional<CuratedModelCatalogue>& catalogue);

    // Runs `command` and answers `reply` once with the encoded event.
    Task<void> answer(RuntimeCommand command, KORVELRuntimeDataReply reply);
    Task<RuntimeEvent> dispatch(RuntimeCommand command);
    // One handler per kind; each answers its command's single event or throws.
    Task<RuntimeEvent> handleLoad(RuntimeCommand command);
    Task<RuntimeEvent> handlePreflight(RuntimeCommand command);
    Task<RuntimeEvent> handleQueueStatus(RuntimeCommand command);
    Task<RuntimeEvent> handleInvalidateSessionQueue(RuntimeCommand command);
    Task<RuntimeEvent> handleCancel(RuntimeCommand command);
    Task<RuntimeEvent> handleUnload(RuntimeCommand command);
    Task<RuntimeEvent> handleConfigureMemory(RuntimeCommand command);
    Task<RuntimeEvent> handleConfigureExternalMemoryHeadroom(RuntimeCommand command);
    Task<RuntimeEvent> handleConfigureFallback(RuntimeCommand command);
    Task<RuntimeEvent> handleConfigureModelRetention(RuntimeCommand command);

    // The approved, valid, structured contract of `modelID` at `contractVersion`; nothing when
    // there is none.
    const KORVELReasoningOutputContract* approvedContract(const std::string& modelID,
                                                          const std::optional<std::int64_t>& contractVersion) const;
    // The same for a preflight; throws RuntimeContractError(invalidCommand) when there is none.
    const KORVELReasoningOutputContract& approvedReasoningContract(const std::optional<std::string>& modelID,
                                                                   const std::optional<std::int64_t>& contractVersion) const;
    std::uint64_t transientAllowance(const std::string& modelID) const;

    // --- Coordinated load and cancellation

    // The one load of `modelID` at a time: joins a running one, else runs performCoordinatedLoad.
    Task<void> loadModel(std::string modelID, std::string revision);
    // Nothing when warm at that revision; the engine alone for a model or revision without an
    // approved envelope; otherwise reserve in the ledger, set the allocator, load and commit,
    // releasing the reservation on every failure after it was made.
    Task<void> performCoordinatedLoad(std::string modelID, std::string revision);
    Task<void> cancelRequest(UUID requestID, KORVELRuntimeBooleanReply reply);

    // --- Streamed generation

    // One accepted stream to its reply: the prepared request's generation, or (when `claimed` is
    // false because another stream of the request is in progress) the prepared-reservation
    // refusal alone; a failure offered as one more event; the reservation released (only by the
    // stream that claimed the request); then the reply.
    Task<void> runStream(RuntimeCommand command, std::shared_ptr<RuntimeEventEmitter> emitter, bool claimed,
                         KORVELRuntimeErrorReply reply);
    // Checks the request against what preflight prepared (refusing with one event), sets the
    // allocator, opens the growth lease, generates and sends the terminal event. Throws what
    // ends the stream otherwise: the engine's errors, a refused emit, a denied lease.
    Task<void> streamPreparedRequest(RuntimeCommand command, std::shared_ptr<RuntimeEventEmitter> emitter);

    std::unique_ptr<OwnedExecutors> owned_;
    Executor* executor_;
    std::function<double()> uptime_;
    std::function<Date()> now_;
    Executor::Clock::duration leaseWait_;

    RuntimeExternalMemoryHeadroom externalMemoryHeadroom_;
    RuntimeReasoningRequestRegistry reasoningRequestRegistry_;
    SharedModelLoadCoordinator modelLoadCoordinator_;
    Logger memoryLogger_;
    std::unique_ptr<MLXRuntimeEngine> engine_;
    EnvelopeMap approvedEnvelopes_;
    AllowanceMap transientAllowancesByModelID_;
    ContractMap reasoningContractsByModelID_;
    std::shared_ptr<LocalMemorySafetyManager> memoryManager_;
    std::unique_ptr<LocalRequestAdmissionScheduler> requestScheduler_;
    std::unique_ptr<LocalMemoryPressureMonitor> pressureSource_;

    // The requests with a stream accepted and not yet replied to.
    std::mutex streamsMutex_;
    std::unordered_set<UUID> streamsInProgress_;
};

}  // namespace korvel::runtime
