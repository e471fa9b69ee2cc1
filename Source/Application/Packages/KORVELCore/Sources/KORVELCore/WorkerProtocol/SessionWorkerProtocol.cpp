/*
 * Converts the worker protocol's records to and from JSON and builds each kind of worker message.
 * The factories start from `ready`, which fills in the identity that all messages share, and then
 * set the kind and its own fields. Outgoing records pass through `toJSON` and then
 * `sessionWorkerLine`, which ends each with a line feed; incoming ones are decoded by `fromJSON`.
 */
#include "KORVELCore/WorkerProtocol/SessionWorkerProtocol.h"

namespace korvel {

JSON toJSON(const SessionWorkerRequest& request) {
    return JSONObjectWriter()
        .field("requestID", request.requestID)
        .field("command", request.command)
        .field("streamsEvents", request.streamsEvents)
        .take();
}

void fromJSON(const JSON& json, SessionWorkerRequest& out) {
    const JSONObjectReader reader(json);
    SessionWorkerRequest value;
    reader.required("requestID", value.requestID);
    reader.required("command", value.command);
    reader.required("streamsEvents", value.streamsEvents);
    // Assigned only after all reads have succeeded, so a read that throws leaves the caller's
    // `out` unchanged.
    out = std::move(value);
}

// Doubles as the base of the other factories. `protocolVersion` is not set here, since the
// member's default already holds the contract's version.
SessionWorkerMessage SessionWorkerMessage::ready(UUID sessionID, std::int32_t processID) {
    SessionWorkerMessage message;
    message.kind = SessionWorkerMessageKind::ready;
    message.sessionID = sessionID;
    message.processID = processID;
    return message;
}

SessionWorkerMessage SessionWorkerMessage::forEvent(UUID sessionID, std::int32_t processID, UUID requestID, RuntimeEvent event) {
    SessionWorkerMessage message = ready(sessionID, processID);
    // Replaces the kind that `ready` set; without this line the message would go out as a second
    // start-up line.
    message.kind = SessionWorkerMessageKind::event;
    message.requestID = requestID;
    message.event = std::move(event);
    return message;
}

SessionWorkerMessage SessionWorkerMessage::finished(UUID sessionID, std::int32_t processID, UUID requestID) {
    SessionWorkerMessage message = ready(sessionID, processID);
    message.kind = SessionWorkerMessageKind::finished;
    message.requestID = requestID;
    return message;
}

SessionWorkerMessage SessionWorkerMessage::failed(UUID sessionID, std::int32_t processID, std::optional<UUID> requestID,
                                                  std::optional<std::string> text) {
    SessionWorkerMessage message = ready(sessionID, processID);
    message.kind = SessionWorkerMessageKind::failed;
    message.requestID = requestID;
    message.message = std::move(text);
    return message;
}

// Two identifiers travel here: `requestID` ties the lease to the exchange it serves, while
// `memoryLeaseID` is the one that a `SessionWorkerMemoryReply` returns as `leaseID`, as that reply
// has no request ID.
SessionWorkerMessage SessionWorkerMessage::leaseRequest(UUID sessionID, std::int32_t processID, UUID requestID,
                                                        RuntimeMemoryLeaseRequest memoryLease, UUID memoryLeaseID) {
    SessionWorkerMessage message = ready(sessionID, processID);
    message.kind = SessionWorkerMessageKind::memoryLease;
    message.requestID = requestID;
    message.memoryLease = memoryLease;
    message.memoryLeaseID = memoryLeaseID;
    return message;
}

JSON toJSON(const SessionWorkerMessage& message) {
    // A message from `ready` therefore has just four keys: "kind", "sessionID", "processID" and
    // "protocolVersion".
    return JSONObjectWriter()
        .field("kind", message.kind)
        .optional("requestID", message.requestID)
        .field("sessionID", message.sessionID)
        .field("processID", static_cast<int>(message.processID))
        .field("protocolVersion", message.protocolVersion)
        .optional("event", message.event)
        .optional("message", message.message)
        .optional("memoryLease", message.memoryLease)
        .optional("memoryLeaseID", message.memoryLeaseID)
        .take();
}

void fromJSON(const JSON& json, SessionWorkerMessage& out) {
    const JSONObjectReader reader(json);
    SessionWorkerMessage value;
    reader.required("kind", value.kind);
    reader.optional("requestID", value.requestID);
    reader.required("sessionID", value.sessionID);
    value.processID = reader.required<int>("processID");
    reader.required("protocolVersion", value.protocolVersion);
    reader.optional("event", value.event);
    reader.optional("message", value.message);
    reader.optional("memoryLease", value.memoryLease);
    reader.optional("memoryLeaseID", value.memoryLeaseID);
    // As with requests, a missing required key leaves `out` as it was instead of half filled.
    out = std::move(value);
}

JSON toJSON(const SessionWorkerMemoryReply& reply) {
    return JSONObjectWriter()
        .field("leaseID", reply.leaseID)
        .field("sessionID", reply.sessionID)
        .field("processID", static_cast<int>(reply.processID))
        .field("protocolVersion", reply.protocolVersion)
        .field("accepted", reply.accepted)
        .take();
}

void fromJSON(const JSON& json, SessionWorkerMemoryReply& out) {
    const JSONObjectReader reader(json);
    SessionWorkerMemoryReply value;
    reader.required("leaseID", value.leaseID);
    reader.required("sessionID", value.sessionID);
    value.processID = reader.required<int>("processID");
    reader.required("protocolVersion", value.protocolVersion);
    reader.required("accepted", value.accepted);
    out = value;
}

std::optional<std::string> sessionWorkerLine(const JSON& record) {
    try {
        // The text is encoded here, not in `toJSON`, so this is a second point of failure: the
        // template overload catches `EncodingError` from the conversion, and this function catches
        // what `dump` throws.
        std::string line = record.dump();
        line.push_back('\n');
        return line;
    } catch (const JSON::exception&) {
        return std::nullopt;
    }
}

}  // namespace korvel
