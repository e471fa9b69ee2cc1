/*
 * Pins the newline-framed JSON records that sessionWorkerLine writes and decodeJSON reads back,
 * for messages, requests and memory replies. The tests build values from fixed UUIDs, turn each
 * into one line, parse it through lineJSON and compare keys, fields and the decoded value. Further
 * cases remove one key at a time, widen a number past its type, and offer text that JSON cannot
 * carry.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/WorkerProtocol/SessionWorkerProtocol.h"
#include "Runtime/RuntimeTestSupport.h"

using namespace korvel;

namespace {
RuntimeCommand negotiateCommand() {
    RuntimeCommand command;
    command.protocolVersion = 16;
    command.requestID = test::fixedUUID(9);
    command.kind = RuntimeCommandKind::negotiate;
    command.sessionID = test::fixedUUID(1);
    return command;
}

// Checks the framing and then parses the record without its line break. The first newline must
// also be the last character, so a newline inside a text field has to arrive escaped.
JSON lineJSON(const std::optional<std::string>& line) {
    EXPECT_TRUE(line);
    EXPECT_EQ(line->back(), '\n');
    EXPECT_EQ(line->find('\n'), line->size() - 1) << "one record, one line";
    return readJSON(std::string_view(*line).substr(0, line->size() - 1));
}
}  // namespace

TEST(SessionWorkerProtocol, MessagesCarryIdentityAndOnlyWhatTheirKindNeeds) {
    const UUID session = test::fixedUUID(1);
    const UUID request = test::fixedUUID(2);
    RuntimeEvent event;
    event.protocolVersion = 16;
    event.requestID = test::fixedUUID(9);
    event.kind = RuntimeEventKind::token;
    // The raw newline puts the framing to the test: written unescaped, it would split the event's
    // record in two and fail the check in lineJSON.
    event.text = "two\nlines";
    struct Case {
        const char* name;
        SessionWorkerMessage message;
        std::vector<std::string> keys;
    };
    // The key lists are alphabetical and compared as ordered vectors, so an extra key fails just
    // as a missing one does. The failed case has no request, and its list shows that requestID is
    // then left out rather than written as null.
    const Case cases[] = {
        {"ready", SessionWorkerMessage::ready(session, 77), {"kind", "processID", "protocolVersion", "sessionID"}},
        {"event", SessionWorkerMessage::forEvent(session, 77, request, event),
         {"event", "kind", "processID", "protocolVersion", "requestID", "sessionID"}},
        {"finished", SessionWorkerMessage::finished(session, 77, request),
         {"kind", "processID", "protocolVersion", "requestID", "sessionID"}},
        {"failed unreadable", SessionWorkerMessage::failed(session, 77, std::nullopt, "Nope."),
         {"kind", "message", "processID", "protocolVersion", "sessionID"}},
        {"memoryLease", SessionWorkerMessage::leaseRequest(session, 77, request, {event.requestID, 10, 5}, test::fixedUUID(3)),
         {"kind", "memoryLease", "memoryLeaseID", "processID", "protocolVersion", "requestID", "sessionID"}},
    };
    for (const auto& c : cases) {
        const JSON json = lineJSON(sessionWorkerLine(c.message));
        std::vector<std::string> keys;
        for (const auto& item : json.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, c.keys) << c.name;
        // A case name doubles as the expected kind, except for the failed case, whose name carries
        // an extra word.
        EXPECT_EQ(json["kind"], c.name == std::string("failed unreadable") ? "failed" : c.name);
        EXPECT_EQ(json["sessionID"], session.uuidString()) << c.name;
        EXPECT_EQ(json["processID"], 77) << c.name;
        EXPECT_EQ(json["protocolVersion"], 16) << c.name;
        EXPECT_EQ(decodeJSON<SessionWorkerMessage>(json), c.message) << c.name;
    }
}

TEST(SessionWorkerProtocol, RequestsAndMemoryRepliesRoundTripAndRequireEveryKey) {
    const SessionWorkerRequest request{test::fixedUUID(4), negotiateCommand(), true};
    const JSON requestJSON = lineJSON(sessionWorkerLine(request));
    EXPECT_TRUE(requestJSON["command"].is_object()) << "the command travels nested, not as text";
    EXPECT_EQ(decodeJSON<SessionWorkerRequest>(requestJSON), request);

    // Memberwise order: leaseID, sessionID, processID, accepted, protocolVersion.
    const SessionWorkerMemoryReply reply(test::fixedUUID(5), test::fixedUUID(1), 77, true, 16);
    // The process ID and the protocol version are both integers, so swapping 77 and 16 in the
    // constructor call would still compile; this check would show it.
    EXPECT_EQ(reply.processID, 77);
    EXPECT_TRUE(reply.accepted);
    const JSON replyJSON = lineJSON(sessionWorkerLine(reply));
    // Compares the whole text, which fixes key order, number format and UUID spelling together.
    EXPECT_EQ(replyJSON.dump(),
              R"({"accepted":true,"leaseID":"00000000-0000-0000-0000-000000000005","processID":77,"protocolVersion":16,)"
              R"("sessionID":"00000000-0000-0000-0000-000000000001"})");
    EXPECT_EQ(decodeJSON<SessionWorkerMemoryReply>(replyJSON), reply);

    // Each round starts from a fresh copy, so exactly one key is missing and the error can be put
    // down to that key.
    for (const char* key : {"requestID", "command", "streamsEvents"}) {
        JSON broken = requestJSON;
        broken.erase(key);
        EXPECT_THROW(decodeJSON<SessionWorkerRequest>(broken), DecodingError) << key;
    }
    for (const char* key : {"leaseID", "sessionID", "processID", "protocolVersion", "accepted"}) {
        JSON broken = replyJSON;
        broken.erase(key);
        EXPECT_THROW(decodeJSON<SessionWorkerMemoryReply>(broken), DecodingError) << key;
    }
    JSON wideProcessID = replyJSON;
    // 2^40 is 1099511627776, far above the 32-bit maximum of 2147483647, so decoding must throw
    // rather than cut the value down. The LL suffix matters, as a plain int cannot be shifted by
    // 40.
    wideProcessID["processID"] = 1LL << 40;
    EXPECT_THROW(decodeJSON<SessionWorkerMemoryReply>(wideProcessID), DecodingError) << "processID is 32-bit";
}

TEST(SessionWorkerProtocol, UnencodableRecordWritesNoLine) {
    RuntimeEvent event;
    event.protocolVersion = 16;
    event.kind = RuntimeEventKind::token;
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so the event has no JSON form and the
    // result is an empty optional.
    event.text = std::string("\xff\xfe");
    EXPECT_FALSE(sessionWorkerLine(SessionWorkerMessage::forEvent(test::fixedUUID(1), 1, test::fixedUUID(2), event)));
}
