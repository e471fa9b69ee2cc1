/*
 * Drives voice input runs through idle, preparing, listening, finalizing, ready and failed with a
 * scripted driver and test time. begin() starts a run, send() delivers driver events and finish()
 * asks for the text; each lets the executor run until it is idle, so the state can be checked
 * right afterwards. The driver's hold flags stop a run halfway, and main.advance() moves the clock
 * to the ten-second and two-minute limits. The detector that decides when a turn ends is also
 * tested alone, since it works on block durations and text changes, not on a clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Companion/CompanionVoiceInput.h"
#include "Companion/CompanionVoiceInputError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Error.h"
#include "Support/Driving.h"
#include "Support/ScriptedVoiceInputDriver.h"

namespace korvel {
namespace {

using State = CompanionVoiceInputState;
using Event = CompanionVoiceInputEvent;
using Decision = CompanionVoiceEndpointDetector::Decision;
using namespace std::chrono_literals;

// The notices tell the two modes apart: with detection a pause ends the turn, without it the user
// stops the recording and reviews the text.
const std::string listeningForTurns = "Listening. Pause when you have finished speaking.";
const std::string listeningForReview = "Listening. Stop to review your message.";
const std::string watchdogText = "Speech recognition took too long to finish. Your partial transcript is shown; please try again.";

std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

class CompanionVoiceInputTests : public ::testing::Test {
protected:
    // The order matters: the input is built from the executor and the driver, and members are
    // destroyed in reverse, so the input's pointer is released first.
    TestExecutor main;
    std::shared_ptr<test::ScriptedVoiceInputDriver> driver = std::make_shared<test::ScriptedVoiceInputDriver>();
    std::shared_ptr<CompanionVoiceInput> input = CompanionVoiceInput::make(main, driver);

    template <class F>
    auto onMain(F work) {
        return test::runAsJob(main, work);
    }
    // The readers go through a job as well, so the input is not touched from outside its executor.
    State state() {
        return onMain([&] { return input->state(); });
    }
    std::optional<std::string> notice() {
        return onMain([&] { return input->notice(); });
    }
    std::string transcript() {
        return onMain([&] { return input->transcript(); });
    }
    // Goes up by one for each run that finishes with a result, even an empty one. Failed runs
    // leave it alone.
    std::int64_t revision() {
        return onMain([&] { return input->completionRevision(); });
    }
    // Starts a run and lets it get as far as it can.
    OneShot<std::monostate> begin(bool detect, bool continueAfterSilence = false, std::string prefix = {},
                                  std::function<bool()> validate = {}) {
        OneShot<std::monostate> outcome;
        // The outer start() launches the Task on the executor, the inner one is the input's own
        // method. The outcome can still be open when begin() returns: with holdStart set the run
        // waits in preparing.
        onMain([&] { outcome = start(main, input->start("en-US", detect, continueAfterSilence, std::move(prefix), std::move(validate))); });
        main.runUntilIdle();
        return outcome;
    }
    // The outcome holds a text when the finish went through, even an empty one, and nullopt when
    // it was refused or failed. With holdFinish set it stays open, so tests release the driver
    // before they wait on it.
    OneShot<std::optional<std::string>> finish() {
        OneShot<std::optional<std::string>> outcome;
        onMain([&] { outcome = start(main, input->finish()); });
        main.runUntilIdle();
        return outcome;
    }
    void send(Event event) {
        onMain([&] { driver->send(std::move(event)); });
        main.runUntilIdle();
    }
    // Sends the blocks in one job, so several decisions can pile up before the input's follow-up
    // work runs. 0.125 is exact in binary, so 10 blocks add up to exactly 1.25 s and 240 blocks to
    // exactly 30 s.
    void quietBlocks(int count, float rms = 0) {
        onMain([&] {
            for (int i = 0; i < count; ++i) driver->send(Event::audioActivity(rms, 0.125));
        });
        main.runUntilIdle();
    }
};

TEST_F(CompanionVoiceInputTests, AStartWhileBusyOrRefusedByItsCheckLeavesTheDriverAlone) {
    // Refused by the check: not even cancelled.
    begin(true, false, {}, [] { return false; });
    EXPECT_EQ(driver->cancels, 0);
    EXPECT_EQ(driver->starts, 0);
    EXPECT_EQ(state(), State::idle);

    driver->holdStart = true;
    begin(true);
    ASSERT_EQ(state(), State::preparing);
    EXPECT_EQ(notice(), "Preparing on-device speech recognition…");
    // Taken after the accepted start, so that only a cancel caused by one of the refused starts
    // below would show.
    const int cancels = driver->cancels;
    // Each round tries a start in another busy state and then moves the run on: phase 0 while
    // preparing, phase 1 while listening, phase 2 while finalizing, where the held finish keeps
    // it.
    for (int phase = 0; phase < 3; ++phase) {
        begin(false);
        EXPECT_EQ(driver->starts, 1) << phase;
        EXPECT_EQ(driver->cancels, cancels) << phase;
        if (phase == 0) {
            onMain([&] { driver->releaseStart(); });
            main.runUntilIdle();
            EXPECT_EQ(state(), State::listening);
        } else if (phase == 1) {
            driver->holdFinish = true;
            (void)finish();
            EXPECT_EQ(state(), State::finalizing);
        }
    }
}

TEST_F(CompanionVoiceInputTests, AStartFromReadyOrFailedBeginsANewRunWithTheNoticeOfItsMode) {
    // The first round leaves the run in ready, so the second one starts from there and must show
    // the notice of the other mode.
    for (const bool detect : {true, false}) {
        begin(detect);
        EXPECT_EQ(state(), State::listening);
        EXPECT_EQ(notice(), detect ? listeningForTurns : listeningForReview);
        EXPECT_EQ(driver->lastLocale, "en-US");
        const auto finished = finish();
        EXPECT_EQ(state(), State::ready);
        EXPECT_EQ(finished.wait(), std::optional<std::string>(""));
    }
    send(Event::failed("ignored: the run is over"));
    EXPECT_EQ(state(), State::ready);

    // A failure while starting puts the error's own description into the notice. Once the error is
    // cleared the next start succeeds, so failed is not a dead end.
    driver->startError = std::make_exception_ptr(CompanionVoiceInputError(CompanionVoiceInputError::Kind::microphoneDenied));
    begin(false);
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(notice(), CompanionVoiceInputError(CompanionVoiceInputError::Kind::microphoneDenied).description());
    driver->startError = nullptr;
    begin(false);
    EXPECT_EQ(state(), State::listening);
}

TEST_F(CompanionVoiceInputTests, TranscriptsJoinTheContinuedTurnWithinTheCharacterLimit) {
    // 16,000 user-perceived characters after trimming start; each "é" is two scalars, one character.
    begin(true, false, "  " + repeated("e\u0301", 16'000) + "\n");
    EXPECT_EQ(state(), State::listening);
    onMain([&] { input->cancel(); });

    // One character over the limit, with nothing to trim, fails the start itself.
    begin(true, false, repeated("a", 16'001));
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(notice(), "The recording exceeded the 16,000-character transcript limit. Please start a shorter turn.");

    begin(true, false, " hello ");
    EXPECT_EQ(transcript(), "hello");
    // A transcript event replaces the text of this run behind the prefix instead of adding to it.
    // "world" gives "hello world", and the empty one after it gives back "hello" without the
    // joining space.
    send(Event::transcript("world"));
    EXPECT_EQ(transcript(), "hello world");
    send(Event::transcript(""));
    EXPECT_EQ(transcript(), "hello");
    send(Event::preparing("Downloading the language: 40 %."));
    EXPECT_EQ(notice(), "Downloading the language: 40 %.");
    // "hello" and the joining space use 6 characters, so 15,994 more reach exactly 16,000 and
    // pass. With 15,995 the total is 16,001: the run fails, and the last text that fitted stays on
    // show.
    send(Event::transcript(repeated("b", 16'000 - 6)));
    EXPECT_EQ(state(), State::listening);
    send(Event::transcript(repeated("b", 16'000 - 5)));
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(notice(),
              "The recording exceeded the 16,000-character transcript limit. Your last partial transcript is shown; record a shorter message.");
    EXPECT_EQ(transcript(), "hello " + repeated("b", 16'000 - 6));

    // The handler of a cancelled run changes nothing, not even after a new run began.
    begin(false);
    // A copy of the first run's handler, kept so that it can be called after the second run has
    // begun, like a recogniser that reports late.
    const auto oldEvents = driver->events;
    onMain([&] { input->cancel(); });
    begin(false);
    onMain([&] { oldEvents(Event::transcript("stale")); });
    EXPECT_EQ(transcript(), "");
    EXPECT_EQ(state(), State::listening);
}

TEST(CompanionVoiceEndpointDetectorTests, TheTurnEndsAfterQuietOnceTheTextHasSettled) {
    struct Case {
        const char* name;
        int secondChangeAfterBlock;  // 0: none
        int loudBlock;               // 0: none
        int expectedBlock;
        int firstTextAfterBlock = 0;  // 0: before the first block
    };
    // Ten quiet blocks, 1.25 s, end a turn whose text stands still. A change after block 8 keeps
    // the quiet counted so far but must settle: block 12, 0.5 s later, is too early, and block 13
    // ends the turn. Loud block 11 clears the quiet, so counting restarts at block 12 and ends at
    // 21. Text first seen after block 9 starts the count at block 10 and ends at 19; had the
    // earlier quiet counted, settling alone would have ended it at 14.
    for (const Case& c : {Case{"quiet from the first text", 0, 0, 10}, Case{"text changes again at 1.0 s", 8, 0, 13},
                          Case{"and a loud block 11", 8, 11, 21},
                          // The quiet before the first words does not count.
                          Case{"first words after 1.125 s of quiet", 0, 0, 19, 9}}) {
        CompanionVoiceEndpointDetector detector;
        if (c.firstTextAfterBlock == 0) detector.updateTranscript("hello");
        int ended = 0;
        for (int block = 1; block <= 40 && ended == 0; ++block) {
            // 0.009 counts as quiet and 0.01 already as loud, so the values sit closely on both
            // sides of the threshold. Blocks count from 1, so a 0 in the table matches none of
            // them.
            const float rms = block == c.loudBlock ? 0.01F : 0.009F;
            // Audio goes in before the text changes, so a change after block n is first seen by
            // block n + 1.
            if (detector.receive(rms, 0.125) == Decision::endOfTurn) ended = block;
            if (block == c.secondChangeAfterBlock) detector.updateTranscript("hello there");
            if (block == c.firstTextAfterBlock) detector.updateTranscript(" hello ");
        }
        EXPECT_EQ(ended, c.expectedBlock) << c.name;
    }
}

TEST(CompanionVoiceEndpointDetectorTests, BadBlocksChangeNothingAndSilenceWithoutTextIsNoSpeech) {
    CompanionVoiceEndpointDetector detector;
    detector.updateTranscript("hi");
    // Nine blocks make 1.125 s, one short of the end of the turn. The next good block must then
    // decide, which shows that the bad ones in between neither cleared the quiet nor added to it.
    for (int block = 0; block < 9; ++block) ASSERT_EQ(detector.receive(0, 0.125), Decision::keepListening);
    const double quiet = detector.quiet;
    // A level that is not a number or negative, and durations that are zero, negative, too long at
    // 3.1 s or infinite.
    for (const auto& [rms, duration] : std::vector<std::pair<float, double>>{
             {std::numeric_limits<float>::quiet_NaN(), 0.125}, {-0.1F, 0.125}, {0, 0}, {0, -1}, {0, 3.1},
             {0, std::numeric_limits<double>::infinity()}}) {
        EXPECT_EQ(detector.receive(rms, duration), Decision::keepListening) << rms << " " << duration;
        EXPECT_EQ(detector.quiet, quiet);
    }
    EXPECT_EQ(detector.receive(0, 0.125), Decision::endOfTurn);

    // Without any text the level does not matter: 240 blocks of 0.125 s are 30 s, silent or loud.
    // The bound of 300 ends the loop if no decision comes.
    for (const float rms : {0.0F, 0.5F}) {
        CompanionVoiceEndpointDetector silent;
        int decided = 0;
        for (int block = 1; block <= 300 && decided == 0; ++block) {
            if (silent.receive(rms, 0.125) == Decision::noSpeech) decided = block;
        }
        EXPECT_EQ(decided, 240) << rms;
    }
}

TEST_F(CompanionVoiceInputTests, AQuietEndOfTurnFinishesTheRunUnlessAnyBlockKeepsItGoing) {
    begin(true);
    send(Event::transcript("hello"));
    // The end of the turn is decided, but a bad block in the same pass of the main thread takes it back.
    onMain([&] {
        // Block 10 reaches 1.25 s and decides the end, but the finish is not carried out inside
        // the same job, so the keepListening from the next block can still withdraw it. That block
        // leaves the counted quiet as it was, so each of the three quiet blocks sent later decides
        // the end again.
        for (int i = 0; i < 10; ++i) driver->send(Event::audioActivity(0, 0.125));
        driver->send(Event::audioActivity(std::numeric_limits<float>::quiet_NaN(), 0.125));
    });
    main.runUntilIdle();
    EXPECT_EQ(state(), State::listening);
    EXPECT_EQ(driver->finishes, 0);
    // Repeated decisions finish once.
    quietBlocks(3);
    EXPECT_EQ(driver->finishes, 1);
    EXPECT_EQ(state(), State::ready);
    EXPECT_EQ(notice(), "Spoken turn complete.");
    EXPECT_EQ(revision(), 1);
}

TEST_F(CompanionVoiceInputTests, NoSpeechForThirtySecondsEndsTheTurnOrTheConversation) {
    // With continueAfterSilence set, thirty seconds without text complete an empty turn and raise
    // the revision. The second run has it off and fails instead, so the revision stays at 1. The
    // loud level in the first run makes no difference, because speech is judged by text.
    begin(true, true);
    quietBlocks(240, 0.5F);
    EXPECT_EQ(state(), State::ready);
    EXPECT_EQ(transcript(), "");
    EXPECT_EQ(notice(), "No speech was recognized.");
    EXPECT_EQ(revision(), 1);

    begin(true, false);
    quietBlocks(240);
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(notice(), "No speech was recognized for 30 seconds. Conversation stopped; choose Start Conversation when you are ready.");
    EXPECT_EQ(revision(), 1);
}

TEST_F(CompanionVoiceInputTests, FinishingGivesTheTrimmedTextWithTheNoticeOfItsModeAndOnlyWhileListening) {
    struct Case {
        bool detect;
        const char* text;
        const char* notice;
    };
    for (const Case& c : {Case{true, "", "No speech was recognized."}, Case{true, " hi ", "Spoken turn complete."},
                          Case{false, "", "No speech was recognized. Please try again."},
                          Case{false, "hi\n", "Review your message, then choose Send."}}) {
        begin(c.detect);
        send(Event::transcript(c.text));
        // Held so that finalizing and its notice can be seen. Without the hold the run would
        // already be ready when finish() returns.
        driver->holdFinish = true;
        const auto finished = finish();
        EXPECT_EQ(state(), State::finalizing);
        EXPECT_EQ(notice(), "Finishing transcription…");
        onMain([&] { driver->releaseFinish(); });
        main.runUntilIdle();
        driver->holdFinish = false;
        EXPECT_EQ(finished.wait(), std::optional<std::string>(std::string(c.text) == "" ? "" : "hi")) << c.notice;
        // The input's own transcript is trimmed as well, not just the returned text.
        EXPECT_EQ(transcript(), std::string(c.text) == "" ? "" : "hi");
        EXPECT_EQ(notice(), c.notice);
    }
    // Four cases, four completions: the two empty results count too.
    EXPECT_EQ(revision(), 4);

    // Idle, preparing, ready and failed: nothing to finish.
    const auto refused = [&] {
        const int finishes = driver->finishes;
        const State before = state();
        const auto outcome = finish();
        EXPECT_EQ(outcome.wait(), std::nullopt);
        EXPECT_EQ(driver->finishes, finishes);
        EXPECT_EQ(state(), before);
    };
    refused();  // ready
    onMain([&] { input->cancel(); });
    refused();  // idle
    driver->holdStart = true;
    begin(false);
    refused();  // preparing
    // A failure is accepted while preparing too, and its text becomes the notice.
    send(Event::failed("The microphone went away."));
    EXPECT_EQ(notice(), "The microphone went away.");
    refused();  // failed
}

TEST_F(CompanionVoiceInputTests, AFinalisationThatHangsFailsAfterTenSecondsAndItsLateReturnChangesNothing) {
    begin(false);
    send(Event::transcript("partial"));
    driver->holdFinish = true;
    const auto finished = finish();
    // The clock starts with the finish: at 9 s the run still waits, at 10 s it gives up and keeps
    // the partial text on show.
    main.advance(9s);
    EXPECT_EQ(state(), State::finalizing);
    main.advance(1s);
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(notice(), watchdogText);
    EXPECT_EQ(transcript(), "partial");
    // The driver returns after the run was given up. The outcome is nullopt and not "partial", and
    // no completion is counted.
    onMain([&] { driver->releaseFinish(); });
    main.runUntilIdle();
    EXPECT_EQ(finished.wait(), std::nullopt);
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(revision(), 0);

    // A failure event while finishing: the same.
    begin(false);
    const auto second = finish();
    // holdFinish is still set from above, so this failure arrives during finalizing.
    send(Event::failed("Recognition stopped."));
    onMain([&] { driver->releaseFinish(); });
    main.runUntilIdle();
    EXPECT_EQ(second.wait(), std::nullopt);
    EXPECT_EQ(notice(), "Recognition stopped.");
    // Goes past the ten-second mark of the second finish. If its watchdog were still active, its
    // text would replace the notice.
    main.advance(20s);
    EXPECT_EQ(notice(), "Recognition stopped.");
}

TEST_F(CompanionVoiceInputTests, ARecordingIsFinishedAtTheTwoMinuteLimit) {
    for (const bool detect : {true, false}) {
        begin(detect);
        send(Event::transcript("a long story"));
        // 119 s and 1 s meet the limit exactly at 120 s. The run then ends in ready and not in
        // failed, with a notice that depends on the mode.
        main.advance(119s);
        EXPECT_EQ(state(), State::listening);
        main.advance(1s);
        EXPECT_EQ(state(), State::ready) << detect;
        EXPECT_EQ(notice(), detect ? "Spoken turn ended at the two-minute limit."
                                   : "Recording stopped at the two-minute limit. Review your message before sending.");
    }
    // A run finished early leaves no limit behind.
    begin(false);
    (void)finish();
    begin(false);
    // Both runs began at the same test time, as nothing advanced in between. After the cancel at
    // 60 s, another 120 s pass the two-minute mark of both, and neither may finish anything or set
    // a notice.
    main.advance(60s);
    onMain([&] { input->cancel(); });
    main.advance(120s);
    EXPECT_EQ(state(), State::idle);
    EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(CompanionVoiceInputTests, CancelEndsTheRunAndClearsWhatItShowed) {
    onMain([&] {
        // No run was started here, yet cancel() still clears the text and the notice and tells the
        // driver once.
        input->transcript.set("left over");
        input->notice.set("old notice");
        input->cancel();
    });
    EXPECT_EQ(state(), State::idle);
    EXPECT_EQ(transcript(), "");
    EXPECT_EQ(notice(), std::nullopt);
    EXPECT_EQ(driver->cancels, 1);
}

TEST(CompanionVoiceInputMessageTests, ErrorsReadAsTheirTextOrAsRecognitionThatCouldNotContinue) {
    using Kind = CompanionVoiceInputError::Kind;
    // An exception_ptr keeps the type that was thrown, and the type picks the text: voice input
    // errors and MessageError supply their own, while a plain runtime_error gets a prefix before
    // its what().
    struct Case {
        std::exception_ptr error;
        const char* text;
    };
    for (const Case& c : {Case{std::make_exception_ptr(CancellationError()), "Voice input was cancelled. Please try again."},
                          Case{std::make_exception_ptr(CompanionVoiceInputError(Kind::audioOverflow)),
                               "Voice input could not keep up with the microphone. Recording has stopped; please try again."},
                          Case{std::make_exception_ptr(CompanionVoiceInputError(Kind::audioConversion)),
                               "The microphone audio could not be prepared for speech recognition. Please try another input device."},
                          Case{std::make_exception_ptr(MessageError("The model is busy.")), "The model is busy."},
                          Case{std::make_exception_ptr(std::runtime_error("boom")), "Speech recognition could not continue: boom"}}) {
        EXPECT_EQ(CompanionVoiceInput::message(c.error), c.text);
    }
}

}  // namespace
}  // namespace korvel
