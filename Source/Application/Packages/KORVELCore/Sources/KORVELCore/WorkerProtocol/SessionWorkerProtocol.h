#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Runtime/RuntimeMemoryLeaseRequest.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The records of a session worker's pipes, one compact JSON object per line: requests and memory
// replies go from the application to the worker's standard input, messages come back on its
// standard output. The commands and events inside are the runtime contract's, unchanged.

// Application to worker. `requestID` names this exchange only; the command keeps its own
// `requestID`, which the runtime's events carry. All keys required; unknown keys are ignored.
struct SessionWorkerRequest {
    UUID requestID;
    RuntimeCommand command;
    bool streamsEvents = false;

    friend bool operator==(const SessionWorkerRequest&, const SessionWorkerRequest&) = default;
};

JSON toJSON(const SessionWorkerRequest& request);
void fromJSON(const JSON& json, SessionWorkerRequest& out);

enum class SessionWorkerMessageKind { memoryLease, ready, event, finished, failed };

template <>
struct EnumCoding<SessionWorkerMessageKind> {
    using K = SessionWorkerMessageKind;
    static constexpr std::array<std::pair<K, std::string_view>, 5> cases{{
        {K::memoryLease, "memoryLease"},
        {K::ready, "ready"},
        {K::event, "event"},
        {K::finished, "finished"},
        {K::failed, "failed"},
    }};
};

// Worker to application. Every message carries the worker's Session, process id and the
// contract version; what else it carries depends on its kind (see the factories).
struct SessionWorkerMessage {
    SessionWorkerMessageKind kind = SessionWorkerMessageKind::ready;
    std::optional<UUID> requestID;
    UUID sessionID;
    std::int32_t processID = 0;
    std::int64_t protocolVersion = RuntimeContract::protocolVersion;
    std::optional<RuntimeEvent> event;
    std::optional<std::string> message;
    std::optional<RuntimeMemoryLeaseRequest> memoryLease;
    std::optional<UUID> memoryLeaseID;

    // The first line after start-up.
    static SessionWorkerMessage ready(UUID sessionID, std::int32_t processID);
    // One event of a streamed request, or the single answer of a sent one.
    static SessionWorkerMessage forEvent(UUID sessionID, std::int32_t processID, UUID requestID, RuntimeEvent event);
    static SessionWorkerMessage finished(UUID sessionID, std::int32_t processID, UUID requestID);
    // No `requestID` for a line that could not be read or belongs to another Session.
    static SessionWorkerMessage failed(UUID sessionID, std::int32_t processID, std::optional<UUID> requestID,
                                       std::optional<std::string> message);
    static SessionWorkerMessage leaseRequest(UUID sessionID, std::int32_t processID, UUID requestID,
                                             RuntimeMemoryLeaseRequest memoryLease, UUID memoryLeaseID);

    friend bool operator==(const SessionWorkerMessage&, const SessionWorkerMessage&) = default;
};

// Absent optionals are left out. Reading requires "kind", "sessionID", "processID" and
// "protocolVersion"; it does not check what a kind should carry.
JSON toJSON(const SessionWorkerMessage& message);
void fromJSON(const JSON& json, SessionWorkerMessage& out);

// Application to worker: the answer to one pending memory lease. All keys required.
struct SessionWorkerMemoryReply {
    UUID leaseID;
    UUID sessionID;
    std::int32_t processID = 0;
    std::int64_t protocolVersion = RuntimeContract::protocolVersion;
    bool accepted = false;

    SessionWorkerMemoryReply() = default;
    SessionWorkerMemoryReply(UUID leaseID, UUID sessionID, std::int32_t processID, bool accepted,
                             std::int64_t protocolVersion = RuntimeContract::protocolVersion)
        : leaseID(leaseID), sessionID(sessionID), processID(processID), protocolVersion(protocolVersion), accepted(accepted) {}

    friend bool operator==(const SessionWorkerMemoryReply&, const SessionWorkerMemoryReply&) = default;
};

JSON toJSON(const SessionWorkerMemoryReply& reply);
void fromJSON(const JSON& json, SessionWorkerMemoryReply& out);

namespace SessionWorkerText {
inline constexpr std::string_view malformedRequest = "The Session worker rejected a malformed or cross-Session request.";
inline constexpr std::string_view invalidRuntimeEvent = "The Session worker received an invalid runtime event.";
}  // namespace SessionWorkerText

// One record as a line: compact JSON (a line break inside a text is escaped) and one LF. Nothing
// when the record cannot be encoded (text that is not UTF-8, a non-finite figure).
std::optional<std::string> sessionWorkerLine(const JSON& record);

template <class Record>
std::optional<std::string> sessionWorkerLine(const Record& record) {
    JSON json;
    try {
        json = toJSON(record);
    } catch (const EncodingError&) {
        return std::nullopt;
    }
    return sessionWorkerLine(json);
}

}  // namespace korvel
