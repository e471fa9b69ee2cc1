/*
 * Recordings are fed through a file-backed capture engine into the native voice driver, and the
 * events, transcripts and errors that come back are checked. The tests pump the main executor by
 * hand: start puts a task on it, and drive runs it until the outcome is decided. The first fixture
 * keeps a shared handle on the engines it makes, so a test can wait for playback or simulate a
 * device change after the driver has taken its own handle. Where a test finishes a run itself, it
 * starts the driver, lets the file play out and calls finish, in that order, before reading the
 * last transcript. The second fixture repeats this with synthesised speech and a fixed grammar.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Companion/CompanionVoiceInput.h"
#include "Companion/CompanionVoiceInputError.h"
#include "Companion/FileCaptureEngine.h"
#include "Companion/NativeCompanionVoiceInputDriver.h"
#include "Companion/PocketsphinxSpeechRecognizer.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Driving.h"
#include "Support/NativeSpeechFixture.h"
#include "Support/SharedCaptureEngine.h"

namespace korvel {
namespace {

using Kind = CompanionVoiceInputError::Kind;
using EventKind = CompanionVoiceInputEvent::Kind;
using korvel::test::TemporaryFolder;

// goforward.raw has to be installed here: without it sox exits with an error and goForwardWav
// throws.
const std::filesystem::path testData = "/usr/share/pocketsphinx/test/data";

// Runs the main executor until `outcome` is decided (a guard of minutes stops a hung run).
template <class T>
T drive(TestExecutor& main, const OneShot<T>& outcome) {
    // The guard is checked between rounds, so it ends a run that stays undecided but can't
    // interrupt a runUntilIdle call that doesn't return.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!outcome.isDecided()) {
        main.runUntilIdle();
        if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("the run never ended");
        // An idle executor doesn't mean the run is over, because capture and recognition also work
        // on other threads. The short sleep gives them time without spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Runs what was queued by the time the outcome was decided, so its effects are visible to the
    // caller. After that, wait hands over the value or rethrows the task's error.
    main.runUntilIdle();
    return outcome.wait();
}

// Gives the kind of voice input error the task ended with, or nullopt when it succeeded. An
// exception of another type passes through and fails the test, so it can't be mistaken for
// success.
std::optional<Kind> failureOf(TestExecutor& main, Task<void> task) {
    try {
        drive(main, start(main, std::move(task)));
    } catch (const CompanionVoiceInputError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// goforward.raw (16 kHz mono) as a 44.1 kHz stereo WAV, `times` over with 0.5 s between, then 2 s of silence.
std::filesystem::path goForwardWav(const TemporaryFolder& folder, int times) {
    // The repeat count is part of the name, so recordings of different lengths can share a folder.
    const std::filesystem::path out = folder / ("goforward-" + std::to_string(times) + ".wav");
    // sox applies the effects from left to right, and repeat takes the number of extra plays. With
    // times = 2 the file is phrase, 0.5 s, phrase, 0.5 s, then 1.5 s from the last pad, which
    // makes the 2 s at the end. With times = 1 it is repeat 0, a single phrase.
    const std::string command = "sox -t raw -r 16000 -e signed -b 16 -c 1 " + (testData / "goforward.raw").string() + " -r 44100 -c 2 " +
                                out.string() + " pad 0 0.5 repeat " + std::to_string(times - 1) + " pad 0 1.5";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed");
    return out;
}

// The recordings are played faster than real time; on a busy machine the decoder may lag far
// behind, so the queues hold every block of a recording and no run fails as fallen behind.
constexpr std::size_t roomForTheWholeRecording = 4'096;

// Drivers made in one test share main, lane, events and engines. An index into engines therefore
// counts the engines asked for across all drivers of the test, including those whose start failed.
class NativeCompanionVoiceInputDriverTest : public ::testing::Test {
protected:
    std::shared_ptr<NativeCompanionVoiceInputDriver> makeDriver(std::filesystem::path wav, speech::PocketsphinxModelCatalog catalog = speech::PocketsphinxModelCatalog()) {
        NativeCompanionVoiceInputDriver::Options options;
        options.recognizer = std::make_shared<PocketsphinxSpeechRecognizer>(
            std::move(catalog), PocketsphinxSpeechRecognizer::Options{std::nullopt, roomForTheWholeRecording});
        // Runs when the driver needs an engine, not when the driver is made, so wav is captured by
        // value. It also holds this, so the fixture must outlive the driver.
        options.makeCaptureEngine = [this, wav]() -> std::unique_ptr<CaptureEngine> {
            auto engine = std::make_shared<FileCaptureEngine>(wav, FileCaptureEngine::Options{2.0});
            engines.push_back(engine);
            // The flag is read for each new engine, so a test can change it between two starts of
            // one driver. The engine is already in the list by now, so a refused start still takes
            // up an index.
            if (failStart) engine->failNextStart(std::make_exception_ptr(std::runtime_error("busy")));
            // The driver owns a wrapper while the list keeps the engine itself alive, so a test
            // can go on using the engine whatever the driver does with the wrapper.
            return std::make_unique<test::SharedCaptureEngine>(engine);
        };
        options.inputCapacity = roomForTheWholeRecording;
        return NativeCompanionVoiceInputDriver::make(main, lane, std::move(options));
    }
    // Handlers from separate calls write to the same vector, so events of successive runs pile up
    // until a test clears them.
    CompanionVoiceInputDriving::Events recorder() {
        return [this](CompanionVoiceInputEvent event) { events.push_back(std::move(event)); };
    }
    // Keeps the order of arrival, so back() on the result is the latest text of that kind.
    std::vector<std::string> texts(EventKind kind) const {
        std::vector<std::string> out;
        for (const auto& event : events)
            if (event.kind == kind) out.push_back(event.text);
        return out;
    }

    // Declared before lane and so destroyed after it: the executor still exists while the pool
    // shuts down.
    TestExecutor main;
    ThreadPool lane{2};
    TemporaryFolder folder;
    std::vector<CompanionVoiceInputEvent> events;
    std::vector<std::shared_ptr<FileCaptureEngine>> engines;
    bool failStart = false;
};

TEST_F(NativeCompanionVoiceInputDriverTest, ListsLocalesAndRefusesWhatNoModelServes) {
    const auto wav = goForwardWav(folder, 1);
    auto driver = makeDriver(wav);
    EXPECT_EQ(drive(main, start(main, driver->supportedLocaleIdentifiers())), std::vector<std::string>{"en-US"});
    // A language without a model, a name that would climb out of a folder if used as a path, and
    // an empty name all get the same refusal.
    for (const char* locale : {"de-DE", "../../x", ""}) {
        EXPECT_EQ(failureOf(main, driver->start(locale, recorder())), Kind::unsupportedLocale) << locale;
    }
    // No engine was asked for, so the locale is judged before the microphone is touched.
    EXPECT_TRUE(engines.empty());

    // With no model at all, even en-US fails, and as unavailable rather than unsupportedLocale:
    // the kind tells an unserved language from a computer without recognition.
    auto empty = makeDriver(wav, speech::PocketsphinxModelCatalog(folder / "no-models"));
    EXPECT_TRUE(drive(main, start(main, empty->supportedLocaleIdentifiers())).empty());
    EXPECT_EQ(failureOf(main, empty->start("en-US", recorder())), Kind::unavailable);
    EXPECT_EQ(CompanionVoiceInputError(Kind::unavailable).description(),
              "On-device speech recognition is unavailable on this computer. You can still type your message.");

    // The bare language "en" gets past the locale check, since the failure reported is the one
    // about audio.
    auto missingFile = makeDriver(folder / "missing.wav");
    EXPECT_EQ(failureOf(main, missingFile->start("en", recorder())), Kind::audioUnavailable);
    // The failed start left no run behind, so finish has nothing to wait for and ends as
    // cancelled.
    EXPECT_THROW(drive(main, start(main, missingFile->finish())), CancellationError);
}

TEST_F(NativeCompanionVoiceInputDriverTest, RecognisesSpeechFromTheMicrophoneAndFinishes) {
    auto driver = makeDriver(goForwardWav(folder, 2));
    // The underscore spelling is accepted just like en-US.
    drive(main, start(main, driver->start("en_US", recorder())));
    EXPECT_EQ(texts(EventKind::preparing), (std::vector<std::string>{"Checking microphone permission…", "Preparing the microphone…"}));
    ASSERT_EQ(engines.size(), 1u);
    // Play the whole file, then let the recogniser's results arrive and finish.
    std::thread([engine = engines[0]] { engine->waitUntilPlayed(); }).join();
    drive(main, start(main, driver->finish()));

    EXPECT_TRUE(texts(EventKind::failed).empty());
    // A later transcript replaces the earlier ones instead of adding to them: the last event alone
    // must hold both phrases.
    const auto transcripts = texts(EventKind::transcript);
    ASSERT_FALSE(transcripts.empty());
    EXPECT_EQ(transcripts.back(), "go forward ten meters go forward ten meters");
    int levels = 0;
    for (const auto& event : events) {
        if (event.kind != EventKind::audioActivity) continue;
        ++levels;
        // The small tolerance keeps a duration of 0.1 s from failing through floating-point
        // rounding.
        EXPECT_GE(event.duration, 0.1 - 1e-9);
    }
    // At least 21 levels of 0.1 s or more mean that over 2 s of sound was reported.
    EXPECT_GT(levels, 20);
    // The first finish used up the run, so a second one is cancelled.
    EXPECT_THROW(drive(main, start(main, driver->finish())), CancellationError);
}

TEST_F(NativeCompanionVoiceInputDriverTest, StartFailureAndConfigurationChanges) {
    const auto wav = goForwardWav(folder, 1);
    auto driver = makeDriver(wav);
    failStart = true;
    // The engine's refusal comes out of start itself, and the next line shows that no run is left
    // to finish.
    EXPECT_THROW(drive(main, start(main, driver->start("en-US", recorder()))), std::runtime_error);
    EXPECT_THROW(drive(main, start(main, driver->finish())), CancellationError);

    // The same driver must work again after a failed start. engines[0] is the engine that refused,
    // so the live one is engines[1].
    failStart = false;
    events.clear();
    drive(main, start(main, driver->start("en-US", recorder())));
    ASSERT_EQ(engines.size(), 2u);
    engines[1]->simulateConfigurationChange();
    main.runUntilIdle();
    EXPECT_EQ(texts(EventKind::failed),
              std::vector<std::string>{"The microphone configuration changed. Recording stopped; check your input device and try again."});

    // Once cancelled the change handler is gone, and nothing more is reported.
    driver->cancel();
    engines[1]->simulateConfigurationChange();
    // Counted before main runs, so an event still waiting on the executor would show up as a
    // difference.
    const std::size_t count = events.size();
    main.runUntilIdle();
    EXPECT_EQ(events.size(), count);

    // A new start supersedes a capturing run; the recogniser is ready again.
    events.clear();
    // These two starts make engines[2] and engines[3]. The second comes while the first is still
    // capturing and must not fail because of it.
    drive(main, start(main, driver->start("en-US", recorder())));
    drive(main, start(main, driver->start("en-US", recorder())));
    ASSERT_EQ(engines.size(), 4u);
    std::thread([engine = engines[3]] { engine->waitUntilPlayed(); }).join();
    drive(main, start(main, driver->finish()));
    ASSERT_FALSE(texts(EventKind::transcript).empty());
    // One phrase, not two: nothing heard by the superseded run may leak into the new transcript.
    EXPECT_EQ(texts(EventKind::transcript).back(), "go forward ten meters");
}

TEST_F(NativeCompanionVoiceInputDriverTest, IsTheVoiceInputsDefaultAndEndsASpokenTurnByItself) {
    // Runs work as a job on main and returns its result. For a start that result is the pending
    // outcome, which drive waits for outside the job, since waiting inside would hold up the
    // executor that has to finish it.
    const auto onMain = [this](auto work) { return test::runAsJob(main, work); };
    // The factory is static state shared by the whole process, so it is cleared here and again at
    // the end to keep other tests unaffected.
    NativeCompanionVoiceInputDriver::setDefaultCaptureEngineFactory(nullptr);
    {
        // No microphone installed: the run fails with the unavailable microphone.
        auto input = CompanionVoiceInput::make(main, nullptr);
        // Passing a null driver makes the input supply its own, and the cast confirms that it is
        // the native one.
        ASSERT_TRUE(dynamic_cast<NativeCompanionVoiceInputDriver*>(&input->driver()));
        EXPECT_EQ(drive(main, start(main, input->driver().supportedLocaleIdentifiers())), std::vector<std::string>{"en-US"});
        // The missing microphone doesn't make this task throw; the failure is read from state and
        // notice instead.
        drive(main, onMain([&] { return start(main, input->start("en-US", /*detectEndOfTurn=*/true, /*continueAfterSilence=*/false)); }));
        EXPECT_EQ(onMain([&] { return input->state(); }), CompanionVoiceInputState::failed);
        EXPECT_EQ(onMain([&] { return input->notice(); }),
                  "The microphone is unavailable or has an unsupported audio format. Check your computer’s input device and try again.");
    }

    const auto wav = goForwardWav(folder, 1);
    // The engine is handed over without the shared wrapper because this test never touches it
    // again.
    NativeCompanionVoiceInputDriver::setDefaultCaptureEngineFactory(
        [wav] { return std::make_unique<FileCaptureEngine>(wav, FileCaptureEngine::Options{2.0}); }, roomForTheWholeRecording);
    auto input = CompanionVoiceInput::make(main, nullptr);
    // Read before the start, so the loop below can tell a turn that ends now from the value the
    // input began with.
    const std::int64_t revision = onMain([&] { return input->completionRevision(); });
    drive(main, onMain([&] { return start(main, input->start("en", /*detectEndOfTurn=*/true, /*continueAfterSilence=*/false)); }));
    EXPECT_EQ(onMain([&] { return input->state(); }), CompanionVoiceInputState::listening);
    // The pause after the speech ends the turn; nothing here asks it to stop.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // If the turn never ends, the loop gives up after two minutes and the check for ready below
    // fails.
    while (onMain([&] { return input->completionRevision(); }) == revision && std::chrono::steady_clock::now() < giveUp) {
        main.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(onMain([&] { return input->state(); }), CompanionVoiceInputState::ready);
    EXPECT_EQ(onMain([&] { return input->notice(); }), "Spoken turn complete.");
    EXPECT_EQ(onMain([&] { return input->transcript(); }), "go forward ten meters");
    onMain([&] { input->cancel(); });
    NativeCompanionVoiceInputDriver::setDefaultCaptureEngineFactory(nullptr);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Speech synthesised by espeak, and the Reader's own output, recognised through the driver with a
// small grammar whose sentences are close to each other: only an exact hearing matches.
class SynthesisedSpeechRecognitionTest : public test::NativeSpeechTest {
protected:
    // The sentences are alternatives of a single rule, so a slightly wrong hearing, such as
    // "forty" for "forty two", comes out as another whole sentence and fails the comparison.
    std::filesystem::path grammar() {
        const std::filesystem::path file = folder / "answers.gram";
        // The temporary stream closes at the end of this statement, so the grammar is complete on
        // disk before its path is returned.
        std::ofstream(file) << "#JSGF V1.0;\ngrammar answers;\npublic <sentence> = the answer is forty two | the answer is twenty two |"
                               " the answer is forty | the answer is two | what time is it | what is the time | go forward ten meters |"
                               " turn left now;\n";
        return file;
    }

    // 22,050 Hz mono samples as a WAV file with 2 s of silence after them.
    std::filesystem::path wavOf(const std::vector<std::int16_t>& samples, const std::string& name) {
        // A second call with the same name overwrites both files, so a recording has to be
        // recognised before the next one is made under that name.
        const std::filesystem::path raw = folder / (name + ".raw");
        const std::filesystem::path wav = folder / (name + ".wav");
        // Each sample is two bytes in the machine's own byte order, which sox also assumes for raw
        // input when no order is given.
        std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
        const std::string command = "sox -t raw -r 22050 -e signed -b 16 -c 1 " + raw.string() + " " + wav.string() + " pad 0 2";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed");
        return wav;
    }

    std::vector<std::int16_t> synthesise(const std::string& text) {
        std::vector<std::int16_t> samples;
        synthesizer->synthesize(speech::EspeakUtterance{text, "gmw/en-US", speech::espeakRate(0.5f), 50, 100}, [&](speech::EspeakOutput output) {
            samples.insert(samples.end(), output.samples.begin(), output.samples.end());
        });
        // The callback appends to a local vector by reference, so synthesis must be over before
        // that vector is returned.
        synthesizer->waitUntilIdle();
        return samples;
    }

    // What the driver hears in the file, start to finish.
    std::string recognise(const std::filesystem::path& wav) {
        // A fresh executor and pool for each recording, so nothing queued by an earlier
        // recognition can reach this one.
        TestExecutor voiceMain;
        ThreadPool lane(1);
        NativeCompanionVoiceInputDriver::Options options;
        options.recognizer = std::make_shared<PocketsphinxSpeechRecognizer>(
            speech::PocketsphinxModelCatalog(), PocketsphinxSpeechRecognizer::Options{grammarFile, roomForTheWholeRecording});
        auto engine = std::make_shared<FileCaptureEngine>(wav, FileCaptureEngine::Options{4.0});
        options.makeCaptureEngine = [engine] { return std::make_unique<test::SharedCaptureEngine>(engine); };
        options.inputCapacity = roomForTheWholeRecording;
        auto driver = NativeCompanionVoiceInputDriver::make(voiceMain, lane, std::move(options));
        std::string transcript;
        // Keeps the newest transcript and drops the earlier ones. The handler refers to a local,
        // so the run is finished below before this method returns.
        drive(voiceMain, start(voiceMain, driver->start("en-US", [&](CompanionVoiceInputEvent event) {
            if (event.kind == EventKind::transcript) transcript = event.text;
        })));
        std::thread([engine] { engine->waitUntilPlayed(); }).join();
        drive(voiceMain, start(voiceMain, driver->finish()));
        return transcript;
    }

    TemporaryFolder folder;
    // grammar() writes into folder, and members are initialised in the order they are declared, so
    // this one must stay below folder.
    std::filesystem::path grammarFile = grammar();
};

TEST_F(SynthesisedSpeechRecognitionTest, EspeakAndTheReadersOutputAreHeardExactly) {
    startSpeech();
    for (const std::string text : {"the answer is forty two", "what time is it"}) {
        EXPECT_EQ(recognise(wavOf(synthesise(text), "espeak")), text);
    }

    onMain([&] { driver->speak(ReaderSpeechRequest{UUID::random(), "The answer is forty two.", "gmw/en-US", 0.5f}); });
    // The recording is complete only after playback has finished; reading it earlier could cut the
    // sentence short.
    ASSERT_TRUE(playUntilFinishes(1));
    // The spoken text had a capital and a full stop, but the transcript takes the wording of the
    // grammar.
    EXPECT_EQ(recognise(wavOf(output->recorded(), "reader")), "the answer is forty two");
}

}  // namespace
}  // namespace korvel
