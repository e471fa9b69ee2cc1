/*
 * Checks how an assistant turn is projected into a time-ordered list of lifecycle events. Times
 * come from three places: the snapshot's capture time, the turn's creation time and the optional
 * times in its generation metrics, where an absent time yields no event. The tests cover order and
 * ties, the chunk and terminal texts, and the identity of a single event. Most build a turn,
 * attach metrics and compare either whole events or only their kinds.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "Application/Workspace/TurnLifecycleProjection.h"

namespace korvel {
namespace {

using Kind = TurnLifecycleEvent::Kind;

// Defaults to a completed turn created at 100, so metric times above 100 sort after the creation
// event and those below sort before it.
KORVELTurn assistant(KORVELTurnState state = KORVELTurnState::completed, double createdAt = 100) {
    KORVELTurn turn;
    turn.id = UUID::random();
    turn.requestID = UUID::random();
    turn.role = KORVELTurnRole::assistant;
    turn.state = state;
    turn.modelID = "CM-A";
    turn.modelRevision = "r1";
    turn.createdAt = Date{createdAt};
    return turn;
}

// Gives metrics with no times recorded, so each test sets just the milestones it is about.
KORVELGenerationMetrics metrics() { return KORVELGenerationMetrics::fresh(); }

// Reduces events to their kinds in the order given, for tests where order and presence matter but
// texts and times do not.
std::vector<Kind> kinds(const std::vector<TurnLifecycleEvent>& events) {
    std::vector<Kind> result;
    for (const auto& event : events) result.push_back(event.kind);
    return result;
}

}  // namespace

// Six distinct times from 99 to 111 give six events. The last chunk's detail is built from the
// recorded counts, and the terminal label and detail from the turn's state.
TEST(TurnLifecycleProjection, ListsEveryMilestoneWithItsTextsInTimeOrder) {
    KORVELTurn turn = assistant();
    KORVELRequestSnapshot snapshot;
    snapshot.requestID = turn.requestID;
    snapshot.capturedAt = Date{99};
    turn.requestSnapshot = snapshot;
    KORVELGenerationMetrics recorded = metrics();
    recorded.generationStartedAt = Date{101};
    recorded.firstChunkAt = Date{102};
    recorded.lastChunkAt = Date{110};
    recorded.terminalAt = Date{111};
    recorded.streamedChunkCount = 12;
    recorded.streamedUTF8Bytes = 3456;
    turn.generationMetrics = recorded;

    const std::vector<TurnLifecycleEvent> expected{
        {Kind::requestCaptured, Date{99}, "Request captured", "Immutable request snapshot recorded"},
        {Kind::assistantTurnCreated, Date{100}, "Assistant turn created", "Durable response placeholder created"},
        {Kind::generationStarted, Date{101}, "Generation started", "Local runtime acknowledged generation"},
        {Kind::firstChunk, Date{102}, "First chunk received", "First persisted stream observation"},
        {Kind::lastChunk, Date{110}, "Last chunk received", "12 chunks \u00B7 3456 UTF-8 bytes observed"},
        {Kind::terminal, Date{111}, "Generation completed", "Terminal state completed"},
    };
    EXPECT_EQ(TurnLifecycleProjection::events(turn), expected);

    // Out-of-order times are sorted; a snapshot captured after the turn's creation follows it.
    turn.requestSnapshot->capturedAt = Date{105};
    // Capture at 105 now falls between the first chunk at 102 and the last at 110, so the event
    // moves from first to fourth place: position follows time and not kind.
    EXPECT_EQ(kinds(TurnLifecycleProjection::events(turn)),
              (std::vector<Kind>{Kind::assistantTurnCreated, Kind::generationStarted, Kind::firstChunk, Kind::requestCaptured,
                                 Kind::lastChunk, Kind::terminal}));
}

// The role decides first: a user turn yields nothing even with metrics present. An assistant turn
// yields its creation event without any snapshot or metrics.
TEST(TurnLifecycleProjection, UserTurnsGiveNothingAndABareAssistantTurnOnlyItsCreation) {
    KORVELTurn user = assistant();
    user.role = KORVELTurnRole::user;
    KORVELGenerationMetrics recorded = metrics();
    // Real times are recorded on purpose, so the empty result comes from the role and not from
    // missing data.
    recorded.generationStartedAt = Date{1};
    recorded.terminalAt = Date{2};
    user.generationMetrics = recorded;
    EXPECT_TRUE(TurnLifecycleProjection::events(user).empty());

    EXPECT_EQ(kinds(TurnLifecycleProjection::events(assistant())), std::vector<Kind>{Kind::assistantTurnCreated});
    // Metrics without any time add nothing either.
    KORVELTurn empty = assistant();
    empty.generationMetrics = metrics();
    EXPECT_EQ(kinds(TurnLifecycleProjection::events(empty)), std::vector<Kind>{Kind::assistantTurnCreated});
}

// When both chunk times are equal, the last one would repeat the first and is dropped. When the
// first is missing there is nothing to repeat, so the last chunk is listed.
TEST(TurnLifecycleProjection, LastChunkOnlyAtAnotherInstantThanTheFirst) {
    KORVELTurn same = assistant();
    KORVELGenerationMetrics recorded = metrics();
    recorded.firstChunkAt = Date{104};
    recorded.lastChunkAt = Date{104};
    same.generationMetrics = recorded;
    EXPECT_EQ(kinds(TurnLifecycleProjection::events(same)), (std::vector<Kind>{Kind::assistantTurnCreated, Kind::firstChunk}));

    KORVELTurn lastOnly = assistant();
    // Starts from fresh metrics; otherwise firstChunkAt from the case above would remain and
    // suppress the last chunk again.
    recorded = metrics();
    recorded.lastChunkAt = Date{104};
    recorded.streamedChunkCount = 12;
    recorded.streamedUTF8Bytes = 3456;
    lastOnly.generationMetrics = recorded;
    const auto events = TurnLifecycleProjection::events(lastOnly);
    // Fails the test before events[1] is read if the list is shorter than expected.
    ASSERT_EQ(kinds(events), (std::vector<Kind>{Kind::assistantTurnCreated, Kind::lastChunk}));
    EXPECT_EQ(events[1].detail, "12 chunks \u00B7 3456 UTF-8 bytes observed");

    // Large counts are written without grouping.
    lastOnly.generationMetrics->streamedChunkCount = 1234567;
    // This count exceeds 32 bits, so a narrower type on the way to the text would change the
    // digits.
    lastOnly.generationMetrics->streamedUTF8Bytes = 9876543210;
    EXPECT_EQ(TurnLifecycleProjection::events(lastOnly)[1].detail, "1234567 chunks \u00B7 9876543210 UTF-8 bytes observed");
}

// The label depends on the state alone. The detail starts with the state and adds at most one more
// part.
TEST(TurnLifecycleProjection, TerminalLabelAndDetailFollowStateErrorAndStopReason) {
    struct Case {
        KORVELTurnState state;
        std::optional<RuntimeErrorCode> error;
        std::optional<RuntimeGenerationStopReason> stop;
        std::string label;
        std::string detail;
    };
    // An error takes precedence over a stop reason: the failed row with insufficientMemory and a
    // stop reason of length mentions only the error. Streaming has no finished wording, so it gets
    // the neutral "Terminal event recorded". In "runtime stop stop" the second word is the reason
    // itself.
    const std::vector<Case> cases{
        {KORVELTurnState::completed, std::nullopt, std::nullopt, "Generation completed", "Terminal state completed"},
        {KORVELTurnState::completed, std::nullopt, RuntimeGenerationStopReason::stop, "Generation completed",
         "Terminal state completed \u00B7 runtime stop stop"},
        {KORVELTurnState::streaming, std::nullopt, RuntimeGenerationStopReason::length, "Terminal event recorded",
         "Terminal state streaming \u00B7 runtime stop length"},
        {KORVELTurnState::cancelled, std::nullopt, RuntimeGenerationStopReason::cancelled, "Generation cancelled",
         "Terminal state cancelled \u00B7 runtime stop cancelled"},
        {KORVELTurnState::failed, RuntimeErrorCode::insufficientMemory, RuntimeGenerationStopReason::length, "Generation failed",
         "Terminal state failed \u00B7 error insufficientMemory"},
        {KORVELTurnState::failed, RuntimeErrorCode::modelLoadFailed, std::nullopt, "Generation failed",
         "Terminal state failed \u00B7 error modelLoadFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        KORVELTurn turn = assistant(c.state);
        turn.errorCode = c.error;
        KORVELGenerationMetrics recorded = metrics();
        // 120 lies after the default creation time of 100, which puts the terminal event at index
        // 1.
        recorded.terminalAt = Date{120};
        recorded.runtimeStopReason = c.stop;
        turn.generationMetrics = recorded;
        const auto events = TurnLifecycleProjection::events(turn);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].kind, Kind::terminal);
        EXPECT_EQ(events[1].label, c.label);
        EXPECT_EQ(events[1].detail, c.detail);
    }
}

// With every time at 100, sorting by time alone would leave the order open. Kind breaks the tie,
// running from request capture to terminal. No last chunk time is set, so five events are
// expected.
TEST(TurnLifecycleProjection, EventsOfOneInstantKeepKindOrder) {
    KORVELTurn turn = assistant(KORVELTurnState::completed, 100);
    KORVELGenerationMetrics recorded = metrics();
    recorded.terminalAt = Date{100};
    recorded.firstChunkAt = Date{100};
    recorded.generationStartedAt = Date{100};
    turn.generationMetrics = recorded;
    KORVELRequestSnapshot snapshot;
    snapshot.capturedAt = Date{100};
    turn.requestSnapshot = snapshot;
    EXPECT_EQ(kinds(TurnLifecycleProjection::events(turn)),
              (std::vector<Kind>{Kind::requestCaptured, Kind::assistantTurnCreated, Kind::generationStarted, Kind::firstChunk,
                                 Kind::terminal}));
}

TEST(TurnLifecycleEvent, IdentifierRawValuesEqualityAndHashing) {
    const TurnLifecycleEvent first{Kind::firstChunk, Date{1.5}, "First chunk received", "First persisted stream observation"};
    EXPECT_EQ(first.id(), "3-1.5");
    struct Case {
        Kind kind;
        double seconds;
        std::string id;
    };
    // Covers how the seconds are written: whole numbers have no decimal point, 0.1 stays short,
    // and 1e21 uses an exponent. For -2.25 the separator and the minus sign stand side by side,
    // giving "2--2.25".
    for (const Case& c : {Case{Kind::requestCaptured, 0, "0-0"}, Case{Kind::terminal, 788918400, "5-788918400"},
                          Case{Kind::lastChunk, 0.1, "4-0.1"}, Case{Kind::generationStarted, -2.25, "2--2.25"},
                          Case{Kind::assistantTurnCreated, 788918400.123, "1-788918400.123"}, Case{Kind::terminal, 1e21, "5-1e+21"}}) {
        EXPECT_EQ((TurnLifecycleEvent{c.kind, Date{c.seconds}, "", ""}).id(), c.id);
    }

    // Raw values 0 to 5 convert to a kind and back unchanged. The neighbours -1 and 6 give an
    // empty optional, so a new kind would need this range extended.
    for (int raw = 0; raw <= 5; ++raw) {
        ASSERT_TRUE(TurnLifecycleEvent::kindFromRawValue(raw));
        EXPECT_EQ(TurnLifecycleEvent::rawValue(*TurnLifecycleEvent::kindFromRawValue(raw)), raw);
    }
    EXPECT_FALSE(TurnLifecycleEvent::kindFromRawValue(-1));
    EXPECT_FALSE(TurnLifecycleEvent::kindFromRawValue(6));

    // Every field takes part in equality and hashing.
    std::unordered_set<TurnLifecycleEvent> set{first};
    EXPECT_TRUE(set.contains(first));
    // Four copies, each with one field changed. Each must differ from the original and be absent
    // from the set, which holds only the original.
    std::vector<TurnLifecycleEvent> others(4, first);
    others[0].kind = Kind::lastChunk;
    others[1].occurredAt = Date{2};
    others[2].label = "x";
    others[3].detail = "x";
    for (const TurnLifecycleEvent& other : others) {
        EXPECT_NE(other, first);
        EXPECT_FALSE(set.contains(other));
    }
}

}  // namespace korvel
