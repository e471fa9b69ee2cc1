#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionOpeningGreeting.h"
#include "Support/CompanionDoubles.h"
#include "Support/WorkspaceFixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Context = CompanionVoiceConversation::Context;
using Input = CompanionVoiceInputState;

Context contextOf(const UUID& sessionID, KORVELCompanionCharacter character = KORVELCompanionCharacter::oska) {
    return Context{sessionID, character, std::nullopt, std::nullopt, "en-US"};
}

}  // namespace

TEST(CompanionOpeningGreeting, GreetsByTheNormalizedNameAndIntroducesTheCharacter) {
    using C = KORVELCompanionCharacter;
    EXPECT_EQ(CompanionOpeningGreeting::message(C::oska, "  Ana  "),
              "Hello, Ana. I\u2019m NYLA, your personal AI Assistant. I\u2019m here to help. What would you like to do?");
    EXPECT_EQ(CompanionOpeningGreeting::message(C::korvel, std::nullopt),
              "Hello, I\u2019m KORVEL, your personal AI Assistant. Systems ready. What can we explore?");
    EXPECT_EQ(CompanionOpeningGreeting::message(C::tarin, "Bo   Lind"),
              "Hello, Bo Lind. I\u2019m TARIN, your personal AI Assistant. What can I help you with?");
    // A name of white space only is no name.
    EXPECT_EQ(CompanionOpeningGreeting::message(C::tarin, " \n "), "Hello, I\u2019m TARIN, your personal AI Assistant. What can I help you with?");
}

TEST(CompanionVoiceConversation, TakesACompletedCaptureOnlyForItsContextAndDraft) {
    const UUID session = UUID::random();
    struct Case {
        const char* name;
        Input input;
        Context context;
        std::string draft;
        std::string transcript;
        std::optional<std::string> heardNotice;
        std::optional<std::string> expected;
        bool keepsCapture;
        std::optional<std::string> notice;
        bool reviews;
    };
    const Context matching = contextOf(session);
    const std::vector<Case> cases{
        {"taken", Input::ready, matching, "Note", "  hello there \n", std::nullopt, "Note\nhello there", false, std::nullopt, true},
        {"not ready yet", Input::listening, matching, "Note", "hello", std::nullopt, std::nullopt, true, std::nullopt, false},
        {"heard nothing", Input::ready, matching, "Note", "  ", std::nullopt, std::nullopt, false, "No speech was recognized. Please try again.",
         false},
        {"heard nothing, input says why", Input::ready, matching, "Note", "", "Microphone muted.", std::nullopt, false, "Microphone muted.", false},
        {"draft changed", Input::ready, matching, "Note!", "hello", std::nullopt, std::nullopt, false,
         CompanionVoiceConversation::discardedNotice, false},
        {"character changed", Input::ready, contextOf(session, KORVELCompanionCharacter::tarin), "Note", "hello", std::nullopt, std::nullopt,
         false, CompanionVoiceConversation::discardedNotice, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVoice voice;
        voice.held = CompanionVoiceConversation::Capture{UUID::random(), matching, "Note", std::nullopt};
        voice.input = c.input;
        voice.transcript = c.transcript;
        voice.heardNotice = c.heardNotice;
        voice.error = "old failure";
        EXPECT_EQ(voice.takeCompletedDraft(c.context, c.draft), c.expected);
        EXPECT_EQ(voice.held.has_value(), c.keepsCapture);
        EXPECT_EQ(voice.lastNotice, c.notice);
        EXPECT_EQ(voice.isVoiceReview(session, KORVELCompanionCharacter::oska), c.reviews);
        // A taken transcript clears the old failure; a turn dropped outside a conversation
        // shows why as the failure.
        EXPECT_EQ(voice.error, c.expected ? std::nullopt : c.notice ? c.notice : std::optional<std::string>("old failure"));
    }
    RecordingVoice none;
    none.input = Input::ready;
    EXPECT_EQ(none.takeCompletedDraft(matching, ""), std::nullopt);
    EXPECT_FALSE(none.lastNotice);
}

TEST(CompanionVoiceConversation, TakesAnInterruptedOrFailedCaptureOnce) {
    const UUID session = UUID::random();
    const Context matching = contextOf(session);
    {
        RecordingVoice voice;
        voice.held = CompanionVoiceConversation::Capture{UUID::random(), matching, "", std::string("what I said")};
        voice.transcript = "ignored";
        EXPECT_EQ(voice.takeInterruptedDictationDraft(matching, ""), "what I said");
        EXPECT_TRUE(voice.isVoiceReview(session, KORVELCompanionCharacter::oska));
        EXPECT_EQ(voice.takeInterruptedDictationDraft(matching, "what I said"), std::nullopt);
    }
    {
        // A failed input leaves its notice as the dictation error and still gives what it heard.
        RecordingVoice voice;
        voice.held = CompanionVoiceConversation::Capture{UUID::random(), matching, "A", std::nullopt};
        voice.input = Input::failed;
        voice.heardNotice = "The microphone stopped.";
        voice.transcript = "partial";
        EXPECT_EQ(voice.takeInterruptedDictationDraft(matching, "A"), "A\npartial");
        EXPECT_EQ(voice.error, "The microphone stopped.");
    }
    {
        // Neither failed nor interrupted, during a conversation, or for another draft: nothing.
        RecordingVoice voice;
        voice.held = CompanionVoiceConversation::Capture{UUID::random(), matching, "", std::nullopt};
        voice.input = Input::listening;
        EXPECT_EQ(voice.takeInterruptedDictationDraft(matching, ""), std::nullopt);
        EXPECT_TRUE(voice.held);
        voice.held->interruptedTranscript = "heard";
        voice.active = true;
        EXPECT_EQ(voice.takeInterruptedDictationDraft(matching, ""), std::nullopt);
        EXPECT_TRUE(voice.held);
        voice.active = false;
        EXPECT_EQ(voice.takeInterruptedDictationDraft(matching, "typed"), std::nullopt);
        EXPECT_FALSE(voice.held);
        EXPECT_EQ(voice.calls, std::vector<std::string>{"cancelInput"});
    }
}

TEST(CompanionVoiceConversation, ValidatesAndCancelsCaptures) {
    const UUID session = UUID::random();
    RecordingVoice voice;
    voice.held = CompanionVoiceConversation::Capture{UUID::random(), contextOf(session), "", std::nullopt};
    voice.validateCapture(contextOf(session));
    EXPECT_TRUE(voice.held);
    voice.validateCapture(contextOf(UUID::random()));
    EXPECT_FALSE(voice.held);
    EXPECT_EQ(voice.error, "Voice input stopped because the conversation or model changed.");
    EXPECT_EQ(voice.lastNotice, voice.error);
    voice.dismissDictationError();
    EXPECT_FALSE(voice.error);

    voice.held = CompanionVoiceConversation::Capture{UUID::random(), contextOf(session), "", std::nullopt};
    voice.error = "failed";
    voice.active = true;
    voice.cancelCapture();
    EXPECT_TRUE(voice.held);
    EXPECT_EQ(voice.calls.back(), "stopConversation: Conversation stopped. The microphone is off.");
    voice.active = false;
    voice.cancelCapture();
    EXPECT_FALSE(voice.held);
    EXPECT_FALSE(voice.error);
    EXPECT_EQ(voice.calls.back(), "cancelInput");
}

TEST(CompanionDesktopState, BeginningAPresentationRecordsWhatItHidesAndNamesTheGreeting) {
    WorkspaceFixture workspace;
    workspace.make();
    RecordingCompanion companion;
    workspace.onMain([&] {
        EXPECT_EQ(companion.greetingSourceID(), std::nullopt);
        KORVELSession session = sampleSession("Companion", Date{1});
        const KORVELTurn firstUser = sampleTurn(KORVELTurnRole::user, Date{2});
        const KORVELTurn reply = sampleTurn(KORVELTurnRole::assistant, Date{3});
        const KORVELTurn lastUser = sampleTurn(KORVELTurnRole::user, Date{4});
        session.turns = {firstUser, reply, lastUser};
        workspace.model->sessions.set({session});
        const PendingSessionSubmission pending{UUID::random(), "hi", Date{5}, "m", std::nullopt};
        workspace.model->pendingSessionSubmissions.set({{session.id, pending}});
        companion.windowSession = session.id;
        companion.beginPresentation(*workspace.model);
        EXPECT_EQ(companion.presentationRevision(), 1u);
        EXPECT_EQ(companion.assistantTurnIDBeforePresentation(), reply.id);
        EXPECT_EQ(companion.userTurnIDBeforePresentation(), lastUser.id);
        EXPECT_EQ(companion.pendingSubmissionIDBeforePresentation(), pending.requestID);
        EXPECT_EQ(companion.greetingSourceID(), "companion-greeting-" + session.id.uuidString() + "-1");
        // Without a selected Session nothing is presented, and the revision still moves on.
        companion.windowSession.reset();
        companion.beginPresentation(*workspace.model);
        EXPECT_EQ(companion.presentationRevision(), 2u);
        EXPECT_FALSE(companion.assistantTurnIDBeforePresentation() || companion.userTurnIDBeforePresentation() ||
                     companion.pendingSubmissionIDBeforePresentation() || companion.greetingSourceID());
    });
}
