#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Runtime/KORVELRuntimeEventSink.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeEventSequenceValidator.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/Executor.h"
#include "Runtime/RuntimeServing.h"

namespace korvel {

// The event sink of one generation on the shared runtime service. Checks every event against
// the request's sequence and feeds the accepted ones into the caller's stream; answers the
// service's memory requests through the lease handler the client had when the stream started.
//
// The service's calls may come from any thread and overlap with `finish`. The first of the
// service's stream reply, a bad event and a transport failure decides how the stream ends; the
// terminal event alone does not end it (the service's reply does). After the consumer stopped
// listening the sink still acknowledges events and forwards leases until that reply.
class RuntimeStreamSink final : public KORVELRuntimeEventSink {
public:
    // Lease handlers run as tasks on `leaseExecutor`, never on the caller's thread.
    RuntimeStreamSink(UUID requestID, AsyncStream<RuntimeEvent>::Continuation continuation,
                      RuntimeMemoryLeaseHandler memoryLeaseHandler, Executor& leaseExecutor);

    // False for data that does not decode or breaks the sequence; the stream then ends with that
    // error. True otherwise, even when the stream already ended and the event goes nowhere.
    void receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) override;

    // Refused (false) when the data does not decode, names another request, no handler is set or
    // the stream has ended; otherwise answered by the handler. Returns at once either way.
    void reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) override;

    // Ends the stream: with `error`, else normally after a terminal event, else with
    // RuntimeContractError(missingTerminalState). Does nothing once the stream has ended.
    void finish(std::exception_ptr error);

private:
    std::optional<AsyncStream<RuntimeEvent>::Continuation> takeContinuationLocked();

    const UUID requestID_;
    const RuntimeMemoryLeaseHandler memoryLeaseHandler_;
    Executor& leaseExecutor_;
    std::mutex mutex_;
    RuntimeEventSequenceValidator validator_;
    std::optional<AsyncStream<RuntimeEvent>::Continuation> continuation_;
};

}  // namespace korvel
