/*
 * Drives a hands-free voice conversation through whole exchanges on a virtual clock and checks its
 * phases, notices and captures. A shared world plays the workspace: the conversation polls it
 * through callbacks for validity and a snapshot, and hands it each spoken draft. Tests bring the
 * world to a stage such as listening, waiting or speaking, change one thing, and advance the clock
 * so that the conversation can notice. Speech and recognition are scripted, so nothing moves on
 * until the test says so. Work on the conversation's objects goes through the test executor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Application/Companion/CompanionVoiceConversationModel.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Reader/ReaderService.h"
#include "Support/CompanionVoiceConversationTestAccess.h"
#include "Support/Driving.h"
#include "Support/ReaderServiceFixture.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/ScriptedReaderSpeechDriver.h"
#include "Support/ScriptedVoiceInputDriver.h"

namespace korvel {

namespace {

using Access = CompanionVoiceConversationTestAccess;
using Phase = CompanionVoiceConversation::Phase;
using Context = CompanionVoiceConversation::Context;
using Snapshot = CompanionVoiceConversation::ConversationSnapshot;
using Input = CompanionVoiceInputState;
using namespace std::chrono_literals;

const std::string question = "what time is it";
const std::string answerText = "It is noon.";

// A hands-free conversation over the real Reader and voice input with scripted speech and
// recognition, on a virtual clock. The workspace is the test's: it holds the Session, and each
// spoken turn it is given becomes a user turn and a streaming answer of a new request, whose
// reply is registered while the conversation accepts the turn. The test grows the answer.
class ConversationWorld {
public:
    // Declared first so that it is destroyed last, after the objects that were built on it.
    TestExecutor main;
    test::TemporaryFolder folder;
    std::shared_ptr<test::RecordingUserDefaults> defaults = std::make_shared<test::RecordingUserDefaults>(folder / "defaults.json");
    std::shared_ptr<test::ScriptedReaderSpeechDriver> speech = std::make_shared<test::ScriptedReaderSpeechDriver>();
    std::shared_ptr<test::ScriptedVoiceInputDriver> recognizer = std::make_shared<test::ScriptedVoiceInputDriver>();
    std::shared_ptr<ReaderService> reader;
    std::shared_ptr<CompanionVoiceConversationModel> voice;

    KORVELSession session;
    // Returned by the validity callback given to startConversation. A test can clear it at any
    // time, and the conversation finds out when it next asks.
    bool valid = true;
    bool readerEnabled = true;
    bool registers = true;               // whether the workspace accepts a spoken turn
    std::optional<UUID> activeRequest;   // the request running for the Session
    std::optional<std::string> failure;  // of the pending submission
    std::vector<std::string> submitted;
    std::vector<UUID> cancelled;
    // Each phase in the order it was entered, including those too short to be seen by a test that
    // looks only after advancing the clock.
    std::vector<Phase> phases;
    std::optional<Executor::TimePoint> resumedAt;  // when the phase last became `resuming`
    std::vector<Executor::TimePoint> capturesAt;   // when each capture opened
    ObservationRegistrar::Subscription watchPhase;
    ObservationRegistrar::Subscription watchCapture;

    template <class F>
    auto onMain(F step) {
        // Runs the step as a job of the test executor and hands back its result, so tests reach
        // the conversation and the Reader where their own work runs.
        return test::runAsJob(main, step);
    }

    ConversationWorld() {
        // The voice is installed before the Reader is built, so that the Reader finds one from the
        // start.
        speech->installedVoices = {test::readervoices::zoe};
        session.id = UUID::random();
        onMain([&] {
            reader = std::make_shared<ReaderService>(main, ReaderService::Dependencies{speech, defaults, "en_US",
                                                                                    std::make_shared<test::ManualVoiceAvailabilityNotifier>()});
            voice = CompanionVoiceConversationModel::make(
                main, CompanionVoiceInput::make(main, recognizer, 120s, CompanionVoiceConversationModel::endpointPolicy));
            watchPhase = voice->registrar().observe("conversationPhase", [this](std::string_view, ObservationPhase phase) {
                // The observer is also told of other stages of a change, so only didChange is
                // taken and each phase is recorded once. The parameter named phase is the stage of
                // the observation, not of the conversation.
                if (phase != ObservationPhase::didChange) return;
                phases.push_back(voice->conversationPhase());
                // Stamped with virtual time, which makes the pause before the next capture exact
                // to compare.
                if (phases.back() == Phase::resuming) resumedAt = main.now();
            });
            watchCapture = voice->registrar().observe("capture", [this](std::string_view, ObservationPhase phase) {
                // The capture property also changes when a capture is cleared. Testing its value
                // leaves only the openings in the list.
                if (phase == ObservationPhase::didChange && voice->capture()) capturesAt.push_back(main.now());
            });
        });
    }
    ~ConversationWorld() {
        onMain([&] {
            // One test releases the conversation itself, so it may already be gone here.
            if (voice) voice->endPresentation();
        });
        // Lets jobs and timers that are still pending finish while the conversation, the Reader
        // and this world exist.
        main.advance(1s);
        onMain([&] {
            // The observers capture this world and read the conversation, so they go before it
            // does.
            watchPhase.reset();
            watchCapture.reset();
            voice.reset();
            reader.reset();
        });
    }

    Context context() const { return Context{session.id, KORVELCompanionCharacter::oska, std::nullopt, std::nullopt, "en-US"}; }
    // Built afresh on each call from the fields above, so a test only has to change a field and
    // the next poll sees it. The active request's ID and the activity flag come from the same
    // optional and cannot disagree.
    Snapshot snapshot() const {
        Snapshot now;
        now.session = session;
        now.activeRequestID = activeRequest;
        now.failureMessage = failure;
        now.readerEnabled = readerEnabled;
        now.requestIsActive = activeRequest.has_value();
        return now;
    }
    void submit(const std::string& draft, const UUID& conversation) {
        // Recorded even when the workspace then refuses the turn, so a test can tell a draft that
        // was never sent from one that was not accepted.
        submitted.push_back(draft);
        if (!registers) return;
        const UUID request = UUID::random();
        KORVELTurn user;
        user.id = UUID::random();
        user.requestID = request;
        user.role = KORVELTurnRole::user;
        user.text = draft;
        KORVELTurn reply;
        reply.id = UUID::random();
        reply.requestID = request;
        reply.role = KORVELTurnRole::assistant;
        reply.state = KORVELTurnState::streaming;
        // Both turns carry the same request ID and are in the Session before the reply is
        // registered. A snapshot taken from then on shows the request together with its streaming
        // answer.
        session.turns.push_back(user);
        session.turns.push_back(reply);
        activeRequest = request;
        // A submission from a conversation that has since been replaced still leaves its turns in
        // the Session, but no automatic reply is tied to it.
        if (voice->acceptsConversationSubmission(conversation)) {
            voice->beginAutomaticReply(session.id, request, std::nullopt, true, conversation, reader);
        }
    }
    // Valid only after an accepted submission, because it takes the last turn without checking
    // that there is one. Use the reference at once: adding a turn may move the storage.
    KORVELTurn& answer() { return session.turns.back(); }

    void startConversation(bool call) {
        onMain([&] {
            // The callbacks capture this world by pointer, so it has to outlive the conversation.
            // The destructor ends and releases the conversation before the fields go.
            voice->startConversation(
                context(), reader, call, [this] { return valid; }, [this] { return snapshot(); },
                [this](const std::string& draft, const UUID& conversation) { submit(draft, conversation); },
                [this](const UUID& request) { cancelled.push_back(request); });
        });
    }
    void after(Executor::Clock::duration span) { main.advance(span); }
    void hear(const std::string& text) {
        onMain([&] { recognizer->send(CompanionVoiceInputEvent::transcript(text)); });
    }
    // The turn ends as the input's end-of-turn detection would end it.
    void endTurn() {
        // Only starts the finish and drops its result. Callers advance the clock afterwards to let
        // the input end and the loop react.
        onMain([&] { (void)start(main, voice->input().finish()); });
    }
    Phase phase() {
        return onMain([&] { return voice->conversationPhase(); });
    }
    std::optional<std::string> notice() {
        return onMain([&] { return voice->notice(); });
    }

    // ---- Stages of one exchange ----
    void listening(bool call) {
        startConversation(call);
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller's
        // later checks may fail as well.
        ASSERT_EQ(phase(), Phase::listening);
    }
    void waiting(bool call) {
        listening(call);
        hear(question);
        endTurn();
        // Within these 100 ms the input finishes, the draft is submitted, and the reply is
        // registered, which takes the phase through finalizing and sending to waiting.
        after(100ms);
        ASSERT_EQ(phase(), Phase::waiting);
    }
    // The Reader reads the first sentence of the streaming answer.
    void speaking(bool call) {
        waiting(call);
        answer().text = answerText;
        // Changing the answer's text notifies nobody. The conversation meets it in a snapshot as
        // the clock advances.
        after(100ms);
        ASSERT_EQ(phase(), Phase::speaking);
        // The phase is already speaking before the scripted speech has begun. Starting it here
        // gives later steps a reading that is really under way.
        onMain([&] { speech->start(); });
    }
    // The answer spoken to its end and its request over: settling before listening again.
    void settling(bool call) {
        speaking(call);
        // Three things have to be over before the conversation settles: the answer's streaming,
        // its request and its speech. With any one left, the phase would stay speaking.
        answer().state = KORVELTurnState::completed;
        activeRequest.reset();
        after(100ms);
        onMain([&] { speech->speakAll(); });
        // Short of the 300 ms pause before the next capture, so the helper returns while the
        // conversation is still settling.
        after(100ms);
        ASSERT_EQ(phase(), Phase::resuming);
    }
};

TEST(CompanionVoiceConversationLoop, ACallTurnIsHeardSentSpokenAndListenedAgain) {
    ConversationWorld world;
    world.listening(true);
    world.hear(question);
    // The recogniser takes its time over the last words; the phase follows the input.
    world.recognizer->holdFinish = true;
    world.endTurn();
    world.after(100ms);
    EXPECT_EQ(world.phase(), Phase::finalizing);
    // The draft goes out only once the recogniser has finished. Sending earlier could lose the
    // last words.
    EXPECT_TRUE(world.submitted.empty());
    world.onMain([&] { world.recognizer->releaseFinish(); });
    world.after(100ms);
    EXPECT_EQ(world.submitted, std::vector<std::string>{question});
    EXPECT_EQ(world.phase(), Phase::waiting);
    // Nothing readable yet: the loop waits for the answer.
    world.after(1s);
    EXPECT_EQ(world.phase(), Phase::waiting);

    world.answer().text = answerText;
    world.after(100ms);
    const std::string sourceID = world.answer().id.uuidString();
    // The Reader is asked below for its activity by this exact string, so the ID has to come in
    // upper case.
    EXPECT_EQ(sourceID, [&] {
        std::string upper = sourceID;
        // The unsigned char parameter matters because toupper is undefined for negative char
        // values.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return upper;
    }());
    world.onMain([&] {
        // Reading starts while the answer still streams. It does not wait for the completed state.
        EXPECT_EQ(world.answer().state, KORVELTurnState::streaming);
        EXPECT_TRUE(world.reader->activity().isActive(sourceID));
        ASSERT_FALSE(world.speech->requests.empty());
        EXPECT_EQ(world.speech->requests.front().text, answerText);
        world.speech->speakAll();
    });
    // The Reader finished, but the answer still streams and then its request still runs.
    world.answer().text = answerText + " Enjoy lunch.";
    world.after(100ms);
    world.onMain([&] { world.speech->speakAll(); });
    world.answer().state = KORVELTurnState::completed;
    world.after(1s);
    world.onMain([&] { world.speech->speakAll(); });
    world.after(1s);
    // All text is spoken and the answer is completed, yet the request is still active. Listening
    // now would open the microphone before the exchange is over, so there is still just the first
    // capture.
    EXPECT_EQ(world.phase(), Phase::speaking);
    EXPECT_EQ(world.capturesAt.size(), 1U);

    world.activeRequest.reset();
    world.after(100ms);
    ASSERT_EQ(world.phase(), Phase::resuming);
    world.after(1s);
    ASSERT_EQ(world.capturesAt.size(), 2U);
    ASSERT_TRUE(world.resumedAt.has_value());
    // Measured from the change to resuming, not from the test's own steps, so the time between
    // polls does not blur the 300 ms.
    EXPECT_EQ(world.capturesAt.back() - *world.resumedAt, 300ms);
    // The full list also proves that no phase was skipped or entered twice. The closing preparing
    // and listening belong to the second capture.
    EXPECT_EQ(world.phases, (std::vector<Phase>{Phase::preparing, Phase::listening, Phase::finalizing, Phase::sending, Phase::waiting,
                                                Phase::speaking, Phase::resuming, Phase::preparing, Phase::listening}));
    world.onMain([&] {
        // Nothing of the finished exchange may remain, or the next spoken turn could be matched
        // with the old request.
        EXPECT_FALSE(world.voice->reply().has_value());
        EXPECT_FALSE(Access::requestID(*world.voice).has_value());
        EXPECT_FALSE(world.voice->reviewSessionID().has_value());
        EXPECT_FALSE(world.voice->notice().has_value());
        EXPECT_EQ(world.voice->inputState(), Input::listening);
    });
    // The loop never touched the Session.
    EXPECT_EQ(world.session.turns.size(), 2U);
    EXPECT_TRUE(world.cancelled.empty());
}

TEST(CompanionVoiceConversationLoop, ATurnTheWorkspaceNeverTakesEndsOnlyAfterMoreThanFifteenSeconds) {
    for (const bool call : {true, false}) {
        SCOPED_TRACE(call ? "call" : "conversation");
        ConversationWorld world;
        // The draft is recorded but no request ever appears in the snapshot, which keeps the
        // conversation in sending.
        world.registers = false;
        world.listening(call);
        world.hear(question);
        world.endTurn();
        world.after(100ms);
        ASSERT_EQ(world.phase(), Phase::sending);
        // Fifteen further seconds still fall inside the wait, and the next 100 ms go past it.
        world.after(15s);
        EXPECT_EQ(world.phase(), Phase::sending);
        world.after(100ms);
        EXPECT_EQ(world.notice(), call ? "Your spoken turn could not be processed. The call has ended."
                                       : "The spoken message could not be submitted. Review the draft and try again.");
    }
}

TEST(CompanionVoiceConversationLoop, ASilentTurnListensAgainInACallAndEndsAConversation) {
    {
        ConversationWorld world;
        world.listening(true);
        // The turn ends with nothing heard, so there is no draft to send.
        world.endTurn();
        world.after(100ms);
        EXPECT_EQ(world.phase(), Phase::resuming);
        EXPECT_FALSE(world.notice().has_value());
        // The same 300 ms pause applies as after a spoken reply.
        world.after(300ms);
        ASSERT_EQ(world.capturesAt.size(), 2U);
        EXPECT_EQ(world.capturesAt.back() - *world.resumedAt, 300ms);
        EXPECT_EQ(world.phase(), Phase::listening);
        EXPECT_TRUE(world.submitted.empty());
    }
    ConversationWorld world;
    world.listening(false);
    world.endTurn();
    world.after(100ms);
    // Outside a call the same silence ends the conversation with a notice, and the user has to
    // start again.
    EXPECT_EQ(world.notice(), "No speech was recognized.");
    EXPECT_EQ(world.phase(), Phase::stopped);
}

TEST(CompanionVoiceConversationLoop, EveryStopTellsWhyAndTurnsTheMicrophoneOff) {
    using W = ConversationWorld;
    // The reach step takes the world to a stage and then spoils one condition. The loop below
    // advances the clock so that the conversation can find it.
    struct Case {
        const char* name;
        std::function<void(W&)> reach;
        std::string notice;
    };
    const std::vector<Case> cases{
        {"invalid at the start",
         [](W& w) {
             // Cleared before the start, so the refusal has its own notice, unlike validity lost
             // later on.
             w.valid = false;
             w.startConversation(true);
         },
         "Conversation is unavailable. The microphone is off."},
        {"invalid later",
         [](W& w) {
             w.listening(true);
             w.valid = false;
         },
         "Conversation stopped because the companion, model, language or Reader availability changed."},
        {"the Reader turned off",
         [](W& w) {
             w.listening(true);
             w.readerEnabled = false;
         },
         "Conversation stopped because the companion, model, language or Reader availability changed."},
        {"paused, then no longer able to go on",
         [](W& w) {
             w.listening(true);
             w.onMain([&] { w.voice->pauseConversation(*w.reader); });
             // Archiving comes after the pause. While paused, the conversation gives its own
             // reason in place of the more general one used when listening.
             w.session.isArchived = true;
         },
         "Voice chat changed while paused. The microphone is off."},
        {"another reading while listening",
         [](W& w) {
             w.listening(true);
             // The source "other" is not one of this conversation's answers, so the Reader is now
             // busy with something else.
             w.onMain([&] { w.reader->start("other", answerText, false); });
         },
         "Conversation stopped for another reading. The microphone is off."},
        {"the input idle",
         [](W& w) {
             w.listening(true);
             w.onMain([&] { w.voice->input().cancel(); });
         },
         "Conversation stopped. The microphone is off."},
        {"the input failed without a notice",
         [](W& w) {
             w.listening(true);
             // An empty message falls back to a general notice. The next case shows that a message
             // with text is passed on unchanged.
             w.onMain([&] { w.recognizer->send(CompanionVoiceInputEvent::failed("")); });
         },
         "Voice input could not continue."},
        {"the input failed",
         [](W& w) {
             w.listening(true);
             w.onMain([&] { w.recognizer->send(CompanionVoiceInputEvent::failed("The microphone went away.")); });
         },
         "The microphone went away."},
        {"a manual send that may no longer go",
         [](W& w) {
             w.listening(true);
             w.hear(question);
             // Holding the finish opens a gap between the user's send and the final transcript.
             // The Session is archived in that gap, so the check has to be made again when the
             // transcript is ready.
             w.recognizer->holdFinish = true;
             w.onMain([&] { EXPECT_TRUE(w.voice->sendSpokenTurn()); });
             w.session.isArchived = true;
             w.onMain([&] { w.recognizer->releaseFinish(); });
             w.onMain([&] { EXPECT_EQ(w.voice->inputState(), Input::ready); });
         },
         "Voice chat changed before the spoken turn could be sent. The microphone is off."},
        {"the Session archived while waiting",
         [](W& w) {
             w.waiting(true);
             w.session.isArchived = true;
         },
         "The conversation is no longer available."},
        {"the pending submission failed",
         [](W& w) {
             w.waiting(true);
             // The workspace's own failure text becomes the notice word for word.
             w.failure = "Model busy.";
         },
         "Model busy."},
        {"the reply failed",
         [](W& w) {
             w.waiting(true);
             w.answer().state = KORVELTurnState::failed;
         },
         "The reply did not complete. Conversation stopped; partial output is preserved."},
        {"another request",
         [](W& w) {
             w.waiting(true);
             // The new ID belongs to no turn the conversation submitted, so it counts as a
             // replacement even though a request is still running.
             w.activeRequest = UUID::random();
         },
         "Another request replaced the conversation. The microphone is off."},
        {"no reply record",
         [](W& w) {
             w.waiting(true);
             // Drops the reply record while the request and its streaming answer remain, so there
             // is something to read but nothing that ties it to the conversation.
             w.onMain([&] { w.voice->cancelAutomaticReply(); });
         },
         "Automatic reply speech is unavailable. Conversation stopped."},
        {"the user stopped the Reader",
         [](W& w) {
             w.speaking(true);
             w.onMain([&] { w.reader->stop(ReaderPlaybackOutcome::interrupted); });
         },
         "Reply playback stopped. Start Conversation when you are ready to listen again."},
        {"the Reader idle without the reply's completion",
         [](W& w) {
             w.speaking(true);
             w.onMain([&] {
                 // The reply is copied before the stop, as the stop may change or clear the
                 // original.
                 CompanionVoiceConversation::Reply reply = *w.voice->reply();
                 w.reader->stop(ReaderPlaybackOutcome::interrupted);
                 // Marks the interruption as one the reply already knew of. The conversation then
                 // sees an idle Reader but no new completion for this reply, which gives a
                 // different notice from a stop by the user.
                 reply.playbackRevision = w.reader->lastPlaybackCompletion()->revision;
                 w.voice->setReply(reply);
             });
         },
         "The reply could not be spoken. Check Reader and Voice Profile settings, then try again."},
        {"an empty answer",
         [](W& w) {
             w.waiting(true);
             // The request ends normally but the text is still empty, so no speech was ever
             // started.
             w.answer().state = KORVELTurnState::completed;
             w.activeRequest.reset();
         },
         "The reply contained no readable answer. Conversation stopped."},
        {"no answer in a call",
         [](W& w) {
             w.waiting(true);
             // Removes the answer and leaves the user's turn, as if the request had ended without
             // producing a reply.
             w.session.turns.pop_back();
             w.activeRequest.reset();
         },
         "The assistant could not provide a reply. The call has ended."},
        {"no answer in a conversation",
         [](W& w) {
             w.waiting(false);
             w.session.turns.pop_back();
             w.activeRequest.reset();
         },
         "The spoken request ended without a reply. Review the message and try again."},
        {"invalid after the reply",
         [](W& w) {
             w.settling(true);
             // Validity is lost during the pause before listening, so this checks that it is
             // tested again before a new capture opens.
             w.valid = false;
         },
         "Conversation stopped. The microphone is off."},
        {"invalid after a silent call turn",
         [](W& w) {
             w.listening(true);
             w.endTurn();
             w.after(100ms);
             w.valid = false;
         },
         "The call is no longer available. The microphone is off."},
        {"no draft and no notice",
         [](W& w) {
             w.listening(false);
             w.hear(question);
             // Clears the stored capture after words were heard. The input then ends without an
             // error, but the conversation has no draft to submit.
             w.onMain([&] { Access::storeCapture(*w.voice, std::nullopt); });
             w.endTurn();
         },
         "No speech was recognized. Start Conversation to try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own world, because the stop it provokes ends the conversation.
        W world;
        c.reach(world);
        // Enough virtual time for the conversation to poll, stop and release the input, whichever
        // stage it was in.
        world.after(1s);
        EXPECT_EQ(world.notice(), c.notice);
        world.onMain([&] {
            EXPECT_FALSE(world.voice->isConversationActive());
            EXPECT_EQ(world.voice->conversationPhase(), Phase::stopped);
            EXPECT_EQ(world.voice->inputState(), Input::idle);
            EXPECT_FALSE(world.voice->capture().has_value());
        });
        // The Session is as the workspace left it.
        EXPECT_LE(world.session.turns.size(), 2U);
    }
}

TEST(CompanionVoiceConversationLoop, TheContinuationCheckFailsAtEachOfItsRules) {
    using W = ConversationWorld;
    // The stage must satisfy the check on its own, and the second step then breaks a single rule.
    struct Case {
        const char* name;
        std::function<void(W&)> reach;
        std::function<void(W&)> breakIt;
    };
    const auto waiting = [](W& w) { w.waiting(true); };
    // The request case starts from listening, where nothing has been submitted, so any running
    // request is foreign. Most others start from waiting, where the conversation has a request of
    // its own to compare with.
    const std::vector<Case> cases{
        {"invalid", waiting, [](W& w) { w.valid = false; }},
        {"the Reader turned off", waiting, [](W& w) { w.readerEnabled = false; }},
        {"another Session", waiting, [](W& w) { w.session.id = UUID::random(); }},
        {"the Session archived", waiting, [](W& w) { w.session.isArchived = true; }},
        {"a failed submission", waiting, [](W& w) { w.failure = "Model busy."; }},
        {"a request without the conversation's", [](W& w) { w.listening(true); }, [](W& w) { w.activeRequest = UUID::random(); }},
        {"another active request", waiting, [](W& w) { w.activeRequest = UUID::random(); }},
        {"the reply cancelled", waiting, [](W& w) { w.answer().state = KORVELTurnState::cancelled; }},
        {"the reply failed", waiting, [](W& w) { w.answer().state = KORVELTurnState::failed; }},
        {"the reply's reading interrupted", [](W& w) { w.speaking(true); },
         [](W& w) { w.onMain([&] { w.reader->stop(ReaderPlaybackOutcome::interrupted); }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        W world;
        c.reach(world);
        // Fetched once and called twice. It has to read the current state on each call, or the
        // change made in between would go unseen.
        const std::function<bool()> check = world.onMain([&] { return Access::continuationCheck(*world.voice); });
        ASSERT_TRUE(check);
        // Without this first pass, a check that always refused would satisfy every case.
        EXPECT_TRUE(world.onMain([&] { return check(); }));
        c.breakIt(world);
        // The clock has not been advanced since the change, so the answer comes from the check
        // itself and not from a stop that the loop has already made.
        EXPECT_FALSE(world.onMain([&] { return check(); }));
    }

    // Without a request of its own, a running request is the conversation's while it sends.
    {
        W world;
        world.registers = false;
        world.listening(true);
        world.hear(question);
        world.endTurn();
        world.after(100ms);
        ASSERT_EQ(world.phase(), Phase::sending);
        world.activeRequest = UUID::random();
        // The same request would be refused while listening, as the table shows. In sending it may
        // be the one that the submitted draft has just caused.
        EXPECT_TRUE(world.onMain([&] { return Access::continuationCheck(*world.voice)(); }));
    }
    // A gone Reader or conversation refuses.
    {
        W world;
        world.listening(true);
        const std::function<bool()> check = world.onMain([&] { return Access::continuationCheck(*world.voice); });
        world.onMain([&] { world.voice->stopConversation(std::nullopt); });
        // Lets the stopped conversation's remaining work finish, so that none of it still holds
        // the Reader when the world releases it.
        world.after(1s);
        // Stopping alone does not make the check refuse. The refusal below is therefore due to the
        // missing Reader.
        EXPECT_TRUE(world.onMain([&] { return check(); }));
        world.onMain([&] { world.reader.reset(); });
        EXPECT_FALSE(world.onMain([&] { return check(); }));
    }
    {
        W world;
        world.listening(true);
        const std::function<bool()> check = world.onMain([&] { return Access::continuationCheck(*world.voice); });
        world.onMain([&] { world.voice->stopConversation(std::nullopt); });
        world.after(1s);
        world.onMain([&] {
            // The subscriptions go first, in the same order as in the destructor, because their
            // observers read the conversation.
            world.watchPhase.reset();
            world.watchCapture.reset();
            world.voice.reset();
        });
        // The check outlives the conversation it came from and must answer false, not use an
        // object that is gone.
        EXPECT_FALSE(world.onMain([&] { return check(); }));
    }
}

TEST(CompanionVoiceConversationLoop, PausingKeepsTheTurnForTheNextCaptureAndAPausedSettlingNeverListens) {
    {
        ConversationWorld world;
        world.listening(true);
        world.hear("half a");
        world.onMain([&] { world.voice->pauseConversation(*world.reader); });
        world.after(1s);
        // A whole second passes without a new capture, so the pause is not mistaken for a silent
        // turn that would listen again.
        EXPECT_EQ(world.capturesAt.size(), 1U);
        world.onMain([&] {
            // The words heard so far are kept aside when the capture ends.
            EXPECT_EQ(world.voice->pausedTranscript(), "half a");
            world.voice->resumeConversation(*world.reader);
        });
        world.after(100ms);
        ASSERT_EQ(world.capturesAt.size(), 2U);
        world.hear("sentence");
        world.onMain([&] {
            // Once the new capture runs, the kept words have moved into the input's transcript.
            // Leaving them here as well could add them twice. "half a" and "sentence" are joined
            // with a space.
            EXPECT_EQ(world.voice->pausedTranscript(), "");
            EXPECT_EQ(world.voice->input().transcript(), "half a sentence");
            EXPECT_EQ(world.voice->conversationPhase(), Phase::listening);
        });
    }
    ConversationWorld world;
    world.settling(true);
    // The pause arrives about 100 ms into the 300 ms wait, when the next capture is already due.
    world.onMain([&] { world.voice->pauseConversation(*world.reader); });
    world.after(2s);
    EXPECT_EQ(world.capturesAt.size(), 1U);
    // Still active, so the missing capture is the work of the pause and not of a stop.
    EXPECT_TRUE(world.onMain([&] { return world.voice->isConversationActive(); }));
    world.onMain([&] { world.voice->resumeConversation(*world.reader); });
    // Resuming opens the capture within 100 ms, so the settling pause is not served again in full.
    world.after(100ms);
    EXPECT_EQ(world.capturesAt.size(), 2U);
    EXPECT_EQ(world.phase(), Phase::listening);
}

TEST(CompanionVoiceConversationLoop, ASecondStartEndsTheFirstConversationSilently) {
    ConversationWorld world;
    world.listening(true);
    const std::optional<UUID> first = world.onMain([&] { return world.voice->identifier(); });
    // Starts again without stopping first, so the first conversation's loop is still running when
    // it is replaced.
    world.listening(true);
    // Long enough for the first loop to notice that it was replaced. A notice from it would then
    // show up in the second conversation.
    world.after(2s);
    world.onMain([&] {
        EXPECT_FALSE(world.voice->notice().has_value());
        EXPECT_TRUE(world.voice->isConversationActive());
        EXPECT_NE(world.voice->identifier(), first);
        EXPECT_EQ(world.voice->conversationPhase(), Phase::listening);
    });
    // Only the second conversation opened a capture after the restart.
    EXPECT_EQ(world.capturesAt.size(), 2U);
    // The recogniser agrees with the observed captures: one start for each conversation and none
    // from the abandoned loop.
    EXPECT_EQ(world.recognizer->starts, 2);
}

}  // namespace
}  // namespace korvel
