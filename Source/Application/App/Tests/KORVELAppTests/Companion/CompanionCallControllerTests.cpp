/*
 * Drives the call controller on a scripted workspace, a recording voice and a clock that tests
 * move by hand with advance. A start first passes its checks, then opens a call on the state and
 * hands the conversation a set of callbacks; tests call those callbacks directly to play the part
 * of the conversation. A monitor task runs beside the call and ends it when its conditions change
 * or the conversation stops. Calls into the controller go through onMain, and table tests rebuild
 * state and workspace for a row where rows must not affect each other. The last test swaps the
 * scripted workspace for one backed by a real workspace model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Application/Companion/WorkspaceCompanionCallWorkspace.h"
#include "Support/CompanionCallFixture.h"
#include "Support/TemporaryUserDefaults.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

using Controller = CompanionCallController;
using Phase = CompanionVoiceInputState;

class CompanionCallControllerTest : public ::testing::Test, public CompanionCallFixture {
protected:
    // An empty result means that a call may start. The Reader is a parameter so that a test can
    // ask the same question with and without one.
    std::optional<std::string> issue(const std::shared_ptr<ReaderService>& withReader) {
        return onMain([&] { return controller->startIssue(*port, withReader, *state); });
    }
    // Starts a call without files; its conversation runs.
    void startRunningCall() {
        // A failed assertion here returns from this helper, not from the test that called it.
        ASSERT_TRUE(start());
        ASSERT_EQ(voice().conversationStarts.size(), 1U);
    }
    // Needs at least one recorded start, since back() on an empty list is undefined. Ask again
    // after another start, because the newest entry is then a different one.
    RecordingVoice::ConversationStart& conversation() { return voice().conversationStarts.back(); }
    // The conversation is sending its turn, under its identity.
    UUID sendingTurn() {
        // Both parts matter to a submission: the sending flag must be set and the identity must be
        // the running conversation's own. Call it after a start, because the identity is
        // dereferenced without a check.
        voice().sending = true;
        return *voice().identity;
    }
};

TEST_F(CompanionCallControllerTest, StartIssuesAreCheckedInOrderAndEachStopsAtItsOwnText) {
    struct Row {
        const char* expected;
        std::function<void(CompanionCallControllerTest&)> apply;
    };
    const UUID previousCall = UUID::random();
    const UUID companionSession = UUID::random();
    // Each row spoils one condition of a state that could otherwise start, so the expected text
    // can come from that condition alone. The first two rows must keep their places: the loop
    // below uses rows[0] as the issue that wins over the others, and the last check skips it by
    // starting at index 1.
    const std::vector<Row> rows = {
        {Controller::alreadyOpenIssue,
         [](auto& t) {
             t.state->callSession = UUID::random();
             t.state->callStart = Date{0};
         }},
        {Controller::sessionsLoadingIssue, [](auto& t) { t.port->storeLoaded = false; }},
        {Controller::companionHiddenIssue, [](auto& t) { t.preferences.setEnabled(false); }},
        {Controller::voiceMessageIssue,
         [](auto& t) { t.voice().held = CompanionVoiceConversation::Capture{UUID::random(), t.context, "draft", std::nullopt}; }},
        {Controller::voiceMessageIssue, [](auto& t) { t.voice().input = Phase::preparing; }},
        {Controller::voiceMessageIssue, [](auto& t) { t.voice().input = Phase::listening; }},
        {Controller::voiceMessageIssue, [](auto& t) { t.voice().input = Phase::finalizing; }},
        {Controller::preparingAttachmentsIssue,
         [companionSession](auto& t) {
             // The preparation is begun for the Session that is both the conversation's and the
             // window's, and the assertion makes sure it was accepted; otherwise the row would
             // test a state with nothing being prepared.
             t.state->conversation = companionSession;
             t.state->windowSession = companionSession;
             ASSERT_TRUE(t.state->beginAttachmentPreparation(companionSession));
         }},
        {Controller::readerDisabledIssue, [](auto& t) { t.port->readerFeature = false; }},
        {Controller::operationRunningIssue, [](auto& t) { t.port->maintenanceAllowed = false; }},
        {Controller::previousCallEndingIssue,
         [previousCall](auto& t) {
             // A call Session without a start date is not an open call. Together with a request
             // still active in that Session it reads as the previous call ending, so this row gets
             // a different text from the first one.
             t.state->callSession = previousCall;
             t.port->activeRequestSessions.insert(previousCall);
         }},
        {"Choose a model for the companion.",
         [](auto& t) {
             // Answers only when asked about the fixture's own choice, so the row also fails if
             // the controller asks about another model or about none.
             t.port->modelIssue = [&t](const std::optional<CompanionModelChoice>& asked) -> std::optional<std::string> {
                 if (asked == t.choice) return "Choose a model for the companion.";
                 return std::nullopt;
             };
         }},
    };
    // The baseline: with nothing spoiled there is no issue. Without this check a row could pass
    // because of something wrong in the fixture itself.
    EXPECT_EQ(issue(reader), std::nullopt);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        CompanionCallControllerTest& self = *this;
        // Each row alone, on a fresh state.
        freshState();
        freshWorkspace();
        onMain([&] { rows[index].apply(self); });
        EXPECT_EQ(issue(reader), std::optional<std::string>(rows[index].expected)) << "row " << index;
        // A missing Reader must not change the answer, whichever issue is present.
        EXPECT_EQ(issue(nullptr), issue(reader)) << "row " << index;
        // The earlier rows still win over this one.
        if (index > 0) {
            onMain([&] { rows[0].apply(self); });
            EXPECT_EQ(issue(reader), std::optional<std::string>(Controller::alreadyOpenIssue)) << "row " << index;
        }
    }

    // With the store loading, every later issue stays unsaid.
    freshState();
    freshWorkspace();
    onMain([&] {
        // Starts at 1 because the open call of row 0 would hide everything else. The remaining
        // conditions then hold together, and the loading store has to be the one reported.
        for (std::size_t index = 1; index < rows.size(); ++index) rows[index].apply(*this);
        port->storeLoaded = false;
    });
    EXPECT_EQ(issue(reader), std::optional<std::string>(Controller::sessionsLoadingIssue));
}

TEST_F(CompanionCallControllerTest, AStartThatCannotOpenTheCallSaysWhyAndReturnsFalse) {
    struct Row {
        const char* name;
        std::function<void(CompanionCallControllerTest&)> apply;
        const char* reason;
        // Tells the two stages of a start apart. The first three rows fail before a call is open,
        // so there is nothing to end; the last two fail after it opened, so the start has to end
        // it again before returning false.
        bool callEnded;
    };
    const std::vector<Row> rows = {
        {"an issue", [](auto& t) { t.port->maintenanceAllowed = false; }, Controller::couldNotStartReason, false},
        {"the selection", [](auto& t) { t.port->selectionFailure = "A selected file is unavailable. Review Files to Send before starting Voice Chat."; },
         "A selected file is unavailable. Review Files to Send before starting Voice Chat.", false},
        {"no call Session", [](auto& t) { t.state->nextCallSession.reset(); }, Controller::couldNotStartReason, false},
        {"no call context", [](auto& t) { t.state->openCallContext.reset(); }, Controller::modelChangedBeforeStartReason, true},
        {"cannot send", [](auto& t) { t.port->sendAllowed = false; }, Controller::modelChangedBeforeStartReason, true},
    };
    for (const Row& row : rows) {
        freshState();
        freshWorkspace();
        row.apply(*this);
        // An older reason is put in place first, so that the check below proves the failed start
        // replaced it instead of leaving it there.
        onMain([&] { controller->setEndReason(std::string("The last call ended.")); });
        EXPECT_FALSE(start()) << row.name;
        EXPECT_EQ(reason(), std::optional<std::string>(row.reason)) << row.name;
        EXPECT_EQ(endCalls(), row.callEnded ? 1U : 0U) << row.name;
        EXPECT_FALSE(state->isCallOpen()) << row.name;
        EXPECT_TRUE(voice().conversationStarts.empty()) << row.name;
        // A failed start leaves no monitor behind, which could otherwise act on a later call.
        EXPECT_FALSE(controller->monitor()) << row.name;
    }
    // The selection is asked before any call is opened.
    EXPECT_EQ(std::count(state->calls.begin(), state->calls.end(), "beginCall"), 1);
}

TEST_F(CompanionCallControllerTest, ACallWithoutFilesStartsItsConversationAtOnce) {
    // Leaves a reason from an earlier call, which a successful start has to clear.
    onMain([&] { controller->setEndReason(std::string("The last call ended.")); });
    std::vector<std::string> heard;
    // The subscription is kept in a local so that the observation lasts for the whole test. The
    // callback logs the value after a change, with "none" for a cleared reason, so one successful
    // start should log exactly one "none".
    ObservationRegistrar::Subscription subscription = onMain([&] {
        return controller->registrar()->observe("endReason", [&](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) heard.push_back(controller->endReason().value_or("none"));
        });
    });
    // A selection that exists but lists no files counts as having no files: no preparation is
    // begun, and the conversation starts within the same start call.
    port->selection = CompanionVoiceAttachmentSelection{UUID::random(), {}, KORVELPDFProcessingMode::automatic};
    startRunningCall();
    EXPECT_EQ(reason(), std::nullopt);
    EXPECT_EQ(heard, std::vector<std::string>{"none"});
    onMain([&] { controller->setEndReason(std::nullopt); });
    EXPECT_EQ(heard.size(), 1U) << "an equal value is stored silently";

    EXPECT_TRUE(conversation().continuousCall);
    EXPECT_EQ(conversation().context, context);
    // The conversation is given the Reader weakly, so it does not keep the Reader alive, and a
    // Reader that has gone can be noticed at submission.
    EXPECT_EQ(conversation().reader.lock(), reader);
    EXPECT_FALSE(controller->attachmentPreparation());
    EXPECT_FALSE(controller->attachmentPreparationID());
    EXPECT_TRUE(std::find(port->calls.begin(), port->calls.end(), "beginPreparation") == port->calls.end());
    ASSERT_TRUE(controller->monitor());
    EXPECT_TRUE(onMain([&] { return conversation().validate(); }));

    // Nothing changes: the call keeps running.
    advance(2s);
    EXPECT_TRUE(state->isCallOpen());
    EXPECT_EQ(endCalls(), 0U);
    EXPECT_FALSE(controller->monitor()->isFinished());
}

TEST_F(CompanionCallControllerTest, TheMonitorEndsTheCallOnTheNextPassWhenItsCompanionModelOrAvailabilityChanges) {
    struct Row {
        const char* name;
        std::function<void(CompanionCallControllerTest&)> change;
        const char* reason;
    };
    // The first six rows make the call itself invalid and share one general reason. The last row
    // leaves the call valid but stops its conversation with a notice, and that notice becomes the
    // end reason in place of the general one.
    const std::vector<Row> rows = {
        {"archived", [](auto& t) { t.port->sessions[t.callID].isArchived = true; }, Controller::callChangedReason},
        {"model switched",
         [](auto& t) {
             t.state->openCallContext->modelChoice = CompanionModelChoice::local("other-model", "r2");
         },
         Controller::callChangedReason},
        {"model unavailable", [](auto& t) { t.port->modelIssue = [](const auto&) { return std::optional<std::string>("Gone."); }; },
         Controller::callChangedReason},
        {"companion hidden", [](auto& t) { t.preferences.setEnabled(false); }, Controller::callChangedReason},
        {"out of call mode", [](auto& t) { t.state->mode = CompanionDesktopState::InteractionMode::messages; },
         Controller::callChangedReason},
        {"Reader off", [](auto& t) { t.port->readerFeature = false; }, Controller::callChangedReason},
        {"conversation stopped", [](auto& t) { t.voice().stopConversation(std::string("Voice input could not continue.")); },
         "Voice input could not continue."},
    };
    for (const Row& row : rows) {
        freshState();
        freshWorkspace();
        ASSERT_TRUE(start()) << row.name;
        // Gives the monitor time to pass over an unchanged call first. The change comes at 250 ms
        // and the call must have ended by 350 ms, so the monitor has 100 ms to notice it.
        advance(250ms);
        ASSERT_EQ(endCalls(), 0U) << row.name;
        onMain([&] { row.change(*this); });
        advance(99ms);
        advance(1ms);
        EXPECT_EQ(reason(), std::optional<std::string>(row.reason)) << row.name;
        // Exactly one end: the monitor finishes after ending the call and does not end it a second
        // time.
        EXPECT_EQ(endCalls(), 1U) << row.name;
        EXPECT_TRUE(controller->monitor()->isFinished()) << row.name;
    }
}

TEST_F(CompanionCallControllerTest, ANewCallCancelsTheOldMonitorWhichLeavesTheNewCallAlone) {
    startRunningCall();
    // Keeps a copy of the task handle, because the next start replaces the one held by the
    // controller.
    const WorkspaceTask first = *controller->monitor();
    // The first call ends without its monitor noticing yet; a second one opens on another Session.
    const UUID secondCall = UUID::random();
    // Setting the end date closes the first call without telling the controller, so its monitor is
    // still running. The next Session, the call context and the workspace's Session must all carry
    // the same new ID for the second start to find a matching call. Indexing the map creates an
    // empty Session, so its ID is filled in by hand.
    onMain([&] {
        state->callEnd = Date{1};
        state->nextCallSession = secondCall;
        state->openCallContext->sessionID = secondCall;
        port->sessions[secondCall].id = secondCall;
    });
    ASSERT_TRUE(start());
    // Cancellation is immediate, while the old task is checked for being finished only after time
    // has advanced. In between it must not end the new call, although its own call is over.
    EXPECT_TRUE(first.isCancelled());
    ASSERT_FALSE(*controller->monitor() == first);
    advance(1s);
    EXPECT_TRUE(first.isFinished());
    EXPECT_TRUE(state->isCallOpen());
    EXPECT_EQ(state->callSession, secondCall);
    EXPECT_EQ(endCalls(), 0U);
    EXPECT_EQ(reason(), std::nullopt);
}

TEST_F(CompanionCallControllerTest, ASpokenTurnAsksForTheManualOutputMaximumOfATypedRequest) {
    // Without one (outputBudget 0) the turn asks for the automatic budget; see the next test.
    port->outputBudget = 64;
    startRunningCall();
    const UUID turn = sendingTurn();
    // Submits through the callback that the controller handed to the conversation, the way a
    // recognised utterance would arrive.
    onMain([&] { conversation().submit("how long is the answer", turn); });
    ASSERT_EQ(port->sent.size(), 1U);
    EXPECT_EQ(port->sent[0].maxOutputTokens, 64);
}

TEST_F(CompanionCallControllerTest, ASpokenTurnIsSentWithTheCallsFilesAndItsReplyIsAwaited) {
    preferences.setCharacter(KORVELCompanionCharacter::oska);
    startRunningCall();
    // The files and the PDF mode are put on the state after the call has started, so the turn has
    // to read them at the moment it is submitted and not from a copy taken at the start.
    state->preparedCallAttachments = {textAttachment("notes.txt")};
    state->callPDFMode = KORVELPDFProcessingMode::text;
    const UUID requestID = UUID::random();
    // Stands in for a workspace that begins a request on accepting a prompt. It must be set before
    // the submission, because the request ID is looked up straight after the send.
    port->onSend = [&](const UUID& sessionID) { port->activeRequestIDs[sessionID] = requestID; };
    const UUID turn = sendingTurn();
    onMain([&] { conversation().submit("what time is it", turn); });

    ASSERT_EQ(port->sent.size(), 1U);
    const ScriptedCallWorkspace::Sent& sent = port->sent[0];
    EXPECT_EQ(sent.prompt, "what time is it");
    EXPECT_EQ(sent.sessionID, callID);
    EXPECT_EQ(sent.strategy, KORVELContextStrategy::summaryPlusRecent);
    EXPECT_EQ(sent.maxOutputTokens, 0);
    ASSERT_EQ(sent.attachments.size(), 1U);
    EXPECT_EQ(sent.attachments[0].displayName, "notes.txt");
    EXPECT_TRUE(sent.excluded.empty());
    EXPECT_EQ(sent.pdfProcessingMode, KORVELPDFProcessingMode::text);
    EXPECT_EQ(sent.character, KORVELCompanionCharacter::oska);

    ASSERT_EQ(voice().automaticReplies.size(), 1U);
    const RecordingVoice::AutomaticReply& reply = voice().automaticReplies[0];
    EXPECT_EQ(reply.sessionID, callID);
    EXPECT_EQ(reply.requestID, requestID);
    EXPECT_EQ(reply.voiceProfileID, std::nullopt);
    EXPECT_TRUE(reply.speaksReply);
    // The reply carries the identity of the turn that asked for it, which ties it to this
    // conversation and not to a later one.
    EXPECT_EQ(reply.conversationID, turn);
    EXPECT_EQ(reply.reader.lock(), reader);
    ASSERT_EQ(voice().observations.size(), 1U);
    EXPECT_EQ(voice().observations[0].session->id, callID);
    EXPECT_TRUE(voice().observations[0].isVisible);
    EXPECT_TRUE(voice().observations[0].readerEnabled);
    // Registering the reply came before observing it.
    const auto registered = std::find(voice().calls.begin(), voice().calls.end(), "setReply");
    // If setReply was never called, find gives the end position, which is not less than any other,
    // so the check fails then as well.
    EXPECT_LT(registered - voice().calls.begin(),
              std::find(voice().calls.begin(), voice().calls.end(), "observeReply") - voice().calls.begin());
}

TEST_F(CompanionCallControllerTest, WithoutAnActiveRequestTheReplyIsTheNewestUserTurnsRequest) {
    startRunningCall();
    KORVELTurn older = sampleTurn(KORVELTurnRole::user, Date{1});
    KORVELTurn newest = sampleTurn(KORVELTurnRole::user, Date{2});
    KORVELTurn answer = sampleTurn(KORVELTurnRole::assistant, Date{3});
    // No active request ID is set, so the ID must come from the turns. The assistant's turn is
    // last and an older user turn is first, so taking simply the first or the last turn would give
    // a wrong request.
    port->onSend = [&](const UUID& sessionID) { port->sessions[sessionID].turns = {older, newest, answer}; };
    const UUID turn = sendingTurn();
    onMain([&] { conversation().submit("go", turn); });
    ASSERT_EQ(voice().automaticReplies.size(), 1U);
    EXPECT_EQ(voice().automaticReplies[0].requestID, newest.requestID);
}

TEST_F(CompanionCallControllerTest, ARefusedSpokenTurnStopsTheConversationAndTheMonitorEndsTheCallWithItsNotice) {
    struct Row {
        const char* name;
        std::function<void(CompanionCallControllerTest&)> apply;
        const char* notice;
    };
    // The gate is asked before the send and has its own notice. The other two rows share one:
    // either the workspace refuses the prompt, or it accepts it but leaves neither an active
    // request nor a user turn from which a request ID could be taken.
    const std::vector<Row> rows = {
        {"the gate", [](auto& t) { t.port->sendAllowed = false; }, Controller::sendRefusedNotice},
        {"the send", [](auto& t) { t.port->acceptsPrompt = false; }, Controller::turnNotAcceptedNotice},
        {"no request", [](auto&) {}, Controller::turnNotAcceptedNotice},
    };
    for (const Row& row : rows) {
        freshState();
        freshWorkspace();
        startRunningCall();
        // Applied after the start, because a closed gate would already have made the start fail.
        row.apply(*this);
        const UUID turn = sendingTurn();
        onMain([&] { conversation().submit("hello", turn); });
        EXPECT_TRUE(voice().automaticReplies.empty()) << row.name;
        EXPECT_EQ(voice().calls.back(), std::string("stopConversation: ") + row.notice) << row.name;
        // The submission stops only the conversation. Ending the call is left to the monitor,
        // which takes the notice over as the end reason within 100 ms.
        advance(100ms);
        EXPECT_EQ(reason(), std::optional<std::string>(row.notice)) << row.name;
        EXPECT_EQ(endCalls(), 1U) << row.name;
    }
}

TEST_F(CompanionCallControllerTest, ASubmissionTheConversationNoLongerAwaitsOrThatLostItsCallIsIgnored) {
    startRunningCall();
    // These rows share one call and build on each other, so their order matters. The sending flag
    // set by the second row stays on, the third hides the companion, and the fourth shows it again
    // so that the missing Reader is the only thing wrong. Time is not advanced between them, which
    // keeps the monitor's timed passes out of the result.
    const std::vector<std::pair<const char*, std::function<UUID()>>> rows = {
        {"not sending", [&] { return *voice().identity; }},
        {"another identity", [&] {
             sendingTurn();
             return UUID::random();
         }},
        {"invalid call", [&] {
             preferences.setEnabled(false);
             return sendingTurn();
         }},
        {"Reader gone", [&] {
             preferences.setEnabled(true);
             // Drops the fixture's reference; the conversation's weak one then finds nothing to
             // lock.
             reader.reset();
             return sendingTurn();
         }},
    };
    for (const auto& [name, prepare] : rows) {
        const UUID turn = onMain(prepare);
        onMain([&] { conversation().submit("hello", turn); });
        EXPECT_TRUE(port->sent.empty()) << name;
        EXPECT_TRUE(voice().automaticReplies.empty()) << name;
        // This is what separates an ignored submission from a refused one: a refusal stops the
        // conversation with a notice, while a stale submission must leave it running. The prefix
        // match catches a stop with any notice.
        EXPECT_EQ(std::count_if(voice().calls.begin(), voice().calls.end(),
                                [](const std::string& call) { return call.starts_with("stopConversation"); }),
                  0)
            << name;
    }
}

TEST_F(CompanionCallControllerTest, TheSnapshotReadsTheCallSessionAfreshAndCancellingTouchesOnlyTheActiveRequest) {
    startRunningCall();
    const UUID requestID = UUID::random();
    // The scripted workspace keeps the request's ID and the fact that a Session is busy in
    // separate collections. The snapshot reports both, so both are filled.
    port->activeRequestIDs[callID] = requestID;
    port->activeRequestSessions.insert(callID);
    PendingSessionSubmission pending;
    pending.requestID = requestID;
    pending.failureMessage = "Model busy.";
    port->pending = pending;
    // Renamed after the call began, so a snapshot that reused the Session from the start would
    // show the old title.
    port->sessions[callID].title = "Renamed";
    const CompanionVoiceConversation::ConversationSnapshot snapshot = onMain([&] { return conversation().snapshot(); });
    ASSERT_TRUE(snapshot.session);
    EXPECT_EQ(snapshot.session->title, "Renamed");
    EXPECT_EQ(snapshot.activeRequestID, requestID);
    EXPECT_EQ(snapshot.failureMessage, std::optional<std::string>("Model busy."));
    EXPECT_TRUE(snapshot.readerEnabled);
    EXPECT_TRUE(snapshot.requestIsActive);

    // An ID that is not the active request's must reach nothing in the workspace; otherwise a late
    // cancel could stop a newer request.
    onMain([&] { conversation().cancelRequest(UUID::random()); });
    EXPECT_TRUE(port->calls.empty());
    onMain([&] { conversation().cancelRequest(requestID); });
    EXPECT_EQ(port->calls, std::vector<std::string>{"cancelGeneration"});

    // With the workspace gone, the functions answer nothing and do nothing.
    auto started = conversation();
    // The copied callbacks outlive the workspace here. They may hold it only weakly, so dropping
    // this reference makes the snapshot empty, the validation false and the cancel do nothing.
    port.reset();
    const CompanionVoiceConversation::ConversationSnapshot gone = onMain([&] { return started.snapshot(); });
    EXPECT_FALSE(gone.session || gone.activeRequestID || gone.failureMessage || gone.readerEnabled || gone.requestIsActive);
    EXPECT_FALSE(onMain([&] { return started.validate(); }));
    onMain([&] { started.cancelRequest(requestID); });
    advance(200ms);
    EXPECT_TRUE(controller->monitor()->isFinished());
    EXPECT_EQ(endCalls(), 0U) << "a monitor whose workspace went stops quietly";
}

TEST_F(CompanionCallControllerTest, ResetForgetsTheMonitorThePreparationAndTheEndReason) {
    startRunningCall();
    // The handle is copied first because reset makes the controller forget its own.
    const WorkspaceTask monitor = *controller->monitor();
    onMain([&] {
        controller->setEndReason(std::string("Old reason."));
        controller->reset();
    });
    EXPECT_TRUE(monitor.isCancelled());
    EXPECT_FALSE(controller->monitor());
    EXPECT_FALSE(controller->attachmentPreparation());
    EXPECT_FALSE(controller->attachmentPreparationID());
    EXPECT_EQ(reason(), std::nullopt);
    // The user then ends the call; nothing sets a reason afterwards.
    onMain([&] { port->endCall(*state); });
    // Time for a monitor that was still alive to notice the ended call and write a reason. The
    // single end counted below is the user's own.
    advance(1s);
    EXPECT_EQ(reason(), std::nullopt);
    EXPECT_EQ(endCalls(), 1U);
}

}  // namespace

namespace {

// The application's call workspace answers with the workspace model's own state.
TEST(WorkspaceCompanionCallWorkspace, TheStartChecksReadTheWorkspaceModelThroughIt) {
    WorkspaceFixture fixture;
    WorkspaceModel& model = fixture.make();
    const auto port = std::make_shared<WorkspaceCompanionCallWorkspace>(model);
    CompanionPreferences preferences(test::temporaryUserDefaults(), "en-US");
    preferences.setEnabled(true);
    RecordingCompanion state;
    state.ownPreferences = &preferences;
    // Optional so that the controller can be both created and destroyed on the main executor; the
    // reset at the end of the test does the latter before the locals go out of scope.
    std::optional<CompanionCallController> controller;
    const auto issue = [&] { return fixture.onMain([&] { return controller->startIssue(*port, nullptr, state); }); };
    fixture.onMain([&] { controller.emplace(fixture.executor); });

    EXPECT_EQ(&port->mainExecutor(), &fixture.executor);
    EXPECT_EQ(issue(), std::optional<std::string>(CompanionCallController::sessionsLoadingIssue));
    // From here each step removes the obstacle just reported and expects the next one, in the
    // controller's own order: the loading store, then the disabled Reader, then the missing model.
    fixture.onMain([&] {
        model.isSessionStoreLoaded.set(true);
        model.didLoadSessionStoreSuccessfully.set(true);
    });
    EXPECT_EQ(issue(), std::optional<std::string>(CompanionCallController::readerDisabledIssue));
    fixture.onMain([&] {
        FeatureCatalogue features;
        // The Reader feature clears the issue just seen, and the create feature is there for the
        // Session made further down.
        features.features = {implementedFeature(FeatureID::sessionReader), implementedFeature(FeatureID::sessionCreate)};
        model.featureCatalogue.set(features);
        model.buildProfile.set(TessaryDevelopmentBuildProfile{});
    });
    // The expected text is asked of the model instead of being written out, so the check is that
    // the controller passes the model's answer on unchanged for preferences without a choice.
    const std::optional<std::string> noChoice = fixture.onMain([&] { return model.companionModelIssue(std::nullopt); });
    ASSERT_TRUE(noChoice);
    EXPECT_EQ(issue(), noChoice);

    // A Session of the model is found through it, an unknown one is not.
    const std::optional<UUID> created = fixture.onMain([&] { return model.createSession(false); });
    ASSERT_TRUE(created);
    EXPECT_EQ(fixture.onMain([&] { return port->session(*created); })->id, *created);
    EXPECT_FALSE(fixture.onMain([&] { return port->session(UUID::random()); }));
    EXPECT_FALSE(fixture.onMain([&] { return port->isRequestActive(*created); }));
    fixture.onMain([&] { controller.reset(); });
}

}  // namespace
