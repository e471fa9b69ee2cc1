#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "KORVELCore/Runtime/RuntimeReasoningRequest.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/Task.h"
#include "Runtime/RuntimePreflightOutcome.h"
#include "Runtime/RuntimeWorkerMemorySample.h"

namespace korvel {

// Decides a runtime's request for more memory during a generation: true grants it. Called from
// any thread while the runtime waits (it counts an answer after 10 seconds as a refusal). An
// empty function means no handler: every request is refused.
using RuntimeMemoryLeaseHandler = std::function<Task<bool>(RuntimeMemoryLeaseRequest)>;

// The application's one interface to a runtime: the shared runtime service (`RuntimeClient`) or
// one Session's worker process (`SessionWorkerRuntimeClient`). Callers do not know which.
//
// Every operation may be called from any thread or task, several at once; each implementation
// guards its own state. The tasks returned run on the awaiting task's executor; the client must
// outlive them and the streams it returns. The runtime process is started on first use and ended
// by `terminateWorker`, `terminateWorkerAndWait` and `reconnect`; after a termination whose exit
// could not be confirmed the client refuses work until a later termination confirms it.
//
// Errors: RuntimeClientError, RuntimePreflightFailure (preflight and queue status),
// CancellationError, RuntimeContractError (a command that fails validation, a stream that breaks
// the event contract), transport errors, and the worker client's WorkerError. A `failed` reply to
// any other command is returned as the event, not thrown.
class RuntimeServing {
public:
    virtual ~RuntimeServing() = default;

    // 1. Replaces the memory-lease handler; affects requests that arrive afterwards.
    virtual void setMemoryLeaseHandler(RuntimeMemoryLeaseHandler handler) = 0;

    // 2. A `negotiate` command with a fresh request identifier; the reply unchecked.
    virtual Task<RuntimeEvent> negotiate() = 0;

    // 3. `load`; the reply unchecked.
    virtual Task<RuntimeEvent> load(std::string modelID, std::string revision) = 0;

    // 4. and 5. `preflight` for the given request, decoded by RuntimePreflightOutcome::decode. An
    // empty media list is sent as absent.
    virtual Task<RuntimePreflightOutcome> preflight(std::string modelID, std::string revision, std::string prompt,
                                                    std::int64_t requestedMaxTokens, UUID requestID, UUID sessionID);
    virtual Task<RuntimePreflightOutcome> preflight(std::string modelID, std::string revision, std::string prompt,
                                                    std::vector<RuntimeMediaReference> media,
                                                    std::int64_t requestedMaxTokens, UUID requestID, UUID sessionID,
                                                    std::optional<RuntimeReasoningRequest> reasoning,
                                                    std::optional<RuntimeBrightArcRequest> brightArc,
                                                    std::optional<std::string> instructions) = 0;

    // 6. `queueStatus` for that request, decoded as a preflight reply.
    virtual Task<RuntimePreflightOutcome> queueStatus(UUID requestID) = 0;

    // 7. `invalidateSessionQueue`: how many queued requests of the Session were dropped, read from
    // a `queueInvalidated` reply's text; any other reply throws RuntimeClientError(invalidEvent).
    virtual Task<std::int64_t> invalidateQueuedRequests(UUID sessionID) = 0;

    // 8. `unload`; the reply unchecked.
    virtual Task<RuntimeEvent> unload(std::string modelID, std::string revision) = 0;

    // 9. Asks the runtime to cancel that request, queued or running; true when it did.
    virtual Task<bool> cancel(UUID requestID) = 0;

    // 10. to 13. The configure commands; each reply unchecked.
    virtual Task<RuntimeEvent> configureMemory(std::uint64_t bytes) = 0;
    virtual Task<RuntimeEvent> configureExternalMemoryHeadroom(std::uint64_t bytes) = 0;
    virtual Task<RuntimeEvent> configureFallback(std::optional<std::string> modelID, std::optional<std::string> revision) = 0;
    virtual Task<RuntimeEvent> configureModelRetention(std::string modelID, std::string revision, bool keepInMemory) = 0;

    // 14. A reading of the process behind this client, or nothing when there is none.
    virtual std::optional<RuntimeWorkerMemorySample> workerMemorySample() = 0;

    // 15. Ends the runtime process, waits for its exit with the long wait, then negotiates on a
    // fresh process. Throws when the exit cannot be confirmed.
    virtual Task<RuntimeEvent> reconnect() = 0;

    // 16. Ends the runtime process and waits for its exit with the short wait, blocking the
    // calling thread. True when the exit is confirmed or nothing had to be ended.
    virtual bool terminateWorker() = 0;

    // 17. The same with the long wait, on a thread of its own; never throws.
    virtual Task<bool> terminateWorkerAndWait() = 0;

    // 18. and 19. A `generate` command for the given request: the runtime's events, each checked
    // against the request's sequence, ending after the terminal event or with an error. Throws
    // before any stream exists when no connection can be had or the command is invalid. A stream
    // whose consumer stops listening asks the runtime to cancel the request.
    virtual AsyncStream<RuntimeEvent> streamGeneration(std::string modelID, std::string revision, std::string prompt,
                                                       std::int64_t maxTokens, UUID requestID, UUID sessionID);
    virtual AsyncStream<RuntimeEvent> streamGeneration(std::string modelID, std::string revision, std::string prompt,
                                                       std::vector<RuntimeMediaReference> media, std::int64_t maxTokens,
                                                       UUID requestID, UUID sessionID,
                                                       std::optional<RuntimeReasoningRequest> reasoning,
                                                       std::optional<RuntimeBrightArcRequest> brightArc,
                                                       std::optional<std::string> instructions) = 0;
};

}  // namespace korvel
