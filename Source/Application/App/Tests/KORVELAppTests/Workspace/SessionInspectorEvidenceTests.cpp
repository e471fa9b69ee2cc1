/*
 * Tests the small pure functions that derive what the session views show from a session's turns or
 * from a memory decision. Sessions are built in memory, with a user turn and its reply linked by a
 * shared request identifier. Lookups return pointers into the session, so results are compared by
 * address and the turns must not be changed while such pointers are in use. The other tests cover
 * equality and hashing of view state, and the exact text for each memory reason.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Application/Workspace/CompanionReplyPresentation.h"
#include "Application/Workspace/LocalMemoryAdmissionPresentation.h"
#include "Application/Workspace/SessionInspectorEvidenceResolver.h"
#include "Application/Workspace/SessionInspectorPresentationContract.h"
#include "Application/Workspace/SessionTranscriptFollowRevision.h"

using namespace korvel;

namespace {

// The request identifier is what links turns, so passing the same one twice makes a question and
// its reply. A snapshot is attached only when a model name is given, and that name then serves as
// its label in the expectations.
KORVELTurn turnOf(KORVELTurnRole role, const UUID& requestID, std::optional<std::string> snapshotModel = std::nullopt) {
    KORVELTurn turn;
    turn.id = UUID::random();
    turn.requestID = requestID;
    turn.role = role;
    if (snapshotModel) {
        KORVELRequestSnapshot snapshot;
        snapshot.requestID = requestID;
        snapshot.modelID = *snapshotModel;
        turn.requestSnapshot = snapshot;
    }
    return turn;
}

// Turns an absent snapshot into an empty optional, so the table below can state its expectation as
// a model name or nothing.
std::optional<std::string> snapshotModel(const KORVELRequestSnapshot* snapshot) {
    if (snapshot == nullptr) return std::nullopt;
    return snapshot->modelID;
}

}  // namespace

TEST(SessionInspectorEvidenceResolver, FindsTheTurnItsReplyAndItsEvidence) {
    const UUID answered = UUID::random();
    const UUID unanswered = UUID::random();
    const UUID shared = UUID::random();
    KORVELSession session;
    // The cases below refer to these turns by index, so inserting or moving one changes their
    // meaning. Indices 0 and 1 are an answered request, 2 has no reply, 3 to 6 share one request,
    // and 7 is a reply with no user turn.
    session.turns = {
        turnOf(KORVELTurnRole::user, answered, "user-snapshot"),
        turnOf(KORVELTurnRole::assistant, answered),
        turnOf(KORVELTurnRole::user, unanswered),
        turnOf(KORVELTurnRole::user, shared),                   // no snapshot: skipped
        turnOf(KORVELTurnRole::user, shared, "first-with-one"),
        turnOf(KORVELTurnRole::user, shared, "second-with-one"),
        turnOf(KORVELTurnRole::assistant, shared, "own"),
        turnOf(KORVELTurnRole::assistant, UUID::random()),
    };
    // A reference, not a copy: the resolver returns addresses inside `session.turns`, and a copied
    // vector would have different ones.
    const auto& t = session.turns;
    namespace R = SessionInspectorEvidenceResolver;

    // selectedTurn
    EXPECT_EQ(R::selectedTurn(std::nullopt, session), nullptr);
    // An identifier that is no longer in the session selects nothing; there is no fall-back to
    // another turn.
    EXPECT_EQ(R::selectedTurn(UUID::random(), session), nullptr);
    EXPECT_EQ(R::selectedTurn(t[2].id, session), &t[2]);

    // assistantTurn
    struct AssistantCase {
        const char* name;
        const KORVELTurn* turn;
        const KORVELTurn* expected;
    };
    // The lookup accepts a null turn, so the result of a failed selection can be passed straight
    // on. For `t[0]` it finds `t[1]` through the shared request identifier, while `t[2]` has no
    // partner and gives null.
    const std::vector<AssistantCase> assistants{
        {"no turn", nullptr, nullptr},
        {"an assistant turn is its own reply", &t[1], &t[1]},
        {"a user turn's reply", &t[0], &t[1]},
        {"a user turn never answered", &t[2], nullptr},
    };
    for (const auto& c : assistants) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(R::assistantTurn(c.turn, session), c.expected);
    }

    // snapshot
    struct SnapshotCase {
        const char* name;
        const KORVELTurn* turn;
        std::optional<std::string> expected;
    };
    // A turn's own snapshot comes first, then the first one found on a user turn of the same
    // request. For `t[3]`, which has none, the search passes over it and stops at `t[4]`, so
    // "second-with-one" is never reached. The reply `t[6]` also has a snapshot, but it serves that
    // turn itself.
    const std::vector<SnapshotCase> snapshots{
        {"no turn", nullptr, std::nullopt},
        {"the user turn's own", &t[0], "user-snapshot"},
        {"an assistant turn without one takes its user turn's", &t[1], "user-snapshot"},
        {"an assistant turn's own wins over its user turns'", &t[6], "own"},
        {"the first user turn with one wins", &t[3], "first-with-one"},
        {"nothing recorded", &t[2], std::nullopt},
        {"an assistant turn whose request has none", &t[7], std::nullopt},
    };
    for (const auto& c : snapshots) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snapshotModel(R::snapshot(c.turn, session)), c.expected);
    }
}

TEST(SessionInspectorPresentationContract, SelectionsCompareSectionsByMembership) {
    using Section = SessionInspectorPresentationContract::Section;
    using Selection = SessionInspectorPresentationContract::Selection;
    const UUID turn = UUID::random();
    // The two selections receive the same sections in opposite orders, so equality must not depend
    // on the order of insertion.
    Selection first{turn, false, {}};
    first.expandedSections.insert(Section::contextSent);
    first.expandedSections.insert(Section::generationLifecycle);
    Selection second{turn, false, {}};
    second.expandedSections.insert(Section::generationLifecycle);
    second.expandedSections.insert(Section::contextSent);
    EXPECT_EQ(first, second);
    // From here each comparison differs in one field: the collapse flag, the turn, or the set of
    // sections, where a subset is not enough.
    second.collapsesSessionMetadata = true;
    EXPECT_NE(first, second);
    EXPECT_NE(first, (Selection{UUID::random(), false, first.expandedSections}));
    EXPECT_NE(first, (Selection{turn, false, {Section::contextSent}}));
}

TEST(SessionTranscriptFollowRevision, CountsOutputBytesAndHashesLikeItCompares) {
    KORVELSession session;
    session.id = UUID::random();
    KORVELTurn reply = turnOf(KORVELTurnRole::assistant, UUID::random());
    reply.state = KORVELTurnState::streaming;
    reply.text = "abc";
    session.turns = {reply};
    // Kept as a value so that it still describes the three-byte text after the session is changed
    // below.
    const auto before = SessionTranscriptFollowRevision::of(session);
    EXPECT_EQ(before, SessionTranscriptFollowRevision::of(session));
    // Equal revisions must hash equally, or the unordered set at the end could hold the same
    // revision twice.
    EXPECT_EQ(std::hash<SessionTranscriptFollowRevision>{}(before), std::hash<SessionTranscriptFollowRevision>{}(SessionTranscriptFollowRevision::of(session)));

    // One streamed chunk of "é" is two bytes.
    session.turns[0].text += "\u00E9";
    // The text grows from 3 to 5 bytes but only from 3 to 4 characters, so a count of characters
    // would fail here.
    const auto after = SessionTranscriptFollowRevision::of(session);
    EXPECT_EQ(after.latestOutputUTF8Count, before.latestOutputUTF8Count + 2);
    EXPECT_NE(after, before);

    // Reasoning segments are measured the way the complete output joins them.
    KORVELTurn reasoned = reply;
    // The copy keeps the identifier and state of `reply`; what changes is its output.
    reasoned.text = "final";
    reasoned.reasoningSegments = std::vector<KORVELReasoningSegment>{};
    KORVELReasoningSegment thinking;
    thinking.text = "thinking\u2026";
    reasoned.reasoningSegments->push_back(thinking);
    session.turns = {reasoned};
    // The expected size comes from the joined output itself, so this test does not repeat how
    // segments and text are put together. The ellipsis alone takes three bytes of UTF-8.
    EXPECT_EQ(SessionTranscriptFollowRevision::of(session).latestOutputUTF8Count,
              static_cast<std::int64_t>(reasoned.completeModelOutput().size()));

    // All three revisions come from one session and one turn identifier, so the set keeps them
    // apart by what the output contributes.
    std::unordered_set<SessionTranscriptFollowRevision> revisions{before, after, SessionTranscriptFollowRevision::of(session)};
    EXPECT_EQ(revisions.size(), 3u);
}

TEST(CompanionReplyPresentation, VisibleAssistantIsTheLatestUnlessHidden) {
    KORVELSession session;
    // A session without turns has no reply to show and gives null.
    EXPECT_EQ(CompanionReplyPresentation::visibleAssistant(session, std::nullopt), nullptr);
    // A user turn comes last on purpose: the latest reply is not the last turn, so the search has
    // to pass over it.
    session.turns = {turnOf(KORVELTurnRole::assistant, UUID::random()), turnOf(KORVELTurnRole::user, UUID::random()),
                     turnOf(KORVELTurnRole::assistant, UUID::random()), turnOf(KORVELTurnRole::user, UUID::random())};
    // Taken after the assignment above, since replacing the vector's contents would invalidate an
    // earlier pointer.
    const KORVELTurn* latest = &session.turns[2];
    struct Case {
        const char* name;
        std::optional<UUID> hiding;
        const KORVELTurn* expected;
    };
    // Hiding applies to the latest reply alone. Hiding turn 0 changes nothing, and hiding turn 2
    // shows no reply at all; the older reply at turn 0 does not take its place, so stale text
    // can't reappear.
    const std::vector<Case> cases{
        {"nothing hidden", std::nullopt, latest},
        {"another turn hidden", session.turns[0].id, latest},
        {"the latest hidden: no fall-back", latest->id, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CompanionReplyPresentation::visibleAssistant(session, c.hiding), c.expected);
    }
}

TEST(LocalMemoryAdmissionPresentation, EveryReasonHasItsText) {
    using R = LocalMemoryReasonCode;
    // The texts are compared in full, so a change of wording has to be made here too. The last
    // entry has no reason and must still give a usable message, different from those of the named
    // reasons.
    const std::vector<std::pair<std::optional<R>, std::string>> cases{
        {R::admittedMeasuredEnvelope,
         "KORVEL could not complete the Local memory reservation. Try again. If the problem continues, contact support."},
        {R::unknownRequiredCapacity,
         "KORVEL does not have a verified memory requirement for the selected Local model. Choose another installed model or "
         "contact support."},
        {R::insufficientEffectiveBudget,
         "This operation exceeds the available Local memory budget. Choose a smaller model, reduce the transmitted context, finish "
         "another Local request, or increase the limit in Settings > Models."},
        {R::pressureBlocksNewWork,
         "The system is reporting high memory pressure. Close other apps or wait for memory pressure to fall, then try again."},
        {R::arithmeticOverflow,
         "KORVEL could not calculate a safe memory reservation. Reduce the request size or choose a smaller Local model, then try "
         "again. If the problem continues, contact support."},
        {R::hostMemoryUnavailable,
         "KORVEL could not read this computer\u2019s system memory status. Try again. If the problem continues, contact support."},
        {R::staleHostMemorySnapshot, "The system memory reading is out of date. Try again."},
        {R::insufficientHostMemory,
         "This computer currently has insufficient available memory for this operation. Close other apps or finish another Local "
         "request, then try again."},
        {std::nullopt,
         "KORVEL could not safely reserve Local memory for this operation. Finish another Local request or reduce the transmitted "
         "context, then try again."},
    };
    for (const auto& [reason, text] : cases) {
        // The trace prints the expected text, which identifies the failing case without a name for
        // each reason.
        SCOPED_TRACE(text);
        EXPECT_EQ(LocalMemoryAdmissionPresentation::message(reason), text);
    }
    // The typographic apostrophe makes the text 115 bytes of UTF-8.
    EXPECT_EQ(LocalMemoryAdmissionPresentation::message(R::hostMemoryUnavailable).size(), 115u);
}
