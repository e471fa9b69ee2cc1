/*
 * Checks how a preflight reply is decoded into an admitted budget, a waiting record or a thrown
 * error, and how the resulting failures describe themselves. The reply helper builds a valid event
 * for one fixed request, and each test then damages a single part to see that part refused. The
 * last tests cover the text of client errors and the parsing of queue invalidation counts.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/RuntimePreflightFailure.h"
#include "Runtime/RuntimePreflightOutcome.h"
#include "Runtime/RuntimeServingSupport.h"

using namespace korvel;
using Kind = RuntimeEventKind;

namespace {

// Shared by the helper and the tests, so a reply matches the awaited request unless a test changes
// it.
const UUID expected = UUID::random();

// Fills in only the payload its kind needs. The sequence keeps its default, which the decoder
// accepts for a preflight reply.
RuntimeEvent reply(Kind kind) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = expected;
    event.kind = kind;
    switch (kind) {
        case Kind::preflighted:
            event.outputBudget = KORVELOutputBudgetResolution{};
            event.outputBudget->effectiveOutputTokens = 64;
            break;
        case Kind::queued:
            // The record repeats the request's identifier, so a test that changes the event's
            // identifier must change this one as well.
            event.queueRecord = LocalRequestQueueRecord{expected, UUID::random(), "CM-model", "rev", 2,
                                                        LocalRequestQueueReason::waitingForMemory, Date{}};
            break;
        case Kind::failed:
            event.errorCode = RuntimeErrorCode::insufficientMemory;
            break;
        // The remaining kinds get no payload, which suits cancelled and also the kinds a preflight
        // must refuse.
        default:
            break;
    }
    return event;
}

// False when decoding succeeds or the client error is of another kind, so a true result pins down
// the exact refusal.
bool isInvalidEvent(const RuntimeEvent& event) {
    const auto error = test::thrownError<RuntimeClientError>([&] { RuntimePreflightOutcome::decode(event, expected); });
    return error && error->kind() == RuntimeClientError::Case::invalidEvent;
}

}  // namespace

TEST(RuntimePreflightOutcome, AdmitsAndQueuesWithTheirPayloads) {
    const auto admitted = RuntimePreflightOutcome::decode(reply(Kind::preflighted), expected);
    // The accessors return null when the outcome is of the other sort, so each pointer is checked
    // before it is read.
    ASSERT_NE(admitted.admittedBudget(), nullptr);
    EXPECT_EQ(admitted.admittedBudget()->effectiveOutputTokens, 64);
    const auto waiting = RuntimePreflightOutcome::decode(reply(Kind::queued), expected);
    ASSERT_NE(waiting.waitingRecord(), nullptr);
    EXPECT_EQ(waiting.waitingRecord()->position, 2);
}

// The sequence, request and version are judged before the kind. Failed and cancelled replies show
// it: both would otherwise throw their own error types, yet here they must give invalidEvent.
TEST(RuntimePreflightOutcome, RefusesAnotherSequenceRequestOrVersionWhateverTheKind) {
    for (const Kind kind : {Kind::preflighted, Kind::queued, Kind::failed, Kind::cancelled}) {
        RuntimeEvent laterSequence = reply(kind);
        laterSequence.sequence = 1;
        RuntimeEvent otherRequest = reply(kind);
        otherRequest.requestID = UUID::random();
        // Keeps the event consistent within itself, so the only thing left to refuse is that it
        // answers another request.
        if (otherRequest.queueRecord) otherRequest.queueRecord->requestID = otherRequest.requestID;
        RuntimeEvent oldVersion = reply(kind);
        oldVersion.protocolVersion = 15;
        for (const RuntimeEvent& event : {laterSequence, otherRequest, oldVersion}) {
            EXPECT_TRUE(isInvalidEvent(event)) << rawValue(kind);
        }
    }
}

// A preflighted reply needs its budget and a failed one its error code. Ready and negotiated are
// real event kinds but no answer to a preflight.
TEST(RuntimePreflightOutcome, RefusesNamedKindsWithoutTheirPayloadAndOtherKinds) {
    RuntimeEvent noBudget = reply(Kind::preflighted);
    noBudget.outputBudget.reset();
    RuntimeEvent noCode = reply(Kind::failed);
    noCode.errorCode.reset();
    EXPECT_TRUE(isInvalidEvent(noBudget));
    EXPECT_TRUE(isInvalidEvent(noCode));
    EXPECT_TRUE(isInvalidEvent(reply(Kind::ready)));
    EXPECT_TRUE(isInvalidEvent(reply(Kind::negotiated)));
}

TEST(RuntimePreflightOutcome, CancelledIsTaskCancellationAndFailedAPreflightFailure) {
    // Cancellation uses the platform's own error type, so callers can treat it like any other
    // cancelled task.
    EXPECT_TRUE(test::thrownError<CancellationError>([] { RuntimePreflightOutcome::decode(reply(Kind::cancelled), expected); }));
    RuntimeEvent failed = reply(Kind::failed);
    failed.message = "No room.";
    const auto failure = test::thrownError<RuntimePreflightFailure>([&] { RuntimePreflightOutcome::decode(failed, expected); });
    ASSERT_TRUE(failure);
    // The failure carries the request, the code and the message unchanged from the event.
    EXPECT_EQ(*failure, RuntimePreflightFailure(expected, RuntimeErrorCode::insufficientMemory, "No room."));
}

// A message made only of whitespace, including the no-break space, or an empty one counts as
// absent and the text for the code is used. Any other message is shown exactly as received: "  Too
// big.\n" keeps its leading spaces and its line break.
TEST(RuntimePreflightFailure, DescribesItselfByItsMessageOrItsCode) {
    struct Case {
        RuntimeErrorCode code;
        std::optional<std::string> message;
        std::string expected;
    };
    const Case cases[] = {
        {RuntimeErrorCode::insufficientMemory, "  ", "The Local runtime could not safely reserve enough memory for this request."},
        {RuntimeErrorCode::insufficientMemory, " \n\u00A0", "The Local runtime could not safely reserve enough memory for this request."},
        {RuntimeErrorCode::insufficientMemory, "  Too big.\n", "  Too big.\n"},
        {RuntimeErrorCode::modelLoadFailed, std::nullopt, "The Local runtime could not prepare this request (modelLoadFailed)."},
        {RuntimeErrorCode::unsupportedModality, std::nullopt, "The selected Local model cannot process an attachment in this request."},
        {RuntimeErrorCode::invalidMediaReference, std::nullopt,
         "A managed attachment could not be read from this Session's attachment store."},
        {RuntimeErrorCode::mediaIntegrityMismatch, "",
         "An attachment no longer matches the file recorded during import. Attach the original file again."},
    };
    for (const auto& c : cases) {
        const RuntimePreflightFailure failure(UUID::random(), c.code, c.message);
        EXPECT_EQ(failure.errorDescription(), c.expected) << rawValue(c.code);
        // The standard what() must give the same text as errorDescription, for handlers that only
        // know std::exception.
        EXPECT_STREQ(failure.what(), c.expected.c_str());
    }
}

TEST(RuntimeClientError, UsesTheGenericDescription) {
    // The whole text is compared, including the typographic apostrophe; a plain ASCII one would
    // not match.
    EXPECT_EQ(RuntimeClientError(RuntimeClientError::Case::invalidEvent).description(),
              "The operation couldn’t be completed. (KORVELTessary.RuntimeClientError error 2.)");
}

// One optional sign followed by digits is accepted, and nothing may stand before or after. The 20
// nines are refused because a signed 64-bit integer ends at 9223372036854775807. A valid "3" on a
// cancelled reply is refused for its kind.
TEST(QueueInvalidationCount, ReadsSignedDecimalTextOfAQueueInvalidatedReplyOnly) {
    struct Case {
        Kind kind;
        std::optional<std::string> text;
        std::optional<std::int64_t> count;  // nothing: invalidEvent
    };
    const Case cases[] = {
        {Kind::queueInvalidated, "3", 3},      {Kind::queueInvalidated, "+3", 3},    {Kind::queueInvalidated, "-1", -1},
        {Kind::queueInvalidated, "0", 0},      {Kind::queueInvalidated, "3.0", {}},  {Kind::queueInvalidated, "", {}},
        {Kind::queueInvalidated, {}, {}},      {Kind::queueInvalidated, "three", {}}, {Kind::queueInvalidated, " 3", {}},
        {Kind::queueInvalidated, "+-3", {}},   {Kind::queueInvalidated, "+", {}},    {Kind::queueInvalidated, "99999999999999999999", {}},
        {Kind::cancelled, "3", {}},
    };
    for (const auto& c : cases) {
        RuntimeEvent event = reply(c.kind);
        event.text = c.text;
        // Negative counts pass at this level, so "-1" gives -1; it is the client's
        // invalidateQueuedRequests that refuses them.
        if (c.count) {
            EXPECT_EQ(queueInvalidationCount(event), *c.count) << c.text.value_or("<none>");
        } else {
            const auto error = test::thrownError<RuntimeClientError>([&] { queueInvalidationCount(event); });
            EXPECT_TRUE(error && error->kind() == RuntimeClientError::Case::invalidEvent) << c.text.value_or("<none>");
        }
    }
}
