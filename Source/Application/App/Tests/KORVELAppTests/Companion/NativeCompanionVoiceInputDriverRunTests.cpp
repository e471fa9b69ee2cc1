/*
 * Takes a voice input driver through starting, capturing, finishing and cancelling, with a main
 * executor that the test itself steps and a lane of one thread. The fixture hands scripted parts
 * to the driver and keeps pointers to them, so a test can set their behaviour beforehand and
 * inspect them afterwards. Whatever the driver reports is appended to one event list, which the
 * tests filter by kind. Because main-executor work runs when the test pumps it, a test can stop
 * between two steps of a run and look at the state there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Companion/CompanionVoiceInputError.h"
#include "Companion/NativeCompanionVoiceInputDriver.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "Support/Driving.h"
#include "Support/ScriptedSpeechRecognition.h"
#include "Support/SharedCaptureEngine.h"

// The driver's run over a scripted recogniser, microphone, permission and asset inventory: the
// order of its steps, its texts, and what a cancelled or superseded run may still do.
namespace korvel {
namespace {

using namespace std::chrono_literals;
using Kind = CompanionVoiceInputError::Kind;
using EventKind = CompanionVoiceInputEvent::Kind;
using RecognitionKind = SpeechRecognitionEvent::Kind;
using Status = MicrophoneAuthorization::Status;
using test::driveUntil;

class DriverRunTest : public ::testing::Test {
protected:
    std::shared_ptr<NativeCompanionVoiceInputDriver> makeDriver() {
        NativeCompanionVoiceInputDriver::Options options;
        options.recognizer = recognizer;
        // Called when a run needs an engine, not when the driver is made, so the two settings
        // copied below can still be changed between makeDriver() and a start. They affect the
        // engines made later and leave earlier ones alone.
        options.makeCaptureEngine = [this]() -> std::unique_ptr<CaptureEngine> {
            auto engine = std::make_shared<test::ScriptedCaptureEngine>();
            engine->startFailure = nextStartFailure;
            engine->changeHandlerCalledOnStart = changeOnStart;
            // The fixture shares ownership of the engine and the driver gets a wrapper around it.
            // The engine can thus still be examined after the driver has let go of its own.
            engines.push_back(engine);
            return std::make_unique<test::SharedCaptureEngine>(engine);
        };
        options.authorization = authorization;
        options.assets = assets;
        return NativeCompanionVoiceInputDriver::make(main, lane, std::move(options));
    }
    // Every run of a test appends to the same list, so tests clear it before a run whose events
    // they want to see alone. The callback refers to the fixture and must not be called after it
    // is gone.
    CompanionVoiceInputDriving::Events recorder() {
        return [this](CompanionVoiceInputEvent event) { events.push_back(std::move(event)); };
    }
    // Keeps the order of arrival, so comparing with a list also checks the sequence within one
    // kind; the order between different kinds is not visible here.
    std::vector<std::string> texts(EventKind kind) const {
        std::vector<std::string> out;
        for (const auto& event : events)
            if (event.kind == kind) out.push_back(event.text);
        return out;
    }
    // Pumps the main executor until the outcome is decided. Calling wait() at once would block the
    // very thread that has to run the driver's main-executor steps. Once decided, wait() returns
    // the value or throws the run's error, which is what the EXPECT_THROW checks around this call
    // rely on.
    template <class T>
    T await(const OneShot<T>& outcome) {
        driveUntil(main, [&] { return outcome.isDecided(); });
        return outcome.wait();
    }
    // Returns once the start has completed, so capture is running afterwards; a start that fails
    // throws from here.
    void startCapturing(NativeCompanionVoiceInputDriver& driver) { await(start(main, driver.start("en-US", recorder()))); }
    // Speaks for the most recent recogniser run, then lets the main executor settle, so the
    // resulting event is in the list when this returns.
    void send(RecognitionKind kind, std::string text) {
        recognizer->runs.back()->send({kind, std::move(text)});
        main.runUntilIdle();
    }

    // A driver ended by its test cancels its run; the run's tasks finish on the lane and the main
    // executor, so both are drained before the fixture goes, or their frames would outlive it.
    void TearDown() override {
        for (int round = 0; round < 200; ++round) {
            // An idle main executor proves little while the lane, a different thread, may still
            // post to it. Idle rounds are therefore ignored for the first eleven rounds, about 11
            // ms, and after that the first idle one ends the drain. The limit of 200 rounds keeps
            // a run that never settles from hanging the test.
            if (main.runUntilIdle() == 0 && round > 10) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    TestExecutor main;
    ThreadPool lane{1};
    std::shared_ptr<test::ScriptedSpeechRecognizer> recognizer = std::make_shared<test::ScriptedSpeechRecognizer>();
    std::shared_ptr<test::ScriptedMicrophoneAuthorization> authorization = std::make_shared<test::ScriptedMicrophoneAuthorization>();
    std::shared_ptr<test::ScriptedAssetInventory> assets = std::make_shared<test::ScriptedAssetInventory>();
    std::vector<std::shared_ptr<test::ScriptedCaptureEngine>> engines;
    // Null means that the next engine starts normally.
    std::exception_ptr nextStartFailure;
    bool changeOnStart = false;
    std::vector<CompanionVoiceInputEvent> events;
};

TEST_F(DriverRunTest, ResultsBecomeWholeTranscriptsAndFinishWaitsForTheLastFinal) {
    auto driver = makeDriver();
    // With no run to finish, finish() ends in cancellation; the last line of the test expects the
    // same once a run has already been finished.
    EXPECT_THROW(await(start(main, driver->finish())), CancellationError);

    startCapturing(*driver);
    EXPECT_EQ(texts(EventKind::preparing), (std::vector<std::string>{"Checking microphone permission…", "Preparing the microphone…"}));
    EXPECT_EQ(recognizer->prepared, std::vector<std::string>{"en-US"});
    EXPECT_EQ(assets->asked, std::vector<std::string>{"en-US"});
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_TRUE(engines[0]->started && engines[0]->tapInstalled);

    // 48 kHz float audio reaches the recogniser at 16 kHz.
    for (int block = 0; block < 3; ++block) engines[0]->deliver(4'800);
    // Three blocks of 4,800 samples at 48 kHz are 14,400, or 4,800 at 16 kHz. The wait asks for
    // only 4,000, because the resampler holds back its tail until it is flushed by finish();
    // waiting for the full number here could go on for ever.
    driveUntil(main, [&] { return recognizer->runs[0]->samples() > 4'000u; });

    // A partial replaces the partial before it, while a final becomes fixed text that later
    // partials are added to. That is why " again" is reported behind "go forward ten meters" and
    // does not replace it.
    send(RecognitionKind::partial, "go");
    send(RecognitionKind::partial, "go forward");
    send(RecognitionKind::final, "go forward ten meters");
    send(RecognitionKind::partial, " again");
    EXPECT_EQ(texts(EventKind::transcript),
              (std::vector<std::string>{"go", "go forward", "go forward ten meters", "go forward ten meters again"}));

    // The recogniser gives its last final only once the input has ended, so finish() has to wait
    // for it. Its text equals the last partial, but it is still reported: the count of transcripts
    // goes from four to five.
    recognizer->finalsAtEnd = {" again"};
    const auto finished = start(main, driver->finish());
    await(finished);
    // Finishing stops the engine and also removes the tap from it.
    EXPECT_FALSE(engines[0]->started || engines[0]->tapInstalled);
    EXPECT_TRUE(recognizer->runs[0]->inputEnded);
    EXPECT_NEAR(double(recognizer->runs[0]->samples()), 4'800.0, 16.0);  // the resampler's tail came with the flush
    EXPECT_EQ(texts(EventKind::transcript).back(), "go forward ten meters again");
    EXPECT_EQ(texts(EventKind::transcript).size(), 5u);
    EXPECT_TRUE(texts(EventKind::failed).empty());
    EXPECT_THROW(await(start(main, driver->finish())), CancellationError);
}

TEST_F(DriverRunTest, PermissionDecidesWhetherTheRunGoesOn) {
    auto driver = makeDriver();
    // When the status is already decided, the user is not asked: the request count is still 0
    // after both refusals. The run also ends before the microphone is prepared, so the first
    // progress text stands alone.
    for (Status refused : {Status::denied, Status::restricted}) {
        authorization->current = refused;
        events.clear();
        try {
            await(start(main, driver->start("en-US", recorder())));
            // Reached only if the start succeeds despite the refusal.
            ADD_FAILURE() << "started without permission";
        } catch (const CompanionVoiceInputError& error) {
            EXPECT_EQ(error.kind(), Kind::microphoneDenied);
            EXPECT_EQ(error.description(),
                      "Microphone access is unavailable. Allow KORVEL in Settings → Privacy & Security → Microphone, then try again.");
        }
        EXPECT_EQ(texts(EventKind::preparing), std::vector<std::string>{"Checking microphone permission…"});
    }
    EXPECT_EQ(authorization->requests, 0);

    // Not yet asked: the answer decides.
    authorization->current = Status::notDetermined;
    auto refusedRun = start(main, driver->start("en-US", recorder()));
    // Runs the start up to the open question: the request has been made, but the answer is not
    // decided yet.
    main.runUntilIdle();
    EXPECT_EQ(authorization->requests, 1);
    authorization->answer.succeed(false);
    EXPECT_THROW(await(refusedRun), CompanionVoiceInputError);

    // An answer can be decided only once, so each further question needs a new one. The old one
    // would answer at once.
    authorization->answer = OneShot<bool>();
    auto grantedRun = start(main, driver->start("en-US", recorder()));
    main.runUntilIdle();
    authorization->answer.succeed(true);
    await(grantedRun);
    EXPECT_TRUE(engines.back()->started);

    // Cancelled while the question is open: the answer finds the run gone, and nothing follows.
    authorization->answer = OneShot<bool>();
    events.clear();
    auto cancelledRun = start(main, driver->start("en-US", recorder()));
    main.runUntilIdle();
    driver->cancel();
    authorization->answer.succeed(true);
    EXPECT_THROW(await(cancelledRun), CancellationError);
    EXPECT_EQ(texts(EventKind::preparing), std::vector<std::string>{"Checking microphone permission…"});
    // Counts events of every kind, since the check on the preparing texts would not notice a
    // failure or a transcript.
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(DriverRunTest, ANewStartCancelsTheCapturingRunBeforeAskingForPermission) {
    auto driver = makeDriver();
    startCapturing(*driver);
    const auto oldEngine = engines[0];
    const auto oldRun = recognizer->runs[0];

    // Makes the second start stop at the permission question, so the checks below see the moment
    // between the end of the old run and the rest of the new one.
    authorization->current = Status::notDetermined;
    events.clear();
    auto next = start(main, driver->start("en-US", recorder()));
    main.runUntilIdle();
    EXPECT_EQ(authorization->requests, 1);
    // All of this has to be true while the question is still unanswered: the old run must not go
    // on recording until the user decides. The tap is removed exactly once, and without its
    // handler the old engine can no longer report a configuration change.
    EXPECT_TRUE(oldRun->cancelled);
    EXPECT_FALSE(oldEngine->tapInstalled || oldEngine->started);
    EXPECT_EQ(oldEngine->tapsRemoved, 1);
    EXPECT_FALSE(oldEngine->changeHandler);
    // A late result of the old run is not reported.
    oldRun->sink({RecognitionKind::final, "late"});
    main.runUntilIdle();
    // The one event is the new run's own text about checking permission.
    EXPECT_EQ(events.size(), 1u);

    authorization->answer.succeed(true);
    await(next);
    EXPECT_EQ(recognizer->runs.size(), 2u);
}

TEST_F(DriverRunTest, MissingAssetsAreDownloadedWithProgressEveryQuarterSecond) {
    auto request = std::make_shared<test::ScriptedAssetRequest>();
    // With a request to hand out, the inventory makes the driver download first. The request stays
    // unfinished until `installed` is decided, which leaves time to step through the progress.
    assets->request = request;
    auto driver = makeDriver();
    auto run = start(main, driver->start("en-US", recorder()));
    main.runUntilIdle();
    EXPECT_EQ(texts(EventKind::preparing),
              (std::vector<std::string>{"Checking microphone permission…", "Downloading on-device speech language assets…",
                                        "Preparing speech language assets: 0%"}));
    struct Case {
        double fraction;
        const char* text;
    };
    // The percentage is cut off, not rounded, so 0.999 shows 99% and 100% is not announced early.
    // Values outside 0 to 1 are limited to that range, and one that is not a number shows 0%. The
    // last two steps give the same text and still send an event each, so repeats are not
    // suppressed.
    for (const Case& step : {Case{0.5, "Preparing speech language assets: 50%"}, Case{0.999, "Preparing speech language assets: 99%"},
                             Case{1.37, "Preparing speech language assets: 100%"}, Case{-0.2, "Preparing speech language assets: 0%"},
                             Case{std::numeric_limits<double>::quiet_NaN(), "Preparing speech language assets: 0%"}}) {
        request->fraction = step.fraction;
        const std::size_t before = events.size();
        // Nothing may come after 249 ms, and one more millisecond completes the quarter second.
        main.advance(249ms);
        EXPECT_EQ(events.size(), before) << step.text;
        main.advance(1ms);
        ASSERT_EQ(events.size(), before + 1) << step.text;
        EXPECT_EQ(events.back().text, step.text);
    }
    request->installed.succeed(true);
    await(run);
    EXPECT_EQ(events.back().text, "Preparing the microphone…");
    const std::size_t settled = events.size();
    // A full second would bring four more reports if the progress timer were still running after
    // the installation.
    main.advance(1s);
    EXPECT_EQ(events.size(), settled);
    // A download that ends by itself is not cancelled afterwards.
    EXPECT_FALSE(request->progressCancelled);
}

TEST_F(DriverRunTest, CancellingADownloadCancelsItsProgressAndEndsTheStart) {
    auto request = std::make_shared<test::ScriptedAssetRequest>();
    assets->request = request;
    auto driver = makeDriver();
    auto run = start(main, driver->start("en-US", recorder()));
    main.runUntilIdle();
    driver->cancel();
    // Checked before the executor is pumped again: cancel() reaches the progress directly and does
    // not wait for the run to notice.
    EXPECT_TRUE(request->progressCancelled);
    const std::size_t count = events.size();
    // Time moves on before the outcome is awaited, to show that a cancelled download reports no
    // further progress.
    main.advance(1s);
    EXPECT_THROW(await(run), CancellationError);
    EXPECT_EQ(events.size(), count);
    // The run ended during the download, so no microphone engine was ever made.
    EXPECT_TRUE(engines.empty());
}

TEST_F(DriverRunTest, EngineFailuresAndConfigurationChanges) {
    auto driver = makeDriver();
    nextStartFailure = std::make_exception_ptr(std::runtime_error("device busy"));
    try {
        startCapturing(*driver);
        ADD_FAILURE() << "the engine's failure was lost";
    } catch (const std::runtime_error& error) {
        // The engine's own exception reaches the caller with its type and text, not wrapped in a
        // voice input error.
        EXPECT_STREQ(error.what(), "device busy");
    }
    // A failed start has to undo its setup: the tap is taken out once and the recogniser run is
    // cancelled, so nothing stays behind for the next start.
    EXPECT_FALSE(engines[0]->tapInstalled);
    EXPECT_EQ(engines[0]->tapsRemoved, 1);
    EXPECT_TRUE(recognizer->runs[0]->cancelled);
    // Cleared so that the engine made for the next start can run.
    nextStartFailure = nullptr;

    // The engine's own start changes its configuration: the gate is still closed.
    changeOnStart = true;
    events.clear();
    startCapturing(*driver);
    main.runUntilIdle();
    EXPECT_TRUE(texts(EventKind::failed).empty());
    // The same change that was ignored during the start is now reported, because capture has
    // begun. Index 1 is the engine of the second start; the first belonged to the failed one.
    engines[1]->simulateChange();
    main.runUntilIdle();
    EXPECT_EQ(texts(EventKind::failed),
              std::vector<std::string>{"The microphone configuration changed. Recording stopped; check your input device and try again."});

    // Once finishing began, a change says nothing.
    events.clear();
    // The executor is not pumped between this call and the change, so the change arrives while
    // finishing is still under way.
    auto finishing = start(main, driver->finish());
    engines[1]->simulateChange();
    await(finishing);
    EXPECT_TRUE(texts(EventKind::failed).empty());
}

TEST_F(DriverRunTest, FallingBehindOrAFailingRecogniserStopsTheRunWithItsReason) {
    auto driver = makeDriver();
    // The main thread is busy: the conversion task waits to report a level, the microphone's
    // queue fills, and the next block ends the run rather than being skipped.
    // The blocks come at a pace the conversion keeps up with, so only the wait for the main thread
    // can fill the queue.
    startCapturing(*driver);
    // Nothing in this loop pumps the main executor, which is what keeps it busy from the driver's
    // point of view. The failure can be reported only once driveUntil() runs it again.
    for (int block = 0; block < 40; ++block) {
        engines[0]->deliver(4'096);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    driveUntil(main, [&] { return !texts(EventKind::failed).empty(); });
    EXPECT_EQ(texts(EventKind::failed),
              std::vector<std::string>{"Voice input stopped: Voice input could not keep up with the microphone. Recording has stopped; please try again."});
    // Ends the stopped run before the next part starts another.
    driver->cancel();

    // The recogniser's own queue is full.
    recognizer->capacity = 1;
    events.clear();
    startCapturing(*driver);
    engines.back()->deliver(4'096);
    engines.back()->deliver(4'096);
    driveUntil(main, [&] { return !texts(EventKind::failed).empty(); });
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the message and leaves the rest open.
    EXPECT_EQ(texts(EventKind::failed).front().rfind("Voice input stopped: Voice input could not keep up", 0), 0u);
    driver->cancel();
    // Lifts the limit again, so that the last run can fail only for the recogniser's own reason.
    recognizer->capacity.reset();

    events.clear();
    startCapturing(*driver);
    // The recogniser's text is passed on behind a fixed introduction, so the reason it gave is not
    // lost.
    send(RecognitionKind::failed, "the decoder gave up");
    EXPECT_EQ(texts(EventKind::failed), std::vector<std::string>{"Speech recognition stopped: the decoder gave up"});
}

}  // namespace
}  // namespace korvel
