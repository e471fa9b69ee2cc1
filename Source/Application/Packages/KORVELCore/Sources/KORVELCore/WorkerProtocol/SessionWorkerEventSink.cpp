/*
 * Translates the runtime's sink calls for one request into output lines. Events are answered
 * immediately, while a memory reservation parks its reply among the shared pending leases and is
 * answered later, by a matching input line or by the timeout.
 */
#include "KORVELCore/WorkerProtocol/SessionWorkerEventSink.h"

#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

SessionWorkerEventSink::SessionWorkerEventSink(UUID sessionID, std::int32_t processID, UUID requestID,
                                               std::shared_ptr<SessionWorkerLineWriter> output,
                                               std::shared_ptr<SessionWorkerPendingLeases> leases)
    : sessionID_(sessionID), processID_(processID), requestID_(requestID), output_(std::move(output)), leases_(std::move(leases)) {}

void SessionWorkerEventSink::receiveWithEventData(std::string eventData, KORVELReplyBlock<bool> reply) {
    std::optional<RuntimeEvent> event;
    try {
        event = decodeJSONText<RuntimeEvent>(eventData, {.requireContainerAtTop = true});
    } catch (const Error&) {
    }
    if (event) {
        output_->write(SessionWorkerMessage::forEvent(sessionID_, processID_, requestID_, std::move(*event)));
    } else {
        output_->write(SessionWorkerMessage::failed(sessionID_, processID_, requestID_,
                                                    std::string(SessionWorkerText::invalidRuntimeEvent)));
    }
    // An undecodable event is answered true as well: the `failed` line tells the application, and
    // the runtime sees no refusal.
    reply(true);
}

void SessionWorkerEventSink::reserveMemoryWithRequestData(std::string requestData, KORVELReplyBlock<bool> reply) {
    RuntimeMemoryLeaseRequest request;
    try {
        request = decodeJSONText<RuntimeMemoryLeaseRequest>(requestData, {.requireContainerAtTop = true});
    } catch (const Error&) {
        // Refused without writing a line or registering a lease, so nothing is left waiting.
        reply(false);
        return;
    }
    // Ties the outgoing line to its answer: the dispatcher looks up the parked reply by this
    // identifier.
    const UUID leaseID = UUID::random();
    // Registered before the line goes out, so that even an instant reply finds it.
    leases_->add(leaseID, std::move(reply));
    output_->write(SessionWorkerMessage::leaseRequest(sessionID_, processID_, requestID_, request, leaseID));
}

}  // namespace korvel
