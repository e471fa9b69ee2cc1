/*
 * Checks what becomes of a prompt that waits for its model: when its failure may be recorded,
 * whether the Session still selects the model it was made for, and how an answer given by the
 * application itself is stored. The tests set Sessions and pending submissions directly on a
 * loaded model and call its methods on the main executor. Request snapshots tie the parts
 * together, as they carry the request id, the model, the prompt and the time of capture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/timezone.h>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// Each call draws a new request id. The prompt set here is the text later expected in the user's
// turn.
KORVELRequestSnapshot snapshotFor(const std::string& modelID, const std::string& revision, Date capturedAt) {
    KORVELRequestSnapshot snapshot;
    snapshot.requestID = UUID::random();
    snapshot.capturedAt = capturedAt;
    snapshot.modelID = modelID;
    snapshot.modelRevision = revision;
    snapshot.directPrompt = "What is your name?";
    return snapshot;
}

class WorkspacePendingSubmissionsTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    void SetUp() override {
        // The expected titles are made for UTC, so the default zone must agree or they would
        // depend on the machine. ICU takes ownership of the zone, and the setting holds for the
        // whole process.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        makeLoaded();
    }
};

// A failure is recorded only if its request id is that of the pending submission, so a late
// failure of an earlier request cannot mark a newer prompt.
TEST_F(WorkspacePendingSubmissionsTests, OnlyTheSubmissionsOwnRequestCanFailIt) {
    const UUID sessionID = UUID::random();
    const PendingSessionSubmission current{UUID::random(), "Now", Date{5}, "CM-local", std::nullopt};
    onMain([&] {
        EXPECT_EQ(model->pendingSubmission(sessionID), std::nullopt);
        // Failing a Session that has nothing pending must not create an entry.
        model->failPendingSubmission(sessionID, current.requestID, "Nothing to fail.");
        EXPECT_TRUE(model->pendingSessionSubmissions().empty());

        model->pendingSessionSubmissions.set({{sessionID, current}});
        model->failPendingSubmission(sessionID, UUID::random(), "Too late.");
        EXPECT_EQ(model->pendingSubmission(sessionID), current);
        model->failPendingSubmission(sessionID, current.requestID, "The selected model could not be loaded.");
        EXPECT_EQ(model->pendingSubmission(sessionID)->failureMessage, "The selected model could not be loaded.");
        // Only the failure text is added, and the prompt stays with the submission.
        EXPECT_EQ(model->pendingSubmission(sessionID)->prompt, "Now");
    });
}

TEST_F(WorkspacePendingSubmissionsTests, ASelectionMatchesTheModelTheRequestWasMadeFor) {
    KORVELSession session = sampleSession("S", Date{1});
    session.selectedModelID = "CM-a";
    session.selectedModelRevision = "r1";
    // Ran on CM-fallback f1 in place of CM-a r1. It has to match a Session that selects CM-a r1,
    // so the comparison uses the replaced model whenever one is named.
    KORVELRequestSnapshot fallback = snapshotFor("CM-fallback", "f1", Date{2});
    fallback.fallbackFromModelID = "CM-a";
    fallback.fallbackFromModelRevision = "r1";
    // Keeps its revision r1 but has no model id, which is enough to rule out a match.
    KORVELSession unselected = session;
    unselected.selectedModelID.reset();
    // Holds the Session by reference, so the Sessions above must outlive the rows.
    struct Row {
        const char* name;
        const KORVELSession& session;
        KORVELRequestSnapshot snapshot;
        bool matches;
    };
    const std::vector<Row> rows = {
        {"same model and revision", session, snapshotFor("CM-a", "r1", Date{2}), true},
        {"other revision", session, snapshotFor("CM-a", "r2", Date{2}), false},
        {"other model", session, snapshotFor("CM-b", "r1", Date{2}), false},
        {"fallback compares the replaced model", session, fallback, true},
        {"no Local selection", unselected, snapshotFor("CM-a", "r1", Date{2}), false},
    };
    onMain([&] {
        for (const Row& row : rows) EXPECT_EQ(model->sessionSelectionMatches(row.session, row.snapshot), row.matches) << row.name;
    });
}

// Both turns are written in one step, already completed, and nothing is left pending.
TEST_F(WorkspacePendingSubmissionsTests, AnAnswerOfTheApplicationIsAFinishedExchange) {
    KORVELSession companion = sampleSession("", Date::fromUnixTime(1741500000));
    companion.companionCharacter = KORVELCompanionCharacter::oska;
    // A title in the generated form, made from the creation time. That is what allows the model to
    // replace it with one made from the time of the request.
    companion.title = CompanionSessionTitle::make(companion.createdAt, KORVELCompanionCharacter::oska, "UTC");
    KORVELSession written = sampleSession("Trip planning", Date{1});
    onMain([&] { model->sessions.set({companion, written}); });
    const KORVELRequestSnapshot snapshot = snapshotFor("CM-a", "r1", Date::fromUnixTime(1741525509));
    // Set 91 seconds after the capture, so the checks can tell which fields take the time of the
    // request and which the time of the answer.
    clock = Date::fromUnixTime(1741525600);
    onMain([&] {
        // The third argument picks the Session by its place in the list. No character is given
        // here, so the first Session keeps the one it has.
        model->acceptAppModelDisclosure("I’m NYLA, your personal AI Assistant.", snapshot, 0, std::nullopt);
        model->acceptAppModelDisclosure("I’m KORVEL, your personal companion.", snapshot, 1, KORVELCompanionCharacter::korvel);
    });
    executor.runUntilIdle();
    onMain([&] {
        const KORVELSession renamed = model->sessions()[0];
        EXPECT_EQ(renamed.title, CompanionSessionTitle::make(snapshot.capturedAt, KORVELCompanionCharacter::oska, "UTC"));
        ASSERT_EQ(renamed.turns.size(), 2u);
        EXPECT_EQ(renamed.turns[0].role, KORVELTurnRole::user);
        EXPECT_EQ(renamed.turns[0].text, "What is your name?");
        EXPECT_EQ(renamed.turns[0].completedAt, snapshot.capturedAt);
        EXPECT_FALSE(renamed.turns[0].origin.has_value());
        EXPECT_EQ(renamed.turns[1].role, KORVELTurnRole::assistant);
        EXPECT_EQ(renamed.turns[1].state, KORVELTurnState::completed);
        EXPECT_EQ(renamed.turns[1].origin, KORVELTurnOrigin::appModelDisclosure);
        EXPECT_EQ(renamed.turns[1].createdAt, snapshot.capturedAt);
        // The assistant's turn begins at the capture and ends at the clock, whereas the user's
        // turn is complete at the capture.
        EXPECT_EQ(renamed.turns[1].completedAt, clock);
        EXPECT_EQ(renamed.turns[1].requestSnapshot, snapshot);
        EXPECT_EQ(renamed.updatedAt, clock);

        // A title the user wrote stays; the requested character binds the Session.
        const KORVELSession kept = model->sessions()[1];
        EXPECT_EQ(kept.title, "Trip planning");
        EXPECT_EQ(kept.companionCharacter, KORVELCompanionCharacter::korvel);
        EXPECT_TRUE(model->pendingSessionSubmissions().empty());
    });
    // One save for each Session, although each gained two turns and a changed title or character.
    EXPECT_EQ(repository->calls().size(), 2u);
}

}  // namespace
}  // namespace korvel
