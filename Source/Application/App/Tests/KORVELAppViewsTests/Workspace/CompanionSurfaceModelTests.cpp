/*
 * Checks what the companion view of a Session shows and does: greeting and feedback bubble, reply
 * controls, input bar, status strip and dictation. A test builds a fixture, calls make(), then
 * reads and changes the view model inside onMain. Inputs come from Session updates, the model's
 * observable values, the preferences and a fake voice object whose fields the tests set directly.
 * The view's computed states are read again after a change, while speaking, copying and hiding are
 * checked through what the fixture recorded. Work that finishes later needs the executor to be run
 * or advanced between two onMain blocks. present() matters for order, since content that exists
 * when it runs counts as already seen.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Workspace/CompanionSurfaceSupport.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

using Kind = CompanionFeedback::Kind;
using C = KORVELCompanionCharacter;
using Input = CompanionVoiceInputState;

// Expected greeting when no name is stored. The character enumerator that goes with the displayed
// name NYLA is C::oska, so tests that set or check C::oska expect NYLA in the labels.
const std::string nylaGreeting = "Hello, I\u2019m NYLA, your personal AI Assistant. I\u2019m here to help. What would you like to do?";

// Without a failure the submission is still waiting; with one, its text becomes the feedback text.
// Every call draws a new random ID, so two submissions made here count as different ones even
// though the other fields match.
PendingSessionSubmission pendingSubmission(std::optional<std::string> failure = std::nullopt) {
    return PendingSessionSubmission{UUID::random(), "hello", Date{1}, "m", std::move(failure)};
}

// Replaces the whole map, so an entry for another Session would be dropped. Tests end the request
// again by setting an empty map.
void activateRequest(WorkspaceModel& model, const UUID& sessionID) {
    model.generationRequestIDsBySession.set({{sessionID, UUID::random()}});
}

// Takes the context as it is at the moment of the call, so later changes to the mode, Session or
// character leave the capture pointing at the old one. voiceContext must hold a value here because
// it is dereferenced unchecked; call this before switching companion mode off.
CompanionVoiceConversation::Capture captureFrom(const SessionWorkspaceViewModel& view, CompanionDesktopState& companion, std::string draft,
                                                std::optional<std::string> interrupted = std::nullopt) {
    return {UUID::random(), *companion.voiceContext(view.model()), std::move(draft), std::move(interrupted)};
}

}  // namespace

// The greeting is computed on demand, so changing the stored name or the character shows in the
// next call without another present().
TEST(CompanionSurfaceModel, GreetsByNameAndPersonaUntilSomethingIsNew) {
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        f.present();
        // The padding must not reach the text: "  Ana  " is greeted as "Ana".
        f.model().personalisationPreferences().setStoredName("  Ana  ");
        EXPECT_EQ(f.view().companionVisibleGreeting(),
                  "Hello, Ana. I\u2019m NYLA, your personal AI Assistant. I\u2019m here to help. What would you like to do?");
        // Clearing the name also drops the ", Ana." part, so the KORVEL text below starts with a
        // plain "Hello, ".
        f.model().personalisationPreferences().setStoredName(std::nullopt);
        f.preferences().setCharacter(C::korvel);
        EXPECT_EQ(f.view().companionVisibleGreeting(), "Hello, I\u2019m KORVEL, your personal AI Assistant. Systems ready. What can we explore?");
        f.preferences().setCharacter(C::tarin);
        // Only the ending is compared, which leaves the words before TARIN's introduction open.
        EXPECT_TRUE(f.view().companionVisibleGreeting()->ends_with("I\u2019m TARIN, your personal AI Assistant. What can I help you with?"));
    });
    // Without a companion state the persona is NYLA.
    SessionViewModelFixture bare;
    // Has to be set before make(), which builds the view from the given values.
    bare.given.presentation = SessionWorkspaceViewModel::Presentation::companion;
    bare.make();
    bare.workspace.onMain([&] {
        EXPECT_EQ(bare.view->companionVisibleGreeting(), nylaGreeting);
        EXPECT_EQ(bare.view->companionInputBar().placeholder, "Message NYLA\u2026");
        // Dictation is an optional part of the bar and is empty here, so code reading it must
        // check that a companion state exists.
        EXPECT_FALSE(bare.view->companionInputBar().dictation);
    });
}

// Walks through the kinds of feedback in separate scopes. A fresh fixture in each keeps what one
// present() recorded from hiding content in the next case.
TEST(CompanionSurfaceModel, FeedbackShowsTheFirstMatchingRow) {
    const KORVELTurn oldUser = userTurn("earlier", Date{100});
    const KORVELTurn oldReply = replyTo(oldUser, "old answer");
    // Opened on a Session with old replies: the greeting, and the model issue under it.
    {
        CompanionSurfaceFixture f;
        f.make({oldUser, oldReply});
        f.onMain([&] {
            f.present();
            const CompanionFeedback feedback = f.view().companionFeedback();
            EXPECT_EQ(feedback.kind, Kind::greeting);
            EXPECT_EQ(feedback.text, nylaGreeting);
            EXPECT_EQ(feedback.modelIssue, f.view().companionModelIssue());
            // The comparison above would also hold if both values were empty, so this line proves
            // that there really is an issue.
            EXPECT_TRUE(feedback.modelIssue);
            // A recorded last assistant turn hides every reply, even an earlier one.
            KORVELSession changed = f.base.session;
            // The inserted reply differs from the recorded one, dated 10 against the 100 of the
            // old question. A check that merely compared the last reply's ID with each turn would
            // wrongly show it as new.
            changed.turns.insert(changed.turns.begin(), replyTo(userTurn("first", Date{10}), "first answer"));
            f.base.update(changed);
            EXPECT_EQ(f.view().companionVisibleReply(), nullptr);
        });
    }
    // A visible pending submission shows its status; a failed one the warning symbol.
    {
        CompanionSurfaceFixture f;
        f.make({oldUser, oldReply});
        f.onMain([&] {
            f.present();
            // Set after present(), so no pending submission was recorded and this one counts as
            // new.
            f.model().pendingSessionSubmissions.set({{f.base.session.id, pendingSubmission()}});
            CompanionFeedback feedback = f.view().companionFeedback();
            EXPECT_EQ(feedback.kind, Kind::pendingSubmission);
            EXPECT_EQ(feedback.text, f.view().pendingStatusText());
            EXPECT_EQ(feedback.symbol, "ellipsis.bubble");
            EXPECT_FALSE(f.view().companionVisibleGreeting());
            // The replacement has another ID but is visible for the same reason: present() has not
            // run since the fixture started without a submission.
            f.model().pendingSessionSubmissions.set({{f.base.session.id, pendingSubmission("Model failed to load.")}});
            feedback = f.view().companionFeedback();
            EXPECT_EQ(feedback.text, "Model failed to load.");
            EXPECT_EQ(feedback.symbol, "exclamationmark.triangle");
            // The pending submission recorded at the start stays hidden.
            f.present();
            EXPECT_EQ(f.view().companionFeedback().kind, Kind::greeting);
        });
    }
    // A new user turn: working while the request runs, then the notice that nothing came.
    {
        CompanionSurfaceFixture f;
        f.make({oldUser, oldReply});
        f.onMain([&] {
            f.present();
            KORVELSession changed = f.base.session;
            // Appended behind the recorded reply, so the Session now ends in a question without an
            // answer. That alone removes the greeting; whether a request is active decides between
            // working and noReply.
            changed.turns.push_back(userTurn("new question", Date{200}));
            f.base.update(changed);
            activateRequest(f.model(), f.base.session.id);
            CompanionFeedback feedback = f.view().companionFeedback();
            EXPECT_EQ(feedback.kind, Kind::working);
            EXPECT_EQ(feedback.text, "Working on your request\u2026");
            EXPECT_FALSE(f.view().companionVisibleGreeting());
            // Ending the request while the turns stay the same moves the feedback from working to
            // noReply.
            f.model().generationRequestIDsBySession.set({});
            feedback = f.view().companionFeedback();
            EXPECT_EQ(feedback.kind, Kind::noReply);
            EXPECT_EQ(feedback.text, "No new reply was produced. Please try again or open this Session for details.");
            EXPECT_EQ(feedback.symbol, "exclamationmark.bubble");
        });
    }
    // The new reply's rows: fallback notice, "Thinking…" while streaming empty, "" once
    // completed empty, then its outcome.
    {
        CompanionSurfaceFixture f;
        // Made without turns, so present() has no reply to record and the one added later is new.
        f.make();
        f.onMain([&] {
            f.present();
            const KORVELTurn user = userTurn("question", Date{300});
            KORVELTurn reply = replyTo(user, "", KORVELTurnState::streaming);
            KORVELRequestSnapshot snapshot;
            // Naming the model that was asked for first is what yields the fallback notice; it
            // appears even while the answer is still empty.
            snapshot.fallbackFromModelID = "big-model";
            reply.requestSnapshot = snapshot;
            KORVELSession changed = f.base.session;
            changed.turns = {user, reply};
            f.base.update(changed);
            CompanionFeedback feedback = f.view().companionFeedback();
            // The reply is dereferenced below, so a wrong kind must stop here. ASSERT returns from
            // the lambda only, not from the test.
            ASSERT_EQ(feedback.kind, Kind::reply);
            EXPECT_EQ(feedback.reply->fallbackNotice, "Fallback response \u00b7 requested big-model");
            EXPECT_EQ(feedback.reply->answer, "Thinking\u2026");
            changed.turns.back().state = KORVELTurnState::completed;
            f.base.update(changed);
            EXPECT_EQ(f.view().companionFeedback().reply->answer, "");
            EXPECT_FALSE(f.view().companionFeedback().reply->outcome);
            // A cancelled turn keeps the text it had got so far and adds "Stopped" as its outcome,
            // where the completed turn above had none.
            changed.turns.back().state = KORVELTurnState::cancelled;
            changed.turns.back().text = "partial";
            f.base.update(changed);
            feedback = f.view().companionFeedback();
            EXPECT_EQ(feedback.reply->answer, "partial");
            EXPECT_EQ(feedback.reply->outcome, "Stopped");
        });
    }
}

// The height starts at 72 before any content was measured. After that it stays between 52 and 280:
// a measured 30 is raised to 52 and 400 is cut to 280.
TEST(CompanionSurfaceModel, BubbleHeightIsClampedAndHideOnlyHides) {
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        EXPECT_EQ(f.view().companionBubbleScrollHeight(), 72);
        f.view().setCompanionBubbleContentHeight(30);
        EXPECT_EQ(f.view().companionBubbleScrollHeight(), 52);
        f.view().setCompanionBubbleContentHeight(400);
        EXPECT_EQ(f.view().companionBubbleScrollHeight(), 280);
        // A running request and a typed draft are put in place so that hiding has something to
        // disturb. It must call the hide hook once and leave the request, the draft, the reader
        // and the voice alone.
        activateRequest(f.model(), f.base.session.id);
        f.view().setDraft("typing");
        f.view().hideCompanionResponses();
        EXPECT_EQ(f.hideCalls, 1);
        EXPECT_TRUE(f.model().isRequestActive(f.base.session.id));
        EXPECT_EQ(f.view().draft(), "typing");
        EXPECT_TRUE(f.reader.toggles.empty() && f.voiceToggles.empty());
    });
}

// Labels combine the current character's name with the source, reply or greeting, while the copied
// mark is tied to one source ID and expires by itself.
TEST(CompanionSurfaceModel, ReplyControlsNameThePersonaAndTheSource) {
    const KORVELTurn user = userTurn("question", Date{300});
    const KORVELTurn reply = replyTo(user, "An answer");
    {
        // TARIN with a reply; reading, copying and the copied mark for 1.4 s.
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            // Speaking needs the reader feature, and without it speak.isEnabled would be false for
            // this reply too.
            enableReader(f.model());
            f.present();
            KORVELSession changed = f.base.session;
            changed.turns = {user, reply};
            f.base.update(changed);
            f.preferences().setCharacter(C::tarin);
            CompanionReplyControls controls = f.view().companionReplyControls();
            EXPECT_EQ(controls.speak.label, "Speak TARIN\u2019s reply");
            EXPECT_EQ(controls.speak.symbol, "speaker.wave.2");
            EXPECT_TRUE(controls.speak.isEnabled && controls.copy.isEnabled);
            EXPECT_EQ(controls.sourceID, messageSourceID(reply.id));
            f.view().speakCompanionReply();
            ASSERT_EQ(f.voiceToggles.size(), 1u);
            // The third value is false because the reply is completed; the streaming reply in
            // SpeakReadsTheSessionAfresh passes true. The last is empty as no voice profile was
            // set.
            EXPECT_EQ(f.voiceToggles[0], (CompanionSurfaceFixture::VoiceToggle{messageSourceID(reply.id), "An answer", false, std::nullopt}));
            // The name is looked up when the controls are read, so the same reply is labelled with
            // NYLA after the switch.
            f.preferences().setCharacter(C::oska);
            f.view().copyCompanionReply();
            EXPECT_EQ(f.copied, std::vector<std::string>{"An answer"});
            controls = f.view().companionReplyControls();
            EXPECT_EQ(controls.copy.label, "Copied NYLA\u2019s reply");
            EXPECT_EQ(controls.copy.symbol, "checkmark");
        });
        // Time moves by hand: at 1399 ms the mark is still there, and 2 ms later, at 1401 ms, the
        // 1400 ms have passed and it is gone. Advancing happens outside onMain.
        f.base.workspace.executor.advance(1399ms);
        f.onMain([&] { EXPECT_TRUE(f.view().companionReplyControls().isCopied); });
        f.base.workspace.executor.advance(2ms);
        f.onMain([&] { EXPECT_EQ(f.view().companionReplyControls().copy.label, "Copy NYLA\u2019s reply"); });
    }
    {
        // The greeting of NYLA while read; a second copy moves the mark; reader off disables speak only.
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            enableReader(f.model());
            f.present();
            // The greeting has a source ID once present() has run, and it is replaced by the next
            // present(), so it is kept here for the comparisons below.
            const std::string source = *f.companion->greetingSourceID();
            // A reader active on this very source turns the button into a stop button. Pressing it
            // still goes through the same voice toggle with the same source and text.
            f.reader.activeSource = source;
            CompanionReplyControls controls = f.view().companionReplyControls();
            EXPECT_EQ(controls.speak.label, "Stop speaking NYLA\u2019s greeting");
            EXPECT_EQ(controls.speak.symbol, "stop.fill");
            EXPECT_TRUE(controls.isReading);
            f.view().speakCompanionReply();
            ASSERT_EQ(f.voiceToggles.size(), 1u);
            EXPECT_EQ(f.voiceToggles[0].sourceID, source);
            EXPECT_EQ(f.voiceToggles[0].text, nylaGreeting);
            f.view().copyCompanionReply();
            EXPECT_EQ(f.view().state.copiedGreetingSourceID, source);
        });
        // The first mark would expire at 1400 ms. The second copy is made at 1000 ms, so its own
        // mark lasts until 2400 ms.
        f.base.workspace.executor.advance(1000ms);
        f.onMain([&] {
            // A new presentation names a new greeting; copying it moves the mark.
            f.present();
            f.view().copyCompanionReply();
            EXPECT_EQ(f.view().state.copiedGreetingSourceID, f.companion->greetingSourceID());
        });
        // Now at 1500 ms, past the first expiry and before the second. Clearing without comparing
        // the source would remove the newer mark here.
        f.base.workspace.executor.advance(500ms);
        f.onMain([&] {
            // The first copy's clearing left the newer mark alone.
            EXPECT_EQ(f.view().state.copiedGreetingSourceID, f.companion->greetingSourceID());
            // An empty catalogue takes the reader feature away. Copying does not depend on it and
            // stays enabled.
            f.model().featureCatalogue.set(FeatureCatalogue{});
            const CompanionReplyControls controls = f.view().companionReplyControls();
            EXPECT_FALSE(controls.speak.isEnabled);
            EXPECT_TRUE(controls.copy.isEnabled);
        });
    }
    {
        // White space can be copied, not spoken; nothing visible: both off, no source.
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            enableReader(f.model());
            f.present();
            KORVELSession changed = f.base.session;
            // The text is not empty, which is enough for copying, but it is blank after trimming,
            // so there is nothing to speak.
            changed.turns = {user, replyTo(user, "  \n ")};
            f.base.update(changed);
            CompanionReplyControls controls = f.view().companionReplyControls();
            EXPECT_FALSE(controls.speak.isEnabled);
            EXPECT_TRUE(controls.copy.isEnabled);
            // The new question hides the greeting and there is no reply, so no source is left. The
            // labels then fall back to the greeting wording.
            changed.turns = {user};
            f.base.update(changed);
            controls = f.view().companionReplyControls();
            EXPECT_FALSE(controls.sourceID);
            EXPECT_FALSE(controls.speak.isEnabled || controls.copy.isEnabled);
            EXPECT_EQ(controls.copy.label, "Copy NYLA\u2019s greeting");
            // Called directly in spite of the disabled buttons: both methods must check for a
            // source themselves and do nothing.
            f.view().speakCompanionReply();
            f.view().copyCompanionReply();
            EXPECT_TRUE(f.voiceToggles.empty() && f.copied.empty());
        });
    }
}

// Speaking looks the Session up in the model at the time of the press rather than using the copy
// the view was last given, which can lag behind while a reply is streaming.
TEST(CompanionSurfaceModel, SpeakReadsTheSessionAfresh) {
    const KORVELTurn user = userTurn("question", Date{300});
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        enableReader(f.model());
        f.present();
        const UUID profile = UUID::random();
        // Voice profiles are stored per character. This one reaches the voice toggle because
        // C::oska is the current character here.
        f.preferences().setVoiceProfileID(profile, C::oska);
        KORVELSession changed = f.base.session;
        changed.turns = {user, replyTo(user, "Part", KORVELTurnState::streaming)};
        f.base.update(changed);
        // The model's reply grew after the view was given the Session.
        KORVELSession grown = changed;
        grown.turns.back().text = "Part and more";
        // Sets the model directly instead of using f.base.update, so the view keeps the shorter
        // "Part" and the two copies differ.
        f.model().sessions.set({grown});
        f.view().speakCompanionReply();
        ASSERT_EQ(f.voiceToggles.size(), 1u);
        EXPECT_EQ(f.voiceToggles[0], (CompanionSurfaceFixture::VoiceToggle{messageSourceID(grown.turns.back().id),
                                                                            "Part and more", true, profile}));
        f.preferences().setVoiceProfileID(std::nullopt, C::oska);
        // The Session is gone from the model: nothing is spoken.
        f.model().sessions.set({});
        f.view().speakCompanionReply();
        // The count is still 1 from the earlier press. The view still holds its copy of the
        // Session, but that must not be used as a fallback.
        EXPECT_EQ(f.voiceToggles.size(), 1u);
    });
}

// The send control depends on the trimmed draft or an active request, and the placeholder on the
// text shown in the editor, which may be dictated and not yet part of the draft.
TEST(CompanionSurfaceModel, InputBarFollowsDraftRequestAndCapture) {
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        CompanionInputBarState bar = f.view().companionInputBar();
        EXPECT_EQ(bar.placeholder, "Message NYLA\u2026");
        EXPECT_TRUE(bar.showsPlaceholder);
        EXPECT_FALSE(bar.showsSendControl);
        for (const char* blank : {" ", "\n\n", " \t\n"}) {
            f.view().setDraft(blank);
            EXPECT_FALSE(f.view().companionInputBar().showsSendControl) << blank;
        }
        // One character that is not white space is enough, even behind a leading space.
        f.view().setDraft(" a");
        EXPECT_TRUE(f.view().companionInputBar().showsSendControl);
        f.view().setDraft("");
        // The draft is empty again, so the control can only be shown because of the request.
        activateRequest(f.model(), f.base.session.id);
        EXPECT_TRUE(f.view().companionInputBar().showsSendControl);
        f.model().generationRequestIDsBySession.set({});
        // A capture disables the options and the editor; dictated text hides the placeholder.
        f.voice().held = captureFrom(f.view(), *f.companion, "");
        f.voice().input = Input::listening;
        bar = f.view().companionInputBar();
        EXPECT_FALSE(bar.isOptionsEnabled || bar.isEditorEnabled);
        EXPECT_TRUE(bar.showsPlaceholder);
        f.voice().transcript = "dictated";
        EXPECT_FALSE(f.view().companionInputBar().showsPlaceholder);
        // Dictated text is only displayed while the capture is held. It enters the draft when the
        // dictation is committed.
        EXPECT_EQ(f.view().draft(), "");
    });
}

// Several problems can exist at once but the strip shows one, so the tests add them without
// clearing earlier ones to prove the order.
TEST(CompanionSurfaceModel, StatusStripShowsFilesAndTheFirstIssue) {
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        // The companion model issue comes first of the chain.
        CompanionMessageStatus status = f.view().companionMessageStatus();
        ASSERT_TRUE(status.issue);
        EXPECT_EQ(status.issue, f.view().companionModelIssue());
        // A workspace error is added on top and must not displace the companion's own issue.
        f.model().errorMessage.set("Workspace error");
        EXPECT_EQ(f.view().companionMessageStatus().issue, f.view().companionModelIssue());
        EXPECT_EQ(f.view().companionMessageStatus().issueAccessibleName(), "Review message issue: " + *f.view().companionModelIssue());
        f.base.selectLocalModel("m");
        for (int n = 0; n < 3; ++n) {
            KORVELAcceptedAttachment file = textAttachment("f" + std::to_string(n) + ".txt");
            // Gives the files different content hashes of 64 characters, 63 times "a" and then 0,
            // 1 or 2, so they count as three distinct files.
            file.contentSHA256 = std::string(63, 'a') + static_cast<char>('0' + n);
            f.base.window->appendAttachments({file}, f.base.session.id);
        }
        status = f.view().companionMessageStatus();
        EXPECT_EQ(status.filesLabel, "3 to send");
        EXPECT_TRUE(f.view().hasCompanionMessageStatus());
    });
    // Without a companion issue, the workspace's problems in their order.
    SessionViewModelFixture plain;
    plain.make();
    plain.workspace.onMain([&] {
        EXPECT_FALSE(plain.view->hasCompanionMessageStatus());
        // Set from the weakest to the strongest: configuration must replace fallback, and error
        // must replace configuration, while the weaker messages are still present.
        plain.model().fallbackNoticeMessage.set("fallback");
        EXPECT_EQ(plain.view->companionMessageStatus().issue, "fallback");
        plain.model().configurationError.set("configuration");
        EXPECT_EQ(plain.view->companionMessageStatus().issue, "configuration");
        plain.model().errorMessage.set("error");
        EXPECT_EQ(plain.view->companionMessageStatus().issue, "error");
        // Importing is reported beside the issue and does not compete with it.
        plain.view->state.isImportingAttachments = true;
        EXPECT_TRUE(plain.view->companionMessageStatus().isImporting);
    });
}

// Symbol and label come from the input state, the red colour from a held capture, and whether the
// control is enabled from the conversation, request, preparation and archive state.
TEST(CompanionSurfaceModel, DictationControlFollowsTheInputState) {
    // One row per input state with the symbol and label expected for it. The states that share
    // "mic" are those in which a press would start a new dictation.
    struct Case {
        Input input;
        const char* symbol;
        const char* label;
    };
    const std::vector<Case> cases{
        {Input::listening, "stop.circle.fill", "Stop dictation"}, {Input::preparing, "xmark.circle", "Cancel dictation"},
        {Input::finalizing, "xmark.circle", "Cancel dictation"}, {Input::idle, "mic", "Dictate a message"},
        {Input::ready, "mic", "Dictate a message"},           {Input::failed, "mic", "Dictate a message"},
    };
    CompanionSurfaceFixture f;
    f.make();
    f.onMain([&] {
        for (const Case& c : cases) {
            f.voice().input = c.input;
            const CompanionDictationControl control = *f.view().companionInputBar().dictation;
            EXPECT_EQ(control.symbol, c.symbol);
            EXPECT_EQ(control.label, c.label);
        }
        // The loop leaves the input state at failed with no capture held. Adding a capture alone
        // turns the control red, so the colour does not follow the input state.
        EXPECT_FALSE(f.view().companionInputBar().dictation->isRed);
        f.voice().held = captureFrom(f.view(), *f.companion, "");
        EXPECT_TRUE(f.view().companionInputBar().dictation->isRed);
        f.voice().held.reset();
        EXPECT_TRUE(f.view().companionInputBar().dictation->isEnabled);
        // Disabled during a conversation, an archived Session, a request or a preparation.
        f.voice().active = true;
        EXPECT_FALSE(f.view().companionInputBar().dictation->isEnabled);
        f.voice().active = false;
        activateRequest(f.model(), f.base.session.id);
        EXPECT_FALSE(f.view().companionInputBar().dictation->isEnabled);
        f.model().generationRequestIDsBySession.set({});
        f.view().state.isPreparingAttachmentsForSend = true;
        EXPECT_FALSE(f.view().companionInputBar().dictation->isEnabled);
        f.view().state.isPreparingAttachmentsForSend = false;
        // A preparation begun on the companion counts as well as the view's own flag above. The
        // token returned here must be handed back to end it, or the control would stay disabled
        // for the next check.
        const std::optional<UUID> token = f.companion->beginAttachmentPreparation(f.base.session.id);
        EXPECT_FALSE(f.view().companionInputBar().dictation->isEnabled);
        f.companion->endAttachmentPreparation(token);
        KORVELSession archived = f.base.session;
        archived.isArchived = true;
        f.base.update(archived);
        EXPECT_FALSE(f.view().companionInputBar().dictation->isEnabled);
        // The error button's texts, and dismissing it.
        f.voice().error = "Voice input stopped because the conversation or model changed.";
        const CompanionDictationControl control = *f.view().companionInputBar().dictation;
        EXPECT_EQ(control.errorHelp(), "Voice input stopped because the conversation or model changed. Click to dismiss.");
        EXPECT_EQ(control.errorAccessibleName(), "Dictation error: Voice input stopped because the conversation or model changed.. Dismiss.");
        f.view().dismissCompanionDictationError();
        EXPECT_FALSE(f.view().companionInputBar().dictation->error);
    });
}

// A press starts work that continues on the executor, so these cases press in one onMain block,
// run the executor until idle and check in another. What a press does depends on the input state
// at that moment.
TEST(CompanionSurfaceModel, ToggleRecordingStartsStopsAndCancels) {
    // Start: expands, passes the stored draft, and keeps a capture of the same context.
    {
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            // Collapsed first, so that the expansion checked later must come from the press.
            f.companion->setExpanded(false);
            f.view().setDraft("Stored");
            f.view().toggleCompanionRecording();
        });
        f.base.workspace.executor.runUntilIdle();
        f.onMain([&] {
            EXPECT_TRUE(f.companion->isExpanded());
            ASSERT_EQ(f.voice().starts.size(), 1u);
            EXPECT_EQ(f.voice().starts[0].draft, "Stored");
            EXPECT_EQ(f.voice().starts[0].context, *f.companion->voiceContext(f.model()));
            EXPECT_TRUE(f.voice().held);
            // Listening: the press finishes and commits what was heard.
            f.voice().transcript = "heard words";
            // The finished input is signalled by raising the completion count, and the transcript
            // has to be in place before that.
            f.voice().completions += 1;
            f.view().toggleCompanionRecording();
        });
        f.base.workspace.executor.runUntilIdle();
        f.onMain([&] {
            // The transcript goes on a new line after the draft stored at the start: "Stored" and
            // "heard words" become two lines. Committing also releases the capture and marks the
            // text for review under this Session and character.
            EXPECT_EQ(f.view().draft(), "Stored\nheard words");
            EXPECT_FALSE(f.voice().held);
            EXPECT_TRUE(f.voice().isVoiceReview(f.base.session.id, C::oska));
        });
    }
    // Companion mode switched off while `start` awaits: cancelled when it returns.
    {
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            // The hook changes the mode while the start is under way, after the checks made at the
            // press have passed. The conditions must therefore be checked again once start
            // returns, or a capture would stay open with the mode off.
            f.voice().duringStart = [&] { f.preferences().setEnabled(false); };
            f.view().toggleCompanionRecording();
        });
        f.base.workspace.executor.runUntilIdle();
        f.onMain([&] {
            EXPECT_EQ(f.voice().starts.size(), 1u);
            EXPECT_FALSE(f.voice().held);
            EXPECT_EQ(f.voice().calls.back(), "cancelInput");
        });
    }
    // The character changed while starting: the error names the change.
    {
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            // The capture's context was taken with the former character and no longer matches.
            // Unlike switching the mode off, this case must leave an error for the user to read.
            f.voice().duringStart = [&] { f.preferences().setCharacter(C::tarin); };
            f.view().toggleCompanionRecording();
        });
        f.base.workspace.executor.runUntilIdle();
        f.onMain([&] {
            EXPECT_FALSE(f.voice().held);
            EXPECT_EQ(f.voice().error, "Voice input stopped because the conversation or model changed.");
        });
    }
    // Preparing: the press cancels and asks for focus, and writes nothing.
    {
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            f.voice().held = captureFrom(f.view(), *f.companion, "");
            f.voice().input = Input::preparing;
            f.voice().transcript = "early";
            // Checked in the same onMain block, so cancelling has to take effect at once without
            // running the executor. The transcript "early" is dropped.
            f.view().toggleCompanionRecording();
            EXPECT_FALSE(f.voice().held);
            EXPECT_EQ(f.view().draft(), "");
            EXPECT_TRUE(f.voice().starts.empty());
        });
    }
    // Companion mode off, another Session, a conversation or a request: the toggle does nothing.
    for (int variant = 0; variant < 4; ++variant) {
        // Adds the number to a failure message, which otherwise would not tell which of the four
        // conditions broke.
        SCOPED_TRACE(variant);
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            if (variant == 0) f.preferences().setEnabled(false);
            if (variant == 1) f.companion->windowSession = UUID::random();
            if (variant == 2) f.voice().active = true;
            if (variant == 3) activateRequest(f.model(), f.base.session.id);
            f.view().toggleCompanionRecording();
        });
        f.base.workspace.executor.runUntilIdle();
        f.onMain([&] {
            EXPECT_TRUE(f.voice().starts.empty());
            // The recorded calls are empty too, so a refused press must not even cancel an input.
            EXPECT_TRUE(f.voice().calls.empty());
        });
    }
}

// The calls with true set the starting point, and the later calls with false react to what has
// changed since, such as a higher completion count, a return to idle or an emptied draft.
TEST(CompanionSurfaceModel, ChangeHandlersCommitOnlyWhatBelongsToTheSession) {
    // A completion while a conversation is active commits nothing.
    {
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            f.view().syncCompanionChangeHandlers(true);
            f.voice().held = captureFrom(f.view(), *f.companion, "");
            f.voice().input = Input::ready;
            f.voice().transcript = "spoken";
            f.voice().active = true;
            f.voice().completions = 1;
            f.view().syncCompanionChangeHandlers(false);
            EXPECT_EQ(f.view().draft(), "");
            f.voice().active = false;
            // The completion seen during the conversation is used up, so ending the conversation
            // does not commit it later. A further step from 1 to 2 is needed, and with an empty
            // draft the text is added without a line break.
            f.voice().completions = 2;
            f.view().syncCompanionChangeHandlers(false);
            EXPECT_EQ(f.view().draft(), "spoken");
        });
    }
    // An interrupted dictation merges once when the input returns to idle.
    {
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            f.view().setDraft("Hi");
            f.voice().input = Input::listening;
            f.view().syncCompanionChangeHandlers(true);
            // The capture carries the draft it started from, "Hi", and the part heard before the
            // interruption, "there". They are joined by a line break when the state goes from
            // listening to idle.
            f.voice().held = captureFrom(f.view(), *f.companion, "Hi", std::string("there"));
            f.voice().input = Input::idle;
            f.view().syncCompanionChangeHandlers(false);
            EXPECT_EQ(f.view().draft(), "Hi\nthere");
            // A renewed first pass must not merge the same words again, which would give "Hi",
            // "there", "there".
            f.view().syncCompanionChangeHandlers(true);
            EXPECT_EQ(f.view().draft(), "Hi\nthere");
        });
    }
    // Companion mode off, or a context of another Session: nothing.
    for (bool modeOff : {true, false}) {
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            // Captured while the mode is on and the window still shows this Session, since
            // captureFrom needs a context. The change that follows makes the capture one the view
            // must not touch, so it also stays held.
            f.voice().held = captureFrom(f.view(), *f.companion, "", std::string("there"));
            if (modeOff) {
                f.preferences().setEnabled(false);
            } else {
                f.companion->windowSession = UUID::random();
            }
            f.view().syncCompanionChangeHandlers(true);
            EXPECT_EQ(f.view().draft(), "");
            EXPECT_TRUE(f.voice().held);
        });
    }
    // A draft that becomes empty clears both review markers; one that starts empty does not.
    {
        CompanionSurfaceFixture f;
        f.make();
        f.onMain([&] {
            f.voice().reviewSession = f.base.session.id;
            f.voice().reviewedCharacter = C::oska;
            f.view().syncCompanionChangeHandlers(true);
            EXPECT_TRUE(f.voice().reviewSession);
            f.view().setDraft("text");
            // This pass lets the handlers see the draft filled. Without it the draft would go from
            // empty to empty between two passes and the markers would stay.
            f.view().syncCompanionChangeHandlers(false);
            f.view().setDraft("");
            f.view().syncCompanionChangeHandlers(false);
            EXPECT_FALSE(f.voice().reviewSession || f.voice().reviewedCharacter);
        });
    }
}
