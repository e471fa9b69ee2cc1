/*
 * Checks how a Session, a running request and the reader's activity are turned into the status
 * text, animation and permitted actions of the companion. Small builders make Sessions and inputs,
 * and `CompanionPresentation::make` turns those inputs into a presentation that the tests inspect.
 * The inputs point at the Session instead of owning it, so a test can change the Session
 * afterwards and build again. A last test covers how sprite presentations compare.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionPresentation.h"
#include "Companion/CompanionSpritePresentation.h"
#include "KORVELPlatform/Async/TestExecutor.h"

namespace korvel {
namespace {

using A = CompanionAnimation;
using Phase = SessionRequestPhase::Case;
using Inputs = CompanionPresentation::Inputs;

// Gives each turn a random id, so turns can be told apart by identity. The default text is not
// empty, because an answer without text cannot be read aloud.
KORVELTurn turn(KORVELTurnRole role, KORVELTurnState state, std::string text = "Some words") {
    KORVELTurn t;
    t.id = UUID::random();
    t.role = role;
    t.state = state;
    t.text = std::move(text);
    return t;
}

// A Session whose last turn is an assistant turn in `state`.
KORVELSession sessionEndingIn(std::optional<KORVELTurnState> state) {
    KORVELSession session;
    session.id = UUID::random();
    session.title = "Weekend plans";
    session.turns.push_back(turn(KORVELTurnRole::user, KORVELTurnState::completed));
    // Without a state, the user's turn stays last and the Session has no answer.
    if (state) session.turns.push_back(turn(KORVELTurnRole::assistant, *state));
    return session;
}

// The Session is held by pointer and must outlive the inputs. The reader is off unless a test asks
// for it.
Inputs inputsFor(const KORVELSession* session, bool readerEnabled = false) {
    Inputs inputs;
    inputs.session = session;
    inputs.readerEnabled = readerEnabled;
    return inputs;
}

// The stage alone is enough to replace the phase's text: with this progress a generating request
// reports that it is reading input.
RuntimeRequestProgress reading() {
    RuntimeRequestProgress progress;
    progress.stage = RuntimeRequestProgressStage::readingInput;
    progress.completedUnits = 10;
    progress.totalUnits = 100;
    return progress;
}

// Each row of the status table from the one condition that selects it.
TEST(CompanionPresentation, EachConditionAloneGivesItsStatusAndAnimation) {
    // `arrange` may change the Session, the inputs or both, starting from a completed answer with
    // the reader enabled and no request.
    struct Row {
        const char* name;
        std::function<void(KORVELSession&, Inputs&)> arrange;
        std::string status;
        A animation;
    };
    const UUID request = UUID::random();
    const auto requestIn = [&](Phase phase) {
        // Captures by copy because the returned function outlives this call; a reference to
        // `phase` would dangle by the time the row runs.
        return [=](KORVELSession&, Inputs& in) {
            in.requestID = request;
            in.phase.kind = phase;
        };
    };
    // The rows also show which condition wins. The starting Session alone gives "Response ready",
    // yet a request, an archived Session or active reading replaces that text. A streaming answer
    // with no request counts as "Ready", so the turn's state alone does not make the companion
    // look busy.
    const std::vector<Row> rows = {
        {"no Session", [](KORVELSession&, Inputs& in) { in.session = nullptr; }, "Open Companion Mode to start a conversation", A::idle},
        {"disconnect", [&](KORVELSession& s, Inputs& in) {
             // The provider target is the only difference from the hard stop row below, and it
             // turns the offer into a disconnect.
             s.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt};
             in.requestID = request;
             in.isStopping = in.offersHardStop = true;
         }, "Disconnect available", A::waiting},
        {"hard stop", [&](KORVELSession&, Inputs& in) {
             // The request is needed here. The row after this sets the same two flags without one
             // and gets only the stopping text.
             in.requestID = request;
             in.isStopping = in.offersHardStop = true;
         }, "Hard Stop available", A::waiting},
        {"stopping without a request", [](KORVELSession&, Inputs& in) { in.isStopping = in.offersHardStop = true; }, "Stopping\u2026", A::waiting},
        {"reading aloud", [](KORVELSession& s, Inputs& in) { in.readerActivity = ReaderActivity::speaking(s.turns.back().id.uuidString(), 1, 2, false); },
         "Reading aloud", A::working},
        {"waiting for text", [](KORVELSession& s, Inputs& in) { in.readerActivity = ReaderActivity::waitingForMoreText(s.turns.back().id.uuidString()); },
         "Waiting for more text", A::waiting},
        {"archived", [](KORVELSession& s, Inputs&) { s.isArchived = true; }, "Archived Session", A::idle},
        {"completed", [](KORVELSession&, Inputs&) {}, "Response ready", A::review},
        {"cancelled", [](KORVELSession& s, Inputs&) { s.turns.back().state = KORVELTurnState::cancelled; }, "Response stopped", A::idle},
        {"failed", [](KORVELSession& s, Inputs&) { s.turns.back().state = KORVELTurnState::failed; }, "Response needs attention", A::failed},
        {"streaming", [](KORVELSession& s, Inputs&) { s.turns.back().state = KORVELTurnState::streaming; }, "Ready", A::idle},
        {"queued", requestIn(Phase::waiting), "Waiting for capacity", A::waiting},
        {"request idle", requestIn(Phase::idle), "Preparing request", A::working},
        {"releasing", requestIn(Phase::releasingModel), "Releasing model", A::waiting},
        {"loading", requestIn(Phase::preparingModel), "Preparing model", A::working},
        {"preflighting", requestIn(Phase::preflighting), "Preparing request", A::working},
        {"generating", requestIn(Phase::generating), "Generating response", A::working},
        {"with progress", [&](KORVELSession& s, Inputs& in) {
             // `requestIn` returns a function, which is called at once to set the request and
             // phase before the progress is added.
             requestIn(Phase::generating)(s, in);
             in.progress = reading();
         }, "Reading input", A::working},
    };
    for (const Row& row : rows) {
        // A fresh Session for each row, so changes made by one `arrange` cannot reach the next.
        KORVELSession session = sessionEndingIn(KORVELTurnState::completed);
        Inputs inputs;
        // Set before `arrange` runs, so a row can replace the pointer with null, and changes to
        // the Session are seen through it.
        inputs.session = &session;
        inputs.readerEnabled = true;
        row.arrange(session, inputs);
        const CompanionPresentation p = CompanionPresentation::make(inputs);
        EXPECT_EQ(p.status, row.status) << row.name;
        EXPECT_EQ(p.animation, row.animation) << row.name;
    }
}

// Follows what the presentation reports besides the status: which turn is being read, which
// actions are open and how an ended answer is shown.
TEST(CompanionPresentation, FlagsSourcesAndReactionsFollowTheSessionTheRequestAndTheReader) {
    // No Session: nothing applies, even while the Reader speaks.
    Inputs none;
    none.readerEnabled = true;
    none.readerActivity = ReaderActivity::speaking("A", 1, 1, false);
    const CompanionPresentation empty = CompanionPresentation::make(none);
    EXPECT_EQ(empty.sessionTitle, "No Session selected");
    EXPECT_FALSE(empty.canFocusComposer || empty.canStop || empty.canRead || empty.isProvider);
    EXPECT_EQ(empty.readingSourceID, std::nullopt);

    // A failed answer before the last user turn: it still needs attention.
    KORVELSession failed = sessionEndingIn(KORVELTurnState::failed);
    // The turns are now user, failed answer, user, so the failed answer sits at index 1. The
    // status must look back to the latest answer instead of judging the last turn.
    failed.turns.push_back(turn(KORVELTurnRole::user, KORVELTurnState::completed));
    const CompanionPresentation attention = CompanionPresentation::make(inputsFor(&failed));
    EXPECT_EQ(attention.status, "Response needs attention");
    EXPECT_EQ(attention.terminalReaction, A::failed);
    EXPECT_EQ(attention.latestAssistantID, failed.turns[1].id);

    // A preview, or another Session's turn, is no reading of this Session.
    KORVELSession session = sessionEndingIn(KORVELTurnState::completed);
    Inputs in = inputsFor(&session);
    // The last argument marks a preview. Even with the id of this Session's own answer it gives no
    // reading source, and the status stays that of the completed answer.
    in.readerActivity = ReaderActivity::speaking(session.turns.back().id.uuidString(), 1, 1, true);
    EXPECT_EQ(CompanionPresentation::make(in).readingSourceID, std::nullopt);
    EXPECT_EQ(CompanionPresentation::make(in).status, "Response ready");
    in.readerActivity = ReaderActivity::speaking(UUID::random().uuidString(), 1, 1, false);
    EXPECT_EQ(CompanionPresentation::make(in).readingSourceID, std::nullopt);
    // The turn id counts only as upper-case text.
    std::string lower = session.turns.back().id.uuidString();
    // The cast to `unsigned char` is required because `tolower` is undefined for negative values
    // other than `EOF`.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    in.readerActivity = ReaderActivity::speaking(lower, 1, 1, false);
    EXPECT_EQ(CompanionPresentation::make(in).readingSourceID, std::nullopt);

    // Archived with a request: the phase speaks, and the composer may not take the focus.
    session.isArchived = true;
    // Compare the archived row in the table above: with a request running, the phase replaces the
    // archived text and stopping stays possible, while the composer remains closed.
    Inputs archived = inputsFor(&session);
    archived.phase.kind = Phase::generating;
    archived.requestID = UUID::random();
    const CompanionPresentation running = CompanionPresentation::make(archived);
    EXPECT_EQ(running.status, "Generating response");
    EXPECT_FALSE(running.canFocusComposer);
    EXPECT_TRUE(running.canStop);
    EXPECT_EQ(running.terminalReaction, std::nullopt);  // no reaction while a request runs
}

// `shown` stands for what the user saw when choosing an action, and the argument for the state at
// that moment. An action is allowed only if it still fits both.
TEST(CompanionPresentation, ActionsAreCheckedAgainstWhatIsShownNow) {
    KORVELSession session = sessionEndingIn(KORVELTurnState::completed);
    const std::string source = session.turns.back().id.uuidString();
    Inputs in = inputsFor(&session, true);
    in.readerActivity = ReaderActivity::speaking(source, 1, 3, false);
    const CompanionPresentation shown = CompanionPresentation::make(in);
    EXPECT_TRUE(shown.permitsReadingStop(shown));
    EXPECT_TRUE(shown.permitsReadLatest(shown));

    in.readerActivity = ReaderActivity::idle();
    // Reading has ended since `shown` was made, so there is nothing left to stop.
    EXPECT_FALSE(shown.permitsReadingStop(CompanionPresentation::make(in)));
    // The copy keeps the old turns with their ids. Only the added answer differs, so the refusal
    // comes from the latest answer no longer being the one that was shown.
    KORVELSession newer = session;
    newer.turns.push_back(turn(KORVELTurnRole::user, KORVELTurnState::completed));
    newer.turns.push_back(turn(KORVELTurnRole::assistant, KORVELTurnState::completed));
    EXPECT_FALSE(shown.permitsReadLatest(CompanionPresentation::make(inputsFor(&newer, true))));
    // The same Session and the same latest answer, but with the reader switched off.
    EXPECT_FALSE(shown.permitsReadLatest(CompanionPresentation::make(inputsFor(&session, false))));
    KORVELSession silent = sessionEndingIn(KORVELTurnState::completed);
    silent.turns.back().text.clear();
    EXPECT_FALSE(CompanionPresentation::make(inputsFor(&silent, true)).canRead);
}

TEST(CompanionSpritePresentation, TheReadersPublisherCountsByIdentity) {
    TestExecutor executor;
    // Two publishers in the same fresh state, so only their addresses can tell them apart. They
    // must outlive the presentations, which keep plain pointers to them.
    ReaderSpeechProgress first(executor), second(executor);
    CompanionSpritePresentation a;
    a.speechProgress = &first;
    // The copy shares the pointer and so compares equal; pointing it at the other publisher is
    // enough to make the two differ.
    CompanionSpritePresentation b = a;
    EXPECT_EQ(a, b);
    b.speechProgress = &second;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace korvel
