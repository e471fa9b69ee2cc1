/*
 * Checks what a call surface reads from its view model (status line, caption, secondary line,
 * files row) and what its send, pause and end actions do. The tests change the workspace, the
 * conversation, the preferences or the companion state and then ask the view again, so an
 * expectation shows a value worked out from the state of that moment. The steps that touch these
 * objects run as jobs on the workspace's executor through `onMain`. Speech output and recognition
 * are scripted, so a test decides what is heard and in which phase the conversation stands.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Application/Companion/CompanionCallViewModel.h"
#include "Application/Companion/CompanionVoiceConversationModel.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELPlatform/Async/Start.h"
#include "Reader/ReaderService.h"
#include "Support/CompanionCallSamples.h"
#include "Support/CompanionDoubles.h"
#include "Support/CompanionVoiceConversationTestAccess.h"
#include "Support/ReaderServiceFixture.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/ScriptedReaderSpeechDriver.h"
#include "Support/ScriptedVoiceInputDriver.h"
#include "Support/WorkspaceFixture.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel {
namespace {

using Access = CompanionVoiceConversationTestAccess;
using Phase = CompanionVoiceConversation::Phase;
using Input = CompanionVoiceInputState;
using Tone = CompanionCallViewModel::StatusTone;
using namespace std::chrono_literals;

// A call surface's model over a workspace holding the call Session, a companion state in a call
// with the application's conversation over a scripted recogniser, and a real Reader.
class CompanionCallViewModelTest : public ::testing::Test {
public:
    // Declared first and therefore destroyed last: the Reader, the voice model and the view are
    // built over this workspace's executor or model.
    test::WorkspaceFixture workspace;
    std::shared_ptr<test::RecordingUserDefaults> defaults;
    std::shared_ptr<test::ScriptedReaderSpeechDriver> speech = std::make_shared<test::ScriptedReaderSpeechDriver>();
    std::shared_ptr<test::ScriptedVoiceInputDriver> recognizer = std::make_shared<test::ScriptedVoiceInputDriver>();
    std::shared_ptr<ReaderService> reader;
    std::shared_ptr<CompanionVoiceConversationModel> voice;
    std::shared_ptr<test::RecordingCompanion> state = std::make_shared<test::RecordingCompanion>();
    CompanionPreferences preferences{test::temporaryUserDefaults(), "en-US"};
    std::unique_ptr<CompanionCallViewModel> view;
    // One id for the whole test. The Session in the model, the state's call and the awaited reply
    // must agree on it, or the view would find no call Session.
    const UUID callID = UUID::random();
    const UUID requestID = UUID::random();

    // `make` comes first because the defaults file lies in the workspace's folder and the job
    // below needs its executor and model.
    CompanionCallViewModelTest() {
        workspace.make();
        defaults = std::make_shared<test::RecordingUserDefaults>(workspace.folder / "reader-defaults.json");
        // Set before the Reader exists, so the Reader finds this one voice whenever it asks for
        // the list.
        speech->installedVoices = {test::readervoices::zoe};
        onMain([&] {
            reader = std::make_shared<ReaderService>(workspace.executor, ReaderService::Dependencies{speech, defaults, "en_US",
                                                                                                    std::make_shared<test::ManualVoiceAvailabilityNotifier>()});
            voice = CompanionVoiceConversationModel::make(
                workspace.executor,
                CompanionVoiceInput::make(workspace.executor, recognizer, 120s, CompanionVoiceConversationModel::endpointPolicy));
            // The state shares the very object the tests hold as `voice`, so a phase or transcript
            // set there is what the view reads.
            state->conversationModel = voice;
            // The state gets the address of the fixture's preferences rather than a set of its
            // own, so a test that switches the character changes what the view shows.
            state->ownPreferences = &preferences;
            state->callSession = callID;
            // The base for the timer: a time of 1005.7 is 5.7 seconds into the call.
            state->callStart = Date{1000};
            state->mode = CompanionDesktopState::InteractionMode::call;
            // The setting is kept for each character. It is turned on for oska, the character in
            // use until a test picks another, because the caption test expects a visible bubble.
            preferences.setShowsVoiceChatTranscript(true, KORVELCompanionCharacter::oska);
            workspace.model->sessions.set({callSession({})});
            // Built last, since it is made from the model, the Reader and the state, which must
            // exist by then.
            view = std::make_unique<CompanionCallViewModel>(*workspace.model, *reader, *state);
        });
    }
    // Takes things down in the reverse order and inside a job, as they were built: the view goes
    // before the Reader and state it was made from, and the state gives up its share of the
    // conversation before the fixture drops its own.
    ~CompanionCallViewModelTest() override {
        onMain([&] {
            view.reset();
            state->conversationModel.reset();
            voice.reset();
            reader.reset();
        });
    }

    // Runs `step` as a job on the workspace's executor and hands back its result. The steps
    // capture locals of the test by reference, so they must have ended when this returns. The
    // result type is taken from `F&` because `step` is a named parameter and is called as an
    // lvalue.
    template <class F>
    auto onMain(F step) -> std::invoke_result_t<F&> {
        return test::runAsJob(workspace.executor, step);
    }

    // The Session carries `callID` whatever its turns are. Without a target its files count as
    // staying Local.
    KORVELSession callSession(std::vector<KORVELTurn> turns, std::optional<KORVELProviderTarget> target = std::nullopt) const {
        return test::callSessionSample(callID, std::move(turns), std::move(target));
    }
    // The turn answers `requestID`, so it counts as the awaited reply. A test that needs a turn
    // for some other request must change the id afterwards.
    KORVELTurn assistant(std::string text, KORVELTurnState turnState = KORVELTurnState::completed) const {
        return test::replyTurn(requestID, std::move(text), turnState);
    }
    // Replaces the whole list with one fresh call Session, so turns and a provider target set
    // earlier are gone.
    void setTurns(std::vector<KORVELTurn> turns) {
        onMain([&] { workspace.model->sessions.set({callSession(std::move(turns))}); });
    }
    // The conversation waits for the reply to `requestID` in the call Session.
    void awaitReply(Phase phase) {
        onMain([&] {
            // Both settings are needed: the reply names the request whose turns count, and the
            // phase moves the caption from the heard words to that reply.
            voice->setReply(CompanionVoiceConversation::Reply{callID, requestID, std::nullopt, std::nullopt, false, 0});
            voice->phase.set(phase);
        });
    }
    // A running conversation with its own Reader, listening with `heard` and a capture of its
    // turn: every condition of sending holds.
    void listening(const std::string& heard = "hello") {
        onMain([&] {
            // The conversation gets the same Reader that the view was built over. The first
            // callback always agrees and the second does nothing, so neither gets in the way of
            // sending.
            Access::beginConversation(*voice, UUID::random(), reader, [] { return true; }, [](const UUID&) {});
            (void)start(workspace.executor, voice->input().start("en-US", true, false));
        });
        // Starting the input is a task that the job above merely launches. It has to run here,
        // before the transcript is sent, so that the input is listening when the words arrive.
        workspace.executor.runUntilIdle();
        onMain([&] {
            // The words go in through the recogniser instead of being written into the transcript,
            // so the input takes them as it would during a call.
            recognizer->send(CompanionVoiceInputEvent::transcript(heard));
            CompanionVoiceConversation::Context context{callID, KORVELCompanionCharacter::oska, std::nullopt, std::nullopt, "en-US"};
            // The capture's context names the same call and character as the state, so the
            // captured turn belongs to the call that is open.
            Access::storeCapture(*voice, CompanionVoiceConversation::Capture{UUID::random(), context, "", std::nullopt});
            voice->phase.set(Phase::listening);
        });
    }
};

// Several conditions hold at once in many rows, and the expected text shows which one wins. A
// listening input gives "Listening" even in the preparing phase, while an idle input in the
// listening phase still reads "Preparing to listen…": the word depends on the input and not on the
// phase.
TEST_F(CompanionCallViewModelTest, TheStatusLineFollowsFilesThenPauseThenListeningThenThePhase) {
    struct Row {
        bool preparingFiles;
        bool paused;
        Input input;
        Phase phase;
        const char* text;
        const char* symbol;
        Tone tone;
    };
    // Text and symbol do not rank the conditions alike. In the first row files are being prepared
    // and the call is paused: the text speaks of the files, yet the symbol is the pause sign. In
    // the second row the pause is gone, and the listening input turns the symbol into a red
    // microphone under the same text.
    const std::vector<Row> rows{
        {true, true, Input::listening, Phase::listening, "Preparing files · microphone off", "pause.fill", Tone::primary},
        {true, false, Input::listening, Phase::listening, "Preparing files · microphone off", "mic.fill", Tone::red},
        {true, false, Input::idle, Phase::stopped, "Preparing files · microphone off", "waveform", Tone::primary},
        {false, true, Input::listening, Phase::listening, "Paused", "pause.fill", Tone::primary},
        {false, false, Input::listening, Phase::preparing, "Listening", "mic.fill", Tone::red},
        {false, false, Input::idle, Phase::stopped, "Voice chat ended", "waveform", Tone::primary},
        {false, false, Input::preparing, Phase::preparing, "Preparing to listen…", "waveform", Tone::primary},
        {false, false, Input::idle, Phase::listening, "Preparing to listen…", "waveform", Tone::primary},
        {false, false, Input::idle, Phase::resuming, "Preparing to listen…", "waveform", Tone::primary},
        {false, false, Input::finalizing, Phase::finalizing, "Processing your turn…", "waveform", Tone::primary},
        {false, false, Input::ready, Phase::sending, "Processing your turn…", "waveform", Tone::primary},
        {false, false, Input::idle, Phase::waiting, "Waiting for reply · microphone off", "waveform", Tone::primary},
        {false, false, Input::idle, Phase::speaking, "Speaking · microphone off", "waveform", Tone::primary},
    };
    for (const Row& row : rows) {
        onMain([&] {
            // The rows share one fixture, so each sets all four inputs. A value left out would
            // carry over from the row before.
            state->preparingCall = row.preparingFiles;
            voice->paused.set(row.paused);
            voice->input().state.set(row.input);
            voice->phase.set(row.phase);
            EXPECT_EQ(view->statusText(), row.text);
            EXPECT_EQ(view->statusSymbol(), row.symbol) << row.text;
            EXPECT_EQ(view->statusTone(), row.tone) << row.text;
        });
    }
}

// Follows one exchange: nothing heard, the user's words, the wait, a growing reply and then a
// repeated one. The speaker's name has to change together with the text.
TEST_F(CompanionCallViewModelTest, TheCaptionIsTheUsersTurnWhileHeardAndTheNewestReplyTurnAfterwards) {
    onMain([&] {
        EXPECT_EQ(view->caption(), "");
        EXPECT_FALSE(view->showsTranscript());

        voice->input().state.set(Input::listening);
        voice->input().transcript.set("what is the weather");
        voice->phase.set(Phase::listening);
        EXPECT_EQ(view->caption(), "what is the weather");
        EXPECT_EQ(view->captionSpeaker(), "You");
        EXPECT_TRUE(view->showsTranscript());
        // The input still listens and its transcript is still filled. The stopped phase alone
        // takes the words away.
        voice->phase.set(Phase::stopped);
        EXPECT_EQ(view->caption(), "");
        EXPECT_EQ(view->captionSpeaker(), "NYLA");
        EXPECT_FALSE(view->showsTranscript());
    });

    // Waiting before the reply's turn is in the Session: nothing to show.
    awaitReply(Phase::waiting);
    onMain([&] {
        EXPECT_FALSE(view->latestReply());
        EXPECT_EQ(view->caption(), "");
        EXPECT_FALSE(view->showsTranscript());
    });
    // A turn that is still streaming is shown already, so the bubble grows with the reply instead
    // of waiting for its end.
    setTurns({assistant("It is", KORVELTurnState::streaming)});
    onMain([&] {
        EXPECT_EQ(view->caption(), "It is");
        EXPECT_EQ(view->captionSpeaker(), "NYLA");
        EXPECT_TRUE(view->showsTranscript());
    });

    // Of two turns answering the same request the newer, and only the awaited request's.
    KORVELTurn other = assistant("Another request");
    // This turn is placed last in the list. Taking simply the newest turn would show "Another
    // request" and fail below.
    other.requestID = UUID::random();
    setTurns({assistant("First try"), assistant("Second try"), other});
    onMain([&] {
        for (Phase phase : {Phase::waiting, Phase::speaking, Phase::resuming}) {
            voice->phase.set(phase);
            EXPECT_EQ(view->caption(), "Second try");
        }
        // The name is read from the current preference, so the change shows without a new call or
        // a new view.
        preferences.setCharacter(KORVELCompanionCharacter::tarin);
        EXPECT_EQ(view->captionSpeaker(), "TARIN");
    });
}

// Both sources of a caption are filled, a heard transcript and a completed reply. The bubble is
// therefore hidden by the preference and not for want of text.
TEST_F(CompanionCallViewModelTest, TheTranscriptPreferenceOffHidesTheBubbleInEveryPhase) {
    setTurns({assistant("Sunny")});
    awaitReply(Phase::speaking);
    onMain([&] {
        voice->input().transcript.set("heard");
        preferences.setShowsVoiceChatTranscript(false, KORVELCompanionCharacter::oska);
        for (Phase phase : {Phase::preparing, Phase::listening, Phase::finalizing, Phase::sending, Phase::waiting, Phase::speaking,
                            Phase::resuming, Phase::stopped}) {
            voice->phase.set(phase);
            EXPECT_FALSE(view->showsTranscript());
        }
        // The preference is the current character's.
        voice->phase.set(Phase::speaking);
        preferences.setShowsVoiceChatTranscript(true, KORVELCompanionCharacter::tarin);
        EXPECT_FALSE(view->showsTranscript());
        preferences.setCharacter(KORVELCompanionCharacter::tarin);
        EXPECT_TRUE(view->showsTranscript());
    });
}

// The notice stays set throughout. Being paused, or an input that is no longer preparing, is what
// hides it and leaves the line to the name and timer.
TEST_F(CompanionCallViewModelTest, TheSecondaryLineShowsThePreparingInputsNoticeElseTheNameAndTimer) {
    onMain([&] {
        voice->input().state.set(Input::preparing);
        voice->input().notice.set("Speech recognition is getting ready.");
        EXPECT_EQ(view->secondaryNotice(), "Speech recognition is getting ready.");
        voice->paused.set(true);
        EXPECT_EQ(view->secondaryNotice(), std::nullopt);
        voice->paused.set(false);
        voice->input().state.set(Input::failed);
        EXPECT_EQ(view->secondaryNotice(), std::nullopt);

        EXPECT_EQ(view->characterName(), "NYLA");
        // The call began at 1000, so this is 5.7 seconds, cut down to 5. The next line is 3605
        // seconds, one hour and five seconds.
        EXPECT_EQ(view->elapsedText(Date{1005.7}), "0:05");
        EXPECT_EQ(view->elapsedText(Date{1000 + 3605}), "1:00:05");
        // Without a start there is no timer text at all, rather than "0:00".
        state->callStart.reset();
        EXPECT_EQ(view->elapsedText(Date{1005}), std::nullopt);
    });
}

// Fractions are dropped and not rounded, so 59.99 stays "0:59". 754 is 12 × 60 + 34, and 36061 is
// 10 × 3600 + 60 + 1. Minutes get a leading zero only after an hour part. A negative time, from a
// clock before the start, reads as zero.
TEST(CompanionCallTimer, MinutesAndSecondsThenHoursOnceAnHourHasPassed) {
    const std::vector<std::pair<double, const char*>> cases{
        {0, "0:00"},     {5, "0:05"},        {59.99, "0:59"},       {60, "1:00"},         {754, "12:34"},
        {3599, "59:59"}, {3600, "1:00:00"},  {3605, "1:00:05"},     {36061, "10:01:01"},  {-3, "0:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(CompanionCallViewModel::formatElapsed(seconds), text) << seconds;
}

TEST_F(CompanionCallViewModelTest, TheFilesRowNamesTheCountAndWhereTheFilesGo) {
    const UUID connectionID = UUID::random();
    onMain([&] {
        EXPECT_FALSE(view->showsFiles());
        state->preparedCallAttachmentNames = {"a.pdf"};
        EXPECT_TRUE(view->showsFiles());
        EXPECT_EQ(view->filesLabel(), "1 file · Local");
        state->preparedCallAttachmentNames = {"a.pdf", "b.png"};
        EXPECT_EQ(view->filesLabel(), "2 files · Local");
        EXPECT_EQ(view->filesAccessibilityValue(), "a.pdf, b.png");
        EXPECT_EQ(view->fileDestination(), "Destination: Local on this computer");

        ProviderConnection work;
        work.id = connectionID;
        work.name = "Work";
        work.baseURL = "https://api.example.com/v1";
        // The Session's target holds just the connection's id, so the connection must be found
        // here for its name and address to appear.
        workspace.providers->connections[connectionID] = work;
        workspace.model->sessions.set({callSession({}, KORVELProviderTarget{connectionID, "m1", std::nullopt})});
        EXPECT_EQ(view->filesLabel(), "2 files · Work");
        EXPECT_EQ(view->fileDestinationName(), "Work");
        EXPECT_EQ(view->fileDestination(), "Destination: Work · m1\nhttps://api.example.com/v1");

        // The Session still points to the removed connection. The row then falls back to "Client"
        // and says that the connection is unavailable; it must not claim that the files stay
        // Local.
        workspace.providers->connections.clear();
        EXPECT_EQ(view->fileDestinationName(), "Client");
        EXPECT_EQ(view->fileDestination(), "Destination: unavailable Client connection");

        // Without a call Session there is no target.
        state->callSession.reset();
        EXPECT_EQ(view->fileDestinationName(), "Local");
        EXPECT_EQ(view->fileDestination(), "Destination: Local on this computer");
    });
}

// Before a conversation runs, toggling the pause has to leave it unpaused, as a pause set too
// early would hold for the conversation that follows.
TEST_F(CompanionCallViewModelTest, SendAndPauseNeedARunningConversationAndUseTheViewsReader) {
    onMain([&] {
        EXPECT_FALSE(view->canSendSpokenTurn());
        EXPECT_FALSE(view->canPause());
        view->togglePause();
        EXPECT_FALSE(voice->isConversationPaused());
    });
    listening("turn the lights on");
    onMain([&] {
        EXPECT_TRUE(view->canSendSpokenTurn());
        EXPECT_TRUE(view->canPause());
        view->togglePause();
        EXPECT_TRUE(view->isPaused());
        // A paused call cannot send, but the pause action stays available because the same action
        // resumes it.
        EXPECT_FALSE(view->canSendSpokenTurn());
        EXPECT_TRUE(view->canPause());
        view->togglePause();
        EXPECT_FALSE(view->isPaused());
    });
}

// The phase moves on within the call to `sendSpokenTurn`, so a second press straight after it
// finds nothing to send.
TEST_F(CompanionCallViewModelTest, SendingFinishesTheHeardTurn) {
    listening("turn the lights on");
    onMain([&] {
        view->sendSpokenTurn();
        EXPECT_EQ(voice->conversationPhase(), Phase::finalizing);
        EXPECT_FALSE(view->canSendSpokenTurn());
    });
}

TEST_F(CompanionCallViewModelTest, EndingResetsTheControllerBeforeClosingTheCall) {
    onMain([&] {
        // A reason left from before must be gone afterwards, or the next call would open with the
        // message of an earlier one.
        state->reason = "The call ended because its companion, model or availability changed.";
        view->endCall();
        // The list is compared as a whole, so the order counts: monitoring and file preparation
        // stop before the call they belong to is closed.
        EXPECT_EQ(state->calls, (std::vector<std::string>{"clearMonitor", "cancelAttachmentPreparation", "clearEndReason", "endCall"}));
        EXPECT_EQ(state->reason, std::nullopt);
    });
}

// Without the application's conversation the view has none to steer. Although the recording voice
// is marked active, the call must read as ended, pause and send must pass without effect, and the
// user can still leave.
TEST_F(CompanionCallViewModelTest, TheInertConversationReadsAsEndedWithOnlyEndingPossible) {
    onMain([&] {
        state->conversationModel.reset();
        state->recordingVoice.active = true;
        EXPECT_EQ(view->statusText(), "Voice chat ended");
        EXPECT_FALSE(view->canSendSpokenTurn());
        EXPECT_FALSE(view->isPaused());
        view->togglePause();
        view->sendSpokenTurn();
        view->endCall();
        EXPECT_EQ(state->calls.back(), "endCall");
    });
}

}  // namespace
}  // namespace korvel
