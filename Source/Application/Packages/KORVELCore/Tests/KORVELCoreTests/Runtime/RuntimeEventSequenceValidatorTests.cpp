/*
 * Checks the rules that a stream of runtime events must keep, by feeding events one at a time to a
 * validator bound to a single request. Small builders make events that are valid apart from the
 * detail under test, and most tests state the events accepted beforehand and the outcome of the
 * last one. Because the validator remembers the next sequence number, the last progress and
 * whether a terminal event was seen, the order of events decides many results. The number given to
 * an event must therefore match its place in the stream.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Runtime/RuntimeEventSequenceValidator.h"
#include "Runtime/RuntimeTestSupport.h"

using namespace korvel;
using korvel::test::contractErrorOf;
using korvel::test::fixedUUID;
using Case = RuntimeContractError::Case;
using Kind = RuntimeEventKind;
using Stage = RuntimeRequestProgressStage;
using Stop = RuntimeGenerationStopReason;

namespace {

// Shared by the validators and the event builder. An event with another identifier is refused as
// out of sequence, which would hide the rule a row is meant to reach.
const UUID streamID = fixedUUID(1);

RuntimeEvent event(std::int64_t sequence, Kind kind) {
    RuntimeEvent e;
    e.protocolVersion = 16;
    e.requestID = streamID;
    e.sequence = sequence;
    e.kind = kind;
    return e;
}

// The values are not checked here, so the same builder can make impossible progress such as 3 of 2
// units.
RuntimeEvent progress(std::int64_t sequence, Stage stage, std::int64_t completed, std::int64_t total, double elapsed) {
    RuntimeEvent e = event(sequence, Kind::requestProgress);
    e.requestProgress = RuntimeRequestProgress{stage, completed, total, elapsed};
    return e;
}

// Takes the event by value, so the caller's copy stays without metrics. The numbers are acceptable
// ones, which leaves the stop reason and the event kind to decide the result.
RuntimeEvent withMetrics(RuntimeEvent e, Stop stop) {
    e.generationMetrics = RuntimeGenerationMetrics{1, 2, 0.1, 0.2, stop};
    return e;
}

// The identifier goes only into the record, while the event itself keeps the stream's own. A
// mismatch therefore reaches the queue record rule instead of failing earlier as an event for
// another request.
RuntimeEvent queued(std::int64_t sequence, UUID requestID, std::int64_t position) {
    RuntimeEvent e = event(sequence, Kind::queued);
    e.queueRecord = LocalRequestQueueRecord{requestID, fixedUUID(2), "m", "r", position, LocalRequestQueueReason::waitingForMemory, Date{0}};
    return e;
}

// Feeds `accepted` (each must pass), then answers what `last` does.
std::optional<Case> afterStream(const std::vector<RuntimeEvent>& accepted, const RuntimeEvent& last) {
    // A new validator for each call, so nothing remembered from one row can affect another.
    RuntimeEventSequenceValidator validator(streamID);
    for (const auto& e : accepted) {
        const auto error = contractErrorOf([&] { validator.accept(e); });
        // A refused setup event is reported by its sequence number, but the function still goes
        // on, so the row's own result may then be misleading.
        EXPECT_EQ(error, std::nullopt) << "setup event " << e.sequence;
    }
    return contractErrorOf([&] { validator.accept(last); });
}

}  // namespace

TEST(RuntimeEventSequenceValidator, OrderAndIdentity) {
    const auto started = event(0, Kind::generationStarted);
    // Metrics are needed for a completed event to be accepted, and without that the terminal state
    // would never be reached.
    const auto done = withMetrics(event(1, Kind::completed), Stop::stop);
    auto otherRequest = event(0, Kind::token);
    otherRequest.requestID = fixedUUID(3);
    auto oldVersion = event(0, Kind::token);
    oldVersion.protocolVersion = 15;

    // A stream starts at 0, so 1 is refused as the first number. Sending number 0 twice fails as
    // well, since 1 is then expected.
    EXPECT_EQ(afterStream({}, event(1, Kind::token)), Case::invalidEventSequence);
    EXPECT_EQ(afterStream({}, event(0, Kind::token)), std::nullopt);
    EXPECT_EQ(afterStream({started}, started), Case::invalidEventSequence);
    EXPECT_EQ(afterStream({}, otherRequest), Case::invalidEventSequence);
    EXPECT_EQ(afterStream({}, oldVersion), Case::invalidEventSequence);
    // After events 0 and 1, number 2 is the right one, so the refusal comes from the terminal
    // state. Number 5 in the same place reports the sequence instead, which shows that the number
    // is checked first.
    EXPECT_EQ(afterStream({started, done}, event(2, Kind::token)), Case::eventAfterTerminalState);
    EXPECT_EQ(afterStream({started, done}, event(5, Kind::token)), Case::invalidEventSequence);
}

// A refusal must change nothing, or a caller that goes on after the error would be judged against
// state from an event that was never accepted.
TEST(RuntimeEventSequenceValidator, RefusedEventLeavesTheValidatorUnchanged) {
    RuntimeEventSequenceValidator validator(streamID);
    validator.accept(progress(0, Stage::generating, 1, 4, 1));
    // Goes back from generating to readingInput. Number 1 must stay free afterwards, and the
    // remembered stage must still be generating.
    EXPECT_EQ(contractErrorOf([&] { validator.accept(progress(1, Stage::readingInput, 0, 4, 2)); }), Case::invalidRequestProgress);
    EXPECT_EQ(validator.nextSequence(), 1);
    EXPECT_EQ(validator.lastProgress()->stage, Stage::generating);
    // Completed is a terminal kind, but this one is refused for its stop reason, so it must not
    // close the stream.
    EXPECT_EQ(contractErrorOf([&] { validator.accept(withMetrics(event(1, Kind::completed), Stop::cancelled)); }), Case::invalidGenerationMetrics);
    EXPECT_FALSE(validator.terminalSeen());
    // Uses number 1 for the third time. It passes only because neither refusal used up the number
    // or marked the stream as ended.
    EXPECT_EQ(contractErrorOf([&] { validator.accept(progress(1, Stage::generating, 2, 4, 2)); }), std::nullopt);
    EXPECT_EQ(validator.nextSequence(), 2);
}

TEST(RuntimeEventSequenceValidator, ProgressRules) {
    // The starting point for the rows that stay in one stage: 2 of 4 units at 1.0. Each of them
    // worsens one value, or repeats all of them, which is allowed.
    const auto generating = progress(0, Stage::generating, 2, 4, 1.0);
    auto progressWithText = progress(0, Stage::generating, 1, 4, 1.0);
    progressWithText.text = "x";
    auto tokenWithProgress = event(0, Kind::token);
    // The progress is valid in itself, 1 of 1, so the refusal comes from its being on a token
    // event.
    tokenWithProgress.requestProgress = RuntimeRequestProgress{Stage::generating, 1, 1, 0};
    auto bareProgress = event(0, Kind::requestProgress);

    struct Row { const char* name; std::vector<RuntimeEvent> before; RuntimeEvent last; std::optional<Case> expected; };
    // Within a stage the total is fixed, and completed units and elapsed time may not fall. A
    // later stage starts afresh: after 9 of 9 at 3.0 in readingInput, 0 of 2 at 0.0 in generating
    // is accepted. Once cancelling has been seen, progress is refused but tokens may still arrive.
    const Row rows[] = {
        {"back to an earlier stage", {generating}, progress(1, Stage::readingInput, 0, 1, 2.0), Case::invalidRequestProgress},
        {"changed total in one stage", {generating}, progress(1, Stage::generating, 2, 5, 2.0), Case::invalidRequestProgress},
        {"fewer completed in one stage", {generating}, progress(1, Stage::generating, 1, 4, 2.0), Case::invalidRequestProgress},
        {"less elapsed in one stage", {generating}, progress(1, Stage::generating, 2, 4, 0.5), Case::invalidRequestProgress},
        {"equal values in one stage", {generating}, progress(1, Stage::generating, 2, 4, 1.0), std::nullopt},
        {"later stage with fewer units", {progress(0, Stage::readingInput, 9, 9, 3.0)}, progress(1, Stage::generating, 0, 2, 0.0), std::nullopt},
        {"invalid progress itself", {}, progress(0, Stage::generating, 3, 2, 0), Case::invalidRequestProgress},
        {"progress event without progress", {}, bareProgress, Case::invalidRequestProgress},
        {"progress after cancelling", {event(0, Kind::cancelling)}, progress(1, Stage::generating, 1, 1, 0), Case::invalidRequestProgress},
        {"token after cancelling", {event(0, Kind::cancelling)}, event(1, Kind::token), std::nullopt},
        {"progress carrying text", {}, progressWithText, Case::invalidRequestProgress},
        {"token carrying progress", {}, tokenWithProgress, Case::invalidRequestProgress},
    };
    for (const auto& row : rows) EXPECT_EQ(afterStream(row.before, row.last), row.expected) << row.name;
}

TEST(RuntimeEventSequenceValidator, QueueReasoningAndMetricsRules) {
    auto tokenWithRecord = event(0, Kind::token);
    // Borrows a record that is valid on a queued event, so only the event kind can be at fault.
    tokenWithRecord.queueRecord = queued(0, streamID, 1).queueRecord;
    auto queuedWithReasoning = queued(0, streamID, 1);
    queuedWithReasoning.reasoningUpdate = RuntimeReasoningOutputUpdate{false, {{KORVELReasoningSegmentKind::answer, "a"}}};
    auto emptyUpdate = event(0, Kind::token);
    emptyUpdate.reasoningUpdate = RuntimeReasoningOutputUpdate{false, {}};
    auto emptySegment = event(0, Kind::token);
    // The empty segment comes second, so checking just the first one would miss it.
    emptySegment.reasoningUpdate = RuntimeReasoningOutputUpdate{false, {{KORVELReasoningSegmentKind::answer, "a"}, {KORVELReasoningSegmentKind::reasoning, ""}}};
    auto goodUpdate = event(0, Kind::token);
    goodUpdate.reasoningUpdate = RuntimeReasoningOutputUpdate{true, {{KORVELReasoningSegmentKind::reasoning, "r"}}};
    // The reasoning rule comes before the metrics rule.
    auto completedWithUpdate = withMetrics(event(0, Kind::completed), Stop::cancelled);
    // The same update is accepted on a token, so here it is the completed kind that rules it out.
    completedWithUpdate.reasoningUpdate = goodUpdate.reasoningUpdate;

    struct Row { const char* name; RuntimeEvent last; std::optional<Case> expected; };
    // Queue positions count from 1. Completed needs metrics and accepts the stop reason length but
    // not cancelled; a cancelled event may go without metrics but may not report a normal stop.
    const Row rows[] = {
        {"queued without record", event(0, Kind::queued), Case::invalidQueueRecord},
        {"queued at position 0", queued(0, streamID, 0), Case::invalidQueueRecord},
        {"queued for another request", queued(0, fixedUUID(5), 1), Case::invalidQueueRecord},
        {"queued properly", queued(0, streamID, 3), std::nullopt},
        {"record on a token", tokenWithRecord, Case::invalidQueueRecord},
        {"reasoning update on queued", queuedWithReasoning, Case::invalidReasoningUpdate},
        {"update without segments", emptyUpdate, Case::invalidReasoningUpdate},
        {"segment with empty text", emptySegment, Case::invalidReasoningUpdate},
        {"token with an update", goodUpdate, std::nullopt},
        {"update on completed", completedWithUpdate, Case::invalidReasoningUpdate},
        {"completed without metrics", event(0, Kind::completed), Case::invalidGenerationMetrics},
        {"completed with stop cancelled", withMetrics(event(0, Kind::completed), Stop::cancelled), Case::invalidGenerationMetrics},
        {"completed with stop length", withMetrics(event(0, Kind::completed), Stop::length), std::nullopt},
        {"cancelled without metrics", event(0, Kind::cancelled), std::nullopt},
        {"cancelled with stop", withMetrics(event(0, Kind::cancelled), Stop::stop), Case::invalidGenerationMetrics},
        {"failed with metrics", withMetrics(event(0, Kind::failed), Stop::stop), Case::invalidGenerationMetrics},
    };
    // No events come before, so each one carries number 0 and is judged as the first of its
    // stream.
    for (const auto& row : rows) EXPECT_EQ(afterStream({}, row.last), row.expected) << row.name;

    auto badMetrics = event(0, Kind::completed);
    // The stop reason is one that completed accepts, which leaves the negative count as the cause
    // of the refusal.
    badMetrics.generationMetrics = RuntimeGenerationMetrics{-1, 0, 0, 0, Stop::stop};
    EXPECT_EQ(afterStream({}, badMetrics), Case::invalidGenerationMetrics);
}

TEST(RuntimeEventSequenceValidator, TerminalState) {
    const auto expectTerminalAfter = [](std::vector<RuntimeEvent> events, bool terminal) {
        RuntimeEventSequenceValidator validator(streamID);
        // Called without the error wrapper, so a refused setup event throws and fails the test
        // instead of being mistaken for a missing terminal state.
        for (const auto& e : events) validator.accept(e);
        EXPECT_EQ(contractErrorOf([&] { validator.requireTerminalState(); }),
                  terminal ? std::nullopt : std::optional(Case::missingTerminalState));
    };
    // Cancelling only announces the end and does not count as terminal, whereas cancelled, failed
    // and unloaded do. A terminal event may also be the only one in the stream.
    expectTerminalAfter({event(0, Kind::generationStarted), event(1, Kind::token)}, false);
    expectTerminalAfter({event(0, Kind::generationStarted), event(1, Kind::failed)}, true);
    expectTerminalAfter({event(0, Kind::cancelled)}, true);
    expectTerminalAfter({event(0, Kind::unloaded)}, true);
    expectTerminalAfter({event(0, Kind::cancelling)}, false);
}
