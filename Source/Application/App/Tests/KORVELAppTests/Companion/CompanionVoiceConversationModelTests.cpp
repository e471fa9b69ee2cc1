/*
 * Exercises the voice conversation model together with a ReaderService, while scripted drivers
 * stand in for speech output and voice recognition. Steps run as jobs on a test executor, and
 * results of queued work are checked after the job that started it. The Reader announces a
 * playback through its willStartPlayback hook, which the fixture forwards to the model, so a
 * reading can stop a conversation or interrupt a dictation. Tests reach a state either through the
 * public calls or by setting phases and captures directly. They then check notices, driver
 * counters and the list of cancelled requests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Application/Companion/CompanionVoiceConversationModel.h"
#include "Companion/CompanionPreferences.h"
#include "Support/TemporaryUserDefaults.h"
#include "Companion/CompanionVoiceInputError.h"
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
using Capture = CompanionVoiceConversation::Capture;
using Context = CompanionVoiceConversation::Context;
using namespace std::chrono_literals;

// Ends with a full stop, so a streaming reply with this text already holds a finished sentence to
// read. The test that sends a bare "Hello" relies on the opposite.
const std::string sentence = "The answer is forty two.";

// Members are public because the condition table passes the fixture by reference to lambdas that
// change it. Access through a reference to this base class would not compile from a derived test
// if they were protected.
class CompanionVoiceConversationModelTest : public ::testing::Test {
public:
    // Runs the step on the test executor and hands back its result, so callers can read model
    // state without touching it outside a job. Work that a step queues has run by the time the
    // call returns: the finish count checked right after sending a turn depends on that.
    template <class F>
    auto onMain(F step) {
        return test::runAsJob(main, step);
    }

    // Declared first, so it is destroyed last, after the Reader and the model that were built on
    // it. The folder likewise comes before the defaults, whose file path is taken from it during
    // initialisation.
    TestExecutor main;
    test::TemporaryFolder folder;
    std::shared_ptr<test::RecordingUserDefaults> defaults = std::make_shared<test::RecordingUserDefaults>(folder / "defaults.json");
    std::shared_ptr<test::ScriptedReaderSpeechDriver> speech = std::make_shared<test::ScriptedReaderSpeechDriver>();
    std::shared_ptr<test::ScriptedVoiceInputDriver> recognizer = std::make_shared<test::ScriptedVoiceInputDriver>();
    std::shared_ptr<ReaderService> reader;
    std::shared_ptr<CompanionVoiceConversationModel> voice;
    const UUID conversation = UUID::random();
    const UUID sessionID = UUID::random();
    // Read by the validity callback each time the model asks, not copied when the conversation
    // begins. A test can therefore turn a running conversation invalid by clearing it.
    bool valid = true;
    std::vector<std::string> cancelled;  // requests cancelled, each with whether a conversation still ran

    CompanionVoiceConversationModelTest() {
        speech->installedVoices = {test::readervoices::zoe};
        onMain([&] {
            reader = std::make_shared<ReaderService>(main, ReaderService::Dependencies{speech, defaults, "en_US",
                                                                                    std::make_shared<test::ManualVoiceAvailabilityNotifier>()});
            voice = CompanionVoiceConversationModel::make(
                main, CompanionVoiceInput::make(main, recognizer, 120s, CompanionVoiceConversationModel::endpointPolicy));
            // Installed after the model exists, because the hook dereferences it. It belongs to
            // this Reader object, so a test that builds a new Reader for the fixture must install
            // it again.
            reader->willStartPlayback = [this](const std::string& source) { voice->prepareForReaderPlayback(source); };
        });
    }
    // The last references are dropped inside a job, like every other use of the two objects. The
    // model goes first, while the Reader it worked with and the scripted drivers are still there.
    ~CompanionVoiceConversationModelTest() override {
        onMain([&] {
            voice.reset();
            reader.reset();
        });
    }

    // Builds a fresh but equal value on every call. Captures can be compared with a later
    // context() because its parts are fixed for the test: the same session, character and locale.
    Context context() const { return Context{sessionID, KORVELCompanionCharacter::oska, std::nullopt, std::nullopt, "en-US"}; }

    // A conversation listening with "hello" heard and a capture of its turn: every condition of
    // sending holds.
    void listening(const std::string& heard = "hello") {
        // Begins the conversation and queues the input's start. The cancel callback adds " active"
        // when the conversation still runs at that moment, so a bare request ID in the list proves
        // that the conversation had ended before its request was cancelled.
        onMain([&] {
            Access::beginConversation(
                *voice, conversation, reader, [this] { return valid; },
                [this](const UUID& request) { cancelled.push_back(request.uuidString() + (voice->isConversationActive() ? " active" : "")); });
            (void)start(main, voice->input().start("en-US", true, false));
        });
        // Lets the queued start finish before any transcript is sent, so the words reach an input
        // that is already listening.
        main.runUntilIdle();
        onMain([&] {
            recognizer->send(CompanionVoiceInputEvent::transcript(heard));
            Access::storeCapture(*voice, Capture{UUID::random(), context(), "", std::nullopt});
            voice->phase.set(Phase::listening);
        });
    }

    // The request ID ties the turn to a reply registered for the same request. The turn's own
    // random ID serves another purpose: as a string, it is the source ID under which the Reader
    // reads the reply.
    KORVELTurn assistant(const UUID& requestID, std::string text, KORVELTurnState state) const {
        KORVELTurn turn;
        turn.id = UUID::random();
        turn.requestID = requestID;
        turn.role = KORVELTurnRole::assistant;
        turn.text = std::move(text);
        turn.state = state;
        return turn;
    }
    KORVELSession sessionWith(std::vector<KORVELTurn> turns) const {
        KORVELSession session;
        session.id = sessionID;
        session.turns = std::move(turns);
        return session;
    }
    // A reply registered for `request` (in the conversation when one runs) and observed once.
    void reply(const UUID& request, const KORVELTurn& turn, bool isVisible = true) {
        // Registers before observing, in one job, so the first observation finds the reply it
        // belongs to. With text in the turn, this single observation may already start the Reader;
        // with blank text the reply stays registered and unstarted.
        onMain([&] {
            voice->beginAutomaticReply(sessionID, request, std::nullopt, true,
                                       voice->isConversationActive() ? std::optional<UUID>(conversation) : std::nullopt, reader);
            voice->observeReply(sessionWith({turn}), isVisible, true);
        });
    }
    ReaderActivity activity() {
        return onMain([&] { return reader->activity(); });
    }
    std::optional<std::string> notice() {
        return onMain([&] { return voice->notice(); });
    }
};

// Uses no fixture, since a stopped model needs neither a Reader nor scripted drivers. The model is
// a local of the job, so it is also released there.
TEST(CompanionVoiceConversationModel, ANewModelIsStoppedWithTheVoiceChatLimits) {
    TestExecutor main;
    test::runAsJob(main, [&] {
        const auto voice = CompanionVoiceConversationModel::make(main);
        EXPECT_EQ(voice->conversationPhase(), Phase::stopped);
        EXPECT_FALSE(voice->isConversationActive());
        EXPECT_FALSE(voice->identifier().has_value());
        EXPECT_EQ(voice->pausedTranscript(), "");
        EXPECT_FALSE(voice->reviewCharacter().has_value());
        EXPECT_FALSE(voice->reply().has_value());
        EXPECT_EQ(voice->input().maximumRecordingDuration(), std::chrono::seconds(120));
        EXPECT_EQ(voice->input().endpointPolicy(), (CompanionVoiceEndpointPolicy{1.2, 0.6, 30, 0.01F}));
    });
}

TEST(CompanionPreferencesVoice, EveryCharacterListensInTheLocaleDefaultUntilItsOwnLocaleIsSet) {
    using C = KORVELCompanionCharacter;
    CompanionPreferences preferences(test::temporaryUserDefaults(), "pt-BR");
    int changes = 0;
    // Held in a named variable so that the observer remains subscribed through the writes below.
    // They are one transcript flag, two locales and one speech flag, which gives the expected four
    // calls.
    const auto subscription = preferences.changes().observe([&] { ++changes; });
    EXPECT_EQ(preferences.voiceLocaleIdentifier(C::tarin), "pt-BR");
    EXPECT_TRUE(preferences.speaksVoiceReplies(C::tarin));
    EXPECT_FALSE(preferences.showsVoiceChatTranscript(C::tarin));

    preferences.setShowsVoiceChatTranscript(true, C::tarin);
    preferences.setVoiceLocaleIdentifier("en-GB", C::tarin);
    preferences.setVoiceLocaleIdentifier("en-GB", C::tarin);
    preferences.setSpeaksVoiceReplies(false, C::tarin);
    EXPECT_EQ(preferences.voiceLocaleIdentifier(C::tarin), "en-GB");
    // A locale set for one character must not leak to another: oska still gets the default passed
    // to the constructor.
    EXPECT_EQ(preferences.voiceLocaleIdentifier(C::oska), "pt-BR");
    EXPECT_FALSE(preferences.speaksVoiceReplies(C::tarin));
    EXPECT_TRUE(preferences.showsVoiceChatTranscript(C::tarin));
    // Every configuration write is heard, the repeated locale too.
    EXPECT_EQ(changes, 4);
}

// Starts from a state in which sending is allowed and breaks one condition per case. A refusal can
// then be traced to that condition alone, and the "nothing" case proves that the starting state
// really allows sending. A new sending condition needs a case here, and listening() must satisfy
// it.
TEST_F(CompanionVoiceConversationModelTest, ASpokenTurnCanBeSentOnlyWhenEveryConditionHolds) {
    struct Case {
        const char* broken;
        std::function<void(CompanionVoiceConversationModelTest&)> breakIt;
    };
    const std::vector<Case> cases{
        {"nothing", [](auto&) {}},
        {"no conversation", [](auto& t) { t.voice->identifier.set(std::nullopt); }},
        {"paused", [](auto& t) { t.voice->paused.set(true); }},
        {"another phase", [](auto& t) { t.voice->phase.set(Phase::waiting); }},
        {"input not listening", [](auto& t) { t.voice->input().cancel(); }},
        {"no capture", [](auto& t) { Access::storeCapture(*t.voice, std::nullopt); }},
        {"a finalisation pending", [](auto& t) { Access::holdFinalization(*t.voice); }},
        {"a blank transcript", [](auto& t) { t.recognizer->send(CompanionVoiceInputEvent::transcript(" \n ")); }},
        {"the Reader busy",
         [](auto& t) {
             // Read past the hook, which would stop the conversation first.
             const auto hook = std::exchange(t.reader->willStartPlayback, nullptr);
             // The hook is taken off for this one start and put back afterwards. With it in place
             // the conversation would already be stopped, and the case would repeat "no
             // conversation" instead of testing a busy Reader.
             t.reader->start("other", sentence, false);
             t.reader->willStartPlayback = hook;
         }},
        {"the Reader gone", [](auto& t) { t.reader.reset(); }},
        {"the conversation invalid", [](auto& t) { t.valid = false; }},
        {"no validity check", [](auto& t) { Access::clearValidity(*t.voice); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.broken);
        // Undoes what the previous case left behind. The conversation ends first, then a Reader is
        // built if the last case released it, and a reading still under way is stopped. Without
        // this, one broken condition would carry over and make later cases pass for the wrong
        // reason.
        onMain([&] {
            voice->stopConversation(std::nullopt);
            if (!reader) {
                reader = std::make_shared<ReaderService>(main, ReaderService::Dependencies{speech, defaults, "en_US",
                                                                                        std::make_shared<test::ManualVoiceAvailabilityNotifier>()});
                reader->willStartPlayback = [this](const std::string& source) { voice->prepareForReaderPlayback(source); };
            }
            reader->stop(ReaderPlaybackOutcome::interrupted);
        });
        valid = true;
        listening();
        const bool expected = std::string(c.broken) == "nothing";
        onMain([&] {
            c.breakIt(*this);
            // The query comes before the action because a successful send moves the phase to
            // finalizing, after which the same query would no longer describe the prepared state.
            EXPECT_EQ(voice->canSendSpokenTurn(), expected);
            EXPECT_EQ(voice->sendSpokenTurn(), expected);
        });
    }
}

// Covers the two moments at which validity counts: when the turn is sent and when the queued task
// runs. The finish counter is shared by both halves, so it must read 1 after the first and still 1
// after the second.
TEST_F(CompanionVoiceConversationModelTest, SendingFinishesTheInputOnceAndOnlyWhileTheConversationIsValid) {
    listening();
    onMain([&] {
        EXPECT_FALSE(voice->acceptsConversationSubmission(conversation));
        EXPECT_TRUE(voice->sendSpokenTurn());
        EXPECT_EQ(voice->conversationPhase(), Phase::finalizing);
        // The first send has changed the phase but its task has not run yet, so a quick second
        // press arrives here. It must be refused, or the input would be finished twice.
        EXPECT_FALSE(voice->sendSpokenTurn());
        EXPECT_TRUE(Access::hasFinalizationTask(*voice));
    });
    EXPECT_EQ(recognizer->finishes, 1);
    onMain([&] {
        // The task forgot its handle, but its identity still blocks a second turn.
        EXPECT_FALSE(Access::hasFinalizationTask(*voice));
        EXPECT_FALSE(voice->sendSpokenTurn());
        // Set by hand to stand for the step after finalizing. A submission is accepted here for
        // the running conversation's own ID, while the same ID was refused during listening and a
        // random one is refused even now.
        voice->phase.set(Phase::sending);
        EXPECT_TRUE(voice->acceptsConversationSubmission(conversation));
        EXPECT_FALSE(voice->acceptsConversationSubmission(UUID::random()));
    });

    // The conversation became invalid between the press and the task's run.
    onMain([&] { voice->stopConversation(std::nullopt); });
    listening();
    onMain([&] {
        // The send succeeds because the conversation is still valid, and the flag changes later in
        // the same job, before the queued task gets its turn. The task therefore has to check
        // again by itself; it stops the conversation with a notice and leaves the recognizer
        // unfinished.
        EXPECT_TRUE(voice->sendSpokenTurn());
        valid = false;
    });
    EXPECT_EQ(notice(), CompanionVoiceConversationModel::turnChangedNotice);
    EXPECT_EQ(recognizer->finishes, 1);
    onMain([&] {
        EXPECT_FALSE(voice->isConversationActive());
        EXPECT_EQ(voice->inputState(), CompanionVoiceInputState::idle);
        EXPECT_FALSE(voice->acceptsConversationSubmission(conversation));
    });
}

TEST_F(CompanionVoiceConversationModelTest, StoppingCancelsThePendingRequestLastAndOnce) {
    listening();
    const UUID request = UUID::random();
    // An empty streaming turn gives the Reader nothing to read, so the conversation stays in the
    // waiting phase with its request pending. That is the state in which stopping has something to
    // cancel.
    reply(request, assistant(request, "", KORVELTurnState::streaming));
    onMain([&] {
        EXPECT_EQ(voice->conversationPhase(), Phase::waiting);
        EXPECT_EQ(Access::requestID(*voice), request);
        // Stopping twice must not cancel twice. The second call still has an effect, though:
        // passing no notice clears the "Bye." set by the first, which is why the notice is
        // expected to be empty below.
        voice->stopConversation(std::string("Bye."));
        voice->stopConversation(std::nullopt);
        EXPECT_EQ(voice->conversationPhase(), Phase::stopped);
        EXPECT_FALSE(voice->reply().has_value());
        EXPECT_FALSE(voice->capture().has_value());
        EXPECT_FALSE(voice->notice().has_value());
    });
    EXPECT_EQ(cancelled, std::vector<std::string>{request.uuidString()});
}

TEST_F(CompanionVoiceConversationModelTest, PausingKeepsTheHeardTextAndResumingNeedsTheSameReader) {
    listening("hello");
    // Taken after listening() so that cancels made while setting up do not count. The later check
    // asks for more than this number, not for an exact total.
    const int cancelsBefore = recognizer->cancels;
    onMain([&] {
        voice->pauseConversation(*reader);
        EXPECT_TRUE(voice->isConversationPaused());
        EXPECT_EQ(voice->pausedTranscript(), "hello");
        EXPECT_TRUE(voice->captureNeedsResume());
        EXPECT_FALSE(voice->capture().has_value());
        EXPECT_EQ(voice->inputState(), CompanionVoiceInputState::idle);
        EXPECT_EQ(voice->conversationInputText(), "hello");
        // A second pause changes nothing.
        voice->pauseConversation(*reader);
        EXPECT_EQ(voice->pausedTranscript(), "hello");
    });
    EXPECT_GT(recognizer->cancels, cancelsBefore);

    // Another Reader neither pauses, resumes nor stops the conversation.
    std::shared_ptr<ReaderService> other;
    onMain([&] {
        other = std::make_shared<ReaderService>(main, ReaderService::Dependencies{speech, defaults, "en_US",
                                                                               std::make_shared<test::ManualVoiceAvailabilityNotifier>()});
        // The Reader passed in must be the one the conversation began with. A foreign one leaves
        // the paused state as it is here, and further down it leaves the running state as it is
        // too.
        voice->resumeConversation(*other);
        EXPECT_TRUE(voice->isConversationPaused());
        voice->resumeConversation(*reader);
        EXPECT_FALSE(voice->isConversationPaused());
        voice->resumeConversation(*reader);
        voice->pauseConversation(*other);
        EXPECT_FALSE(voice->isConversationPaused());
        EXPECT_TRUE(voice->isConversationActive());
        other.reset();
    });

    // Validity is checked on pausing as well. An invalid conversation yields the unavailable
    // notice instead of a paused state to come back to.
    valid = false;
    onMain([&] { voice->pauseConversation(*reader); });
    EXPECT_EQ(notice(), CompanionVoiceConversationModel::unavailableNotice);
}

TEST_F(CompanionVoiceConversationModelTest, AReplyTheReaderWillNotPauseOrResumeEndsTheConversation) {
    for (const bool onResume : {false, true}) {
        SCOPED_TRACE(onResume ? "resume" : "pause");
        onMain([&] { voice->stopConversation(std::nullopt); });
        // The speech driver is shared by both rounds, so the refusals are cleared before the
        // second one starts.
        speech->refusesPause = false;
        speech->refusesResume = false;
        listening();
        const UUID request = UUID::random();
        reply(request, assistant(request, sentence, KORVELTurnState::completed));
        // The scripted driver reports that speech began, which puts a real reading under way. The
        // assertion after it ends the test if the Reader is idle, because a refusal to pause or
        // resume only means something for an active reading.
        onMain([&] { speech->start(); });
        ASSERT_FALSE(activity().isIdle());
        if (onResume) {
            // Set before the pause, yet the pause still succeeds since the two refusals are
            // separate flags. Only the resume then meets the refusal.
            speech->refusesResume = true;
            onMain([&] {
                voice->pauseConversation(*reader);
                EXPECT_TRUE(voice->isConversationPaused());
                voice->resumeConversation(*reader);
            });
            EXPECT_EQ(notice(), CompanionVoiceConversationModel::resumeRefusedNotice);
        } else {
            speech->refusesPause = true;
            onMain([&] { voice->pauseConversation(*reader); });
            EXPECT_EQ(notice(), CompanionVoiceConversationModel::pauseRefusedNotice);
        }
        onMain([&] { EXPECT_FALSE(voice->isConversationActive()); });
    }
}

TEST_F(CompanionVoiceConversationModelTest, AnotherReadingStopsAConversationButKeepsADictation) {
    listening();
    const UUID request = UUID::random();
    const KORVELTurn turn = assistant(request, sentence, KORVELTurnState::streaming);
    reply(request, turn);
    // The conversation's own reply started without stopping it.
    EXPECT_EQ(activity().sourceID, turn.id.uuidString());
    // The check follows the start within the same job, so the conversation has to stop
    // synchronously through the hook, before any queued work runs.
    onMain([&] {
        EXPECT_TRUE(voice->isConversationActive());
        reader->start("other", sentence, false);
        EXPECT_FALSE(voice->isConversationActive());
    });
    EXPECT_EQ(notice(), CompanionVoiceConversationModel::otherReadingNotice);

    // While paused, even the conversation's own source stops it.
    listening();
    onMain([&] {
        voice->pauseConversation(*reader);
        voice->prepareForReaderPlayback(turn.id.uuidString());
        EXPECT_FALSE(voice->isConversationActive());
    });
    EXPECT_EQ(notice(), CompanionVoiceConversationModel::otherReadingNotice);

    // A dictation: the heard text is kept once, the capture stays.
    onMain([&] {
        // Clears the stopped conversation's notice and other leftovers, so what follows is a plain
        // dictation: a stored capture and a listening input with no conversation.
        voice->endPresentation();
        Access::storeCapture(*voice, Capture{UUID::random(), context(), "Draft", std::nullopt});
        (void)start(main, voice->input().start("en-US", false, false));
    });
    onMain([&] { recognizer->send(CompanionVoiceInputEvent::transcript("first words")); });
    onMain([&] {
        // The first announcement cancels the input and moves "first words" into the capture. By
        // the second the input is idle and has no words of its own, so it must not overwrite the
        // kept text. The draft then merges as "Draft", a line break and "first words".
        voice->prepareForReaderPlayback("a");
        EXPECT_EQ(voice->inputState(), CompanionVoiceInputState::idle);
        voice->prepareForReaderPlayback("b");
        ASSERT_TRUE(voice->capture().has_value());
        EXPECT_EQ(voice->capture()->interruptedTranscript, "first words");
        EXPECT_EQ(voice->dictationDraft(context(), "Draft"), "Draft\nfirst words");
    });
}

TEST_F(CompanionVoiceConversationModelTest, AReplyStartsWithItsFirstTextAndNeverInterruptsAnotherReading) {
    const UUID request = UUID::random();
    KORVELTurn turn = assistant(request, " \n", KORVELTurnState::streaming);
    std::optional<bool> startedBeforeTheReader;
    onMain([&] {
        // Replaces the fixture's hook with one that first records the reply's state and then
        // forwards as before. The result stays empty if the hook never runs, so comparing it with
        // true proves both that the Reader announced the reading and that the reply was marked as
        // started, with its source, by then.
        reader->willStartPlayback = [&](const std::string& source) {
            if (const auto registered = voice->reply()) startedBeforeTheReader = registered->started && registered->sourceID == source;
            voice->prepareForReaderPlayback(source);
        };
    });
    // A space and a line break do not count as text, so the reply stays registered but unstarted.
    // Adding "Hello" to the same turn is what starts it.
    reply(request, turn);
    EXPECT_TRUE(activity().isIdle());
    onMain([&] {
        ASSERT_TRUE(voice->reply().has_value());
        EXPECT_FALSE(voice->reply()->started);
        turn.text = "Hello";
        voice->observeReply(sessionWith({turn}), true, true);
    });
    const ReaderActivity reading = activity();
    EXPECT_TRUE(reading.isActive(turn.id.uuidString()));
    EXPECT_EQ(reading.sourceID, turn.id.uuidString());
    EXPECT_EQ(startedBeforeTheReader, true);
    // Followed as a streaming reply: "Hello" is no finished sentence yet, so the Reader waits for
    // more of it (a finished text would be spoken at once).
    EXPECT_EQ(reading.kind, ReaderActivity::Kind::waitingForMoreText);
    onMain([&] { EXPECT_EQ(voice->reply()->sourceID, turn.id.uuidString()); });

    // Hidden while it reads: the reading is interrupted and the reply forgotten.
    onMain([&] { voice->observeReply(sessionWith({turn}), false, true); });
    onMain([&] {
        EXPECT_TRUE(reader->activity().isIdle());
        ASSERT_TRUE(reader->lastPlaybackCompletion().has_value());
        EXPECT_EQ(reader->lastPlaybackCompletion()->outcome, ReaderPlaybackOutcome::interrupted);
        EXPECT_FALSE(voice->reply().has_value());
    });

    // Another reading under way: the reply is dropped and that reading goes on.
    onMain([&] { reader->start("other", sentence, false); });
    const UUID second = UUID::random();
    reply(second, assistant(second, sentence, KORVELTurnState::streaming));
    onMain([&] {
        EXPECT_FALSE(voice->reply().has_value());
        EXPECT_TRUE(reader->activity().isActive("other"));
        // Leaves the Reader idle for the replies below. The fourth one has to start reading, and
        // it would be dropped like the second if "other" were still active.
        reader->stop(ReaderPlaybackOutcome::interrupted);
    });

    // A turn that failed before the reply started drops it; one cancelled after is the Reader's.
    const UUID third = UUID::random();
    reply(third, assistant(third, "", KORVELTurnState::failed));
    onMain([&] { EXPECT_FALSE(voice->reply().has_value()); });
    const UUID fourth = UUID::random();
    KORVELTurn read = assistant(fourth, sentence, KORVELTurnState::streaming);
    reply(fourth, read);
    onMain([&] {
        read.state = KORVELTurnState::cancelled;
        voice->observeReply(sessionWith({read}), true, true);
        EXPECT_TRUE(voice->reply().has_value());
        EXPECT_TRUE(reader->activity().isActive(read.id.uuidString()));
    });
}

TEST_F(CompanionVoiceConversationModelTest, RegisteringAReplyEndsTheReviewAndWaitsOnlyInAConversation) {
    onMain([&] {
        voice->reviewedSession.set(sessionID);
        voice->reviewedCharacter.set(KORVELCompanionCharacter::tarin);
        // Outside a conversation the fourth argument decides: true registers a reply, and false
        // then removes the one registered before. Within a conversation, as in the second half, a
        // reply is registered even with false, because the conversation has to wait for its
        // answer.
        voice->beginAutomaticReply(sessionID, UUID::random(), std::nullopt, true, std::nullopt, reader);
        ASSERT_TRUE(voice->reply().has_value());
        voice->beginAutomaticReply(sessionID, UUID::random(), std::nullopt, false, std::nullopt, reader);
        EXPECT_FALSE(voice->reply().has_value());
        EXPECT_FALSE(voice->reviewSessionID().has_value());
        EXPECT_FALSE(voice->reviewCharacter().has_value());
        EXPECT_EQ(voice->conversationPhase(), Phase::stopped);
    });
    listening();
    const UUID request = UUID::random();
    onMain([&] {
        voice->beginAutomaticReply(sessionID, request, std::nullopt, false, conversation, reader);
        EXPECT_EQ(voice->conversationPhase(), Phase::waiting);
        EXPECT_EQ(Access::requestID(*voice), request);
        EXPECT_TRUE(voice->reply().has_value());
    });
}

// Cancelling has two meanings. In a conversation it stops the whole conversation with a message;
// in a dictation it drops the capture and its error but leaves an earlier notice standing. Ending
// the presentation goes further and clears the notice, the review, the reply and the reading.
TEST_F(CompanionVoiceConversationModelTest, CancellingACaptureAndEndingThePresentationLeaveNothingBehind) {
    listening();
    onMain([&] { voice->cancelCapture(); });
    EXPECT_EQ(notice(), CompanionVoiceConversation::conversationStoppedMessage);

    // A dictation: the capture and its error go, the notice stays.
    onMain([&] {
        Access::storeCapture(*voice, Capture{UUID::random(), context(), "", std::nullopt});
        voice->error.set(std::string("The microphone is unavailable."));
        voice->cancelCapture();
        EXPECT_FALSE(voice->capture().has_value());
        EXPECT_FALSE(voice->dictationError().has_value());
        EXPECT_EQ(voice->notice(), CompanionVoiceConversation::conversationStoppedMessage);
    });

    listening();
    const UUID request = UUID::random();
    reply(request, assistant(request, sentence, KORVELTurnState::streaming));
    onMain([&] {
        voice->reviewedSession.set(sessionID);
        voice->endPresentation();
        EXPECT_FALSE(voice->isConversationActive());
        EXPECT_FALSE(voice->notice().has_value());
        EXPECT_FALSE(voice->capture().has_value());
        EXPECT_FALSE(voice->reviewSessionID().has_value());
        EXPECT_FALSE(voice->reply().has_value());
        EXPECT_TRUE(reader->activity().isIdle());
    });
    // One entry, though two conversations ended: the first had no request registered when its
    // capture was cancelled. The missing " active" shows that the second had already ended when
    // its request was cancelled.
    EXPECT_EQ(cancelled, std::vector<std::string>{request.uuidString()});
}

TEST_F(CompanionVoiceConversationModelTest, ADictationStopsTheReadingAndTheConversationBeforeTheMicrophoneStarts) {
    listening();
    std::optional<int> microphoneStartsWhenTheReadingStopped;
    ObservationRegistrar::Subscription watch;
    onMain([&] {
        const auto hook = std::exchange(reader->willStartPlayback, nullptr);
        reader->start("other", sentence, false);
        reader->willStartPlayback = hook;
        // Notes how often the microphone had been started at the moment the Reader became idle. If
        // that equals the count from before the dictation, and the count afterwards is one higher,
        // the reading stopped before the microphone opened.
        watch = reader->registrar().observe("activity", [&](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange && reader->activity().isIdle()) microphoneStartsWhenTheReadingStopped = recognizer->starts;
        });
    });
    const int startsBefore = recognizer->starts;
    onMain([&] { (void)start(main, voice->start(context(), "Draft", reader)); });
    onMain([&] {
        watch.reset();
        EXPECT_EQ(microphoneStartsWhenTheReadingStopped, startsBefore);
        EXPECT_EQ(recognizer->starts, startsBefore + 1);
        EXPECT_EQ(reader->lastPlaybackCompletion()->outcome, ReaderPlaybackOutcome::interrupted);
        // The conversation ended without a notice; the dictation listens for review.
        EXPECT_FALSE(voice->isConversationActive());
        EXPECT_FALSE(voice->notice().has_value());
        EXPECT_EQ(voice->inputState(), CompanionVoiceInputState::listening);
        recognizer->send(CompanionVoiceInputEvent::transcript("hi there"));
        EXPECT_EQ(voice->dictationDraft(context(), "Draft"), "Draft\nhi there");
        // The heard words are merged only into the draft the dictation began with. For "Edited"
        // the text comes back unchanged, so the user's own changes are not mixed with them.
        EXPECT_EQ(voice->dictationDraft(context(), "Edited"), "Edited");
    });
    OneShot<std::optional<std::string>> finished;
    onMain([&] { finished = start(main, voice->finishInput()); });
    onMain([&] {
        // Asserted before wait(), so that the next line reads a result that is already there.
        ASSERT_TRUE(finished.isDecided());
        EXPECT_EQ(finished.wait(), "hi there");
        EXPECT_EQ(voice->takeCompletedDraft(context(), "Draft"), "Draft\nhi there");
        EXPECT_TRUE(voice->isVoiceReview(sessionID, KORVELCompanionCharacter::oska));
    });

    // A start that fails leaves the input's notice as the dictation error.
    recognizer->startError = std::make_exception_ptr(CompanionVoiceInputError(CompanionVoiceInputError::Kind::microphoneDenied));
    onMain([&] { (void)start(main, voice->start(context(), "", reader)); });
    onMain([&] {
        EXPECT_EQ(voice->inputState(), CompanionVoiceInputState::failed);
        ASSERT_TRUE(voice->dictationError().has_value());
        EXPECT_EQ(voice->dictationError(), voice->inputNotice());
    });
}

TEST_F(CompanionVoiceConversationModelTest, ADictationIsTakenOnlyIntoTheDraftItStartedFrom) {
    // Start and transcript go in separate jobs so that the queued start has finished before the
    // words arrive. An empty second argument sends no transcript at all, unlike white space, which
    // is sent and must be treated as nothing heard.
    const auto dictate = [&](const std::string& draft, const std::string& heard) {
        onMain([&] { (void)start(main, voice->start(context(), draft, reader)); });
        onMain([&] {
            if (!heard.empty()) recognizer->send(CompanionVoiceInputEvent::transcript(heard));
        });
    };
    const auto finish = [&] { onMain([&] { (void)start(main, voice->finishInput()); }); };

    // Only white space heard: the draft stays, and nothing is taken or reviewed.
    dictate("Draft", "  \n ");
    onMain([&] { EXPECT_EQ(voice->dictationDraft(context(), "Draft"), "Draft"); });
    finish();
    onMain([&] {
        EXPECT_EQ(voice->takeCompletedDraft(context(), "Draft"), std::nullopt);
        EXPECT_FALSE(voice->reviewSessionID().has_value());
        EXPECT_EQ(voice->dictationError(), voice->notice());
        EXPECT_TRUE(voice->notice().has_value());
    });

    // A draft edited meanwhile: the turn is discarded, with the reason shown as the error too.
    dictate("Draft", "hello");
    finish();
    onMain([&] {
        EXPECT_EQ(voice->takeCompletedDraft(context(), "Draft, edited"), std::nullopt);
        EXPECT_EQ(voice->notice(), CompanionVoiceConversation::discardedNotice);
        EXPECT_EQ(voice->dictationError(), CompanionVoiceConversation::discardedNotice);
        EXPECT_FALSE(voice->capture().has_value());
    });

    // Interrupted by a reading: still shown, then taken with the review set; not while listening.
    dictate("draft", "transcript");
    onMain([&] {
        // While the input still listens there is nothing interrupted to take, and asking must not
        // cost the capture. Starting the reading then interrupts the dictation through the hook:
        // the input's transcript becomes empty and the words come from the capture instead.
        EXPECT_EQ(voice->takeInterruptedDictationDraft(context(), "draft"), std::nullopt);
        EXPECT_TRUE(voice->capture().has_value());
        reader->start("other", sentence, false);
        EXPECT_EQ(voice->inputTranscript(), "");
        EXPECT_EQ(voice->dictationDraft(context(), "draft"), "draft\ntranscript");
        EXPECT_EQ(voice->takeInterruptedDictationDraft(context(), "draft"), "draft\ntranscript");
        EXPECT_TRUE(voice->isVoiceReview(sessionID, KORVELCompanionCharacter::oska));
        reader->stop(ReaderPlaybackOutcome::interrupted);
    });

    // Failed while the user changed the draft: nothing merged, the capture and its error gone.
    dictate("A", "words");
    onMain([&] {
        // The failure leaves the capture in place until somebody asks for it. Asking with "B",
        // when the dictation began from "A", returns nothing and also discards the capture
        // together with its error.
        recognizer->send(CompanionVoiceInputEvent::failed("The microphone went away."));
        EXPECT_EQ(voice->inputState(), CompanionVoiceInputState::failed);
        EXPECT_EQ(voice->takeInterruptedDictationDraft(context(), "B"), std::nullopt);
        EXPECT_FALSE(voice->capture().has_value());
        EXPECT_FALSE(voice->dictationError().has_value());
    });

    // The context checked after the start: an equal one keeps it, another locale ends it.
    dictate("", "hi");
    onMain([&] {
        voice->validateCapture(context());
        EXPECT_TRUE(voice->capture().has_value());
        // Differs from the captured context in the locale alone, which is enough to end the
        // capture, cancel the input and set the same reason as notice and as dictation error.
        Context elsewhere = context();
        elsewhere.localeIdentifier = "de-DE";
        voice->validateCapture(elsewhere);
        EXPECT_FALSE(voice->capture().has_value());
        EXPECT_EQ(voice->inputState(), CompanionVoiceInputState::idle);
        EXPECT_EQ(voice->notice(), CompanionVoiceConversation::contextChangedNotice);
        EXPECT_EQ(voice->dictationError(), CompanionVoiceConversation::contextChangedNotice);
    });
}

}  // namespace
}  // namespace korvel
