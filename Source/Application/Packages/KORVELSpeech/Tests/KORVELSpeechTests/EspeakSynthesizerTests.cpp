/*
 * Checks synthesis through espeak, the scales that turn reader settings into espeak's numbers, and
 * the watcher of the espeak data folder. A synthesis test hands over utterances with a Collected
 * sink, which the synthesis thread fills, and calls waitUntilIdle before it judges what arrived.
 * All but one of these tests use the shared synthesiser, so each has to leave it idle for the
 * next. The watcher tests change a temporary folder and wait for a callback that comes on the
 * watcher's own thread. The synthesis tests need espeak's voice data to be installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "KORVELSpeech/EspeakDataWatcher.h"
#include "KORVELSpeech/EspeakSynthesizer.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::speech {
namespace {

using korvel::test::TemporaryFolder;

// Everything one utterance produced, collected on the synthesis thread.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int16_t> samples;
    std::vector<EspeakMark> marks;
    // Stays empty until an output other than a block arrives, which lets a test tell a silent stop
    // from a finished or failed utterance.
    std::optional<EspeakOutput::Kind> end;
    int blocks = 0;

    // The returned sink keeps a pointer to this object, so the object has to outlive the
    // utterance. Tests therefore wait until the synthesiser is idle before a Collected goes out of
    // scope.
    EspeakSynthesizer::Sink sink() {
        return [this](EspeakOutput output) {
            const std::lock_guard lock(mutex);
            if (output.kind == EspeakOutput::Kind::block) {
                ++blocks;
                samples.insert(samples.end(), output.samples.begin(), output.samples.end());
                marks.insert(marks.end(), output.marks.begin(), output.marks.end());
            } else {
                end = output.kind;
            }
            // Wakes a test that waits for the first block while the utterance is still running.
            changed.notify_all();
        };
    }
};

// espeak keeps global state, so the tests of this file share one synthesiser.
EspeakSynthesizer& synthesizer() {
    // Built at the first call and kept until the process exits, so no test pays for a second start
    // of espeak through this function.
    static EspeakSynthesizer instance;
    return instance;
}

TEST(EspeakSynthesizer, ListsTheInstalledVoicesWithCanonicalLanguages) {
    ASSERT_TRUE(synthesizer().waitUntilReady());
    const std::vector<EspeakVoice> voices = synthesizer().voices();
    EXPECT_GT(voices.size(), 100U);
    const auto american = std::find_if(voices.begin(), voices.end(), [](const EspeakVoice& voice) { return voice.identifier == "gmw/en-US"; });
    // Stops the test here if the voice is missing, because the next lines dereference the
    // iterator.
    ASSERT_NE(american, voices.end());
    EXPECT_EQ(american->name, "English (America)");
    // The tag is expected in canonical case, whatever case the voice data uses; the voice file
    // written in the watcher test below, for example, has a lower-case "en-xx".
    EXPECT_EQ(american->language, "en-US");
    EXPECT_TRUE(std::none_of(voices.begin(), voices.end(), [](const EspeakVoice& voice) { return voice.identifier.starts_with("mb/"); }));
    EXPECT_EQ(synthesizer().defaultVoiceIdentifier(), "gmw/en");
    EXPECT_EQ(synthesizer().dataFolder().filename(), "espeak-ng-data");
}

TEST(EspeakSynthesizer, SynthesisesBlocksWithWordAndPhonemeMarks) {
    ASSERT_TRUE(synthesizer().waitUntilReady());
    Collected collected;
    synthesizer().synthesize(EspeakUtterance{"Hello world.", "gmw/en-US", 175, 50, 100}, collected.sink());
    synthesizer().waitUntilIdle();

    ASSERT_EQ(collected.end, EspeakOutput::Kind::finished);
    // Allows ten percent either way around 0.76 s, so about 0.68 to 0.84 s of audio passes.
    EXPECT_NEAR(collected.samples.size() / double(EspeakSynthesizer::sampleRate), 0.76, 0.076);
    EXPECT_GT(collected.blocks, 5);
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::size_t phonemes = 0;
    for (const EspeakMark& mark : collected.marks) {
        if (mark.kind == EspeakMark::Kind::word) words.emplace_back(mark.start, mark.length);
        if (mark.kind == EspeakMark::Kind::phoneme && !mark.phoneme.empty()) ++phonemes;
        // A mark may lie past the last sample, but by no more than a tenth of a second.
        EXPECT_LE(mark.sample, collected.samples.size() + EspeakSynthesizer::sampleRate / 10);
    }
    ASSERT_GE(words.size(), 2U);
    using Range = std::pair<std::size_t, std::size_t>;
    // Start and length count from zero in the text: "Hello" covers 0 to 4, the space is 5, and
    // "world" begins at 6. Its length of 5 leaves out the full stop.
    EXPECT_EQ(words[0], Range(0, 5));
    EXPECT_EQ(words[1], Range(6, 5));
    EXPECT_GE(phonemes, 6U);
}

TEST(EspeakSynthesizer, FailsAnUnlistedVoiceWithoutHandingItToEspeak) {
    ASSERT_TRUE(synthesizer().waitUntilReady());
    // The second name is a path that climbs out of a voice folder. Both must be reported as failed
    // through the sink, without a single sample.
    for (const std::string voice : {"no.such.voice", "../../../../etc/passwd"}) {
        Collected collected;
        synthesizer().synthesize(EspeakUtterance{"Hello.", voice, 175, 50, 100}, collected.sink());
        synthesizer().waitUntilIdle();
        EXPECT_EQ(collected.end, EspeakOutput::Kind::failed) << voice;
        EXPECT_TRUE(collected.samples.empty()) << voice;
    }
}

// A synthesiser made after another has ended in the same process speaks and ends as well.
TEST(EspeakSynthesizer, OneMadeAfterAnotherEndedSpeaksAndEnds) {
    std::atomic<bool> done = false;
    std::thread watchdog([&done] {
        // 600 naps of 100 ms make the minute. The flag is read before each nap, so a passing test
        // waits at most about 100 ms for the join.
        for (int tenth = 0; tenth < 600 && !done; ++tenth) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::fprintf(stderr, "a synthesiser made after another did not end within a minute\n");
            // A synthesiser that hangs would block the test thread itself, where no expectation
            // could report it, so the whole process is ended.
            std::abort();
        }
    });
    for (int round = 0; round < 3; ++round) {
        // Destroyed at the end of each round, so the second and third rounds start after an
        // earlier synthesiser has been torn down.
        EspeakSynthesizer own;
        if (!own.waitUntilReady()) {
            // Leaves the loop instead of asserting: an assertion would return past the join below,
            // and destroying a thread that is still joinable terminates the process.
            ADD_FAILURE() << "espeak did not start";
            break;
        }
        Collected collected;
        own.synthesize(EspeakUtterance{"Hello.", "gmw/en-US", 175, 50, 100}, collected.sink());
        own.waitUntilIdle();
        EXPECT_EQ(collected.end, EspeakOutput::Kind::finished) << round;
        EXPECT_FALSE(collected.samples.empty()) << round;
    }
    done = true;
    watchdog.join();
}

TEST(EspeakSynthesizer, StopEndsTheRunningAndQueuedUtterancesSilently) {
    ASSERT_TRUE(synthesizer().waitUntilReady());
    std::string longText;
    for (int i = 0; i < 40; ++i) longText += "This sentence is long enough to take a while to synthesise. ";
    Collected first;
    Collected second;
    // The first block holds the synthesis until the test is about to stop, so that the stop
    // always lands in the middle of the utterance.
    std::atomic<bool> stopping = false;
    EspeakSynthesizer::Sink firstSink = first.sink();
    synthesizer().synthesize(EspeakUtterance{longText, "", 175, 50, 100}, [&](EspeakOutput output) {
        // The collecting sink has released its mutex by the time the loop below spins, so the test
        // can see the first block while the synthesis thread is held here.
        firstSink(std::move(output));
        while (!stopping) std::this_thread::yield();
    });
    synthesizer().synthesize(EspeakUtterance{"Never spoken.", "", 175, 50, 100}, second.sink());
    {
        std::unique_lock lock(first.mutex);
        first.changed.wait(lock, [&] { return first.blocks > 0; });
    }
    // Set before stop is called, so that the sink can return and stop never has to wait for a
    // callback that is itself waiting for the test.
    stopping = true;
    synthesizer().stop();
    int blocksAtStop = 0;
    {
        const std::lock_guard lock(first.mutex);
        // Read after stop has returned, because further blocks may arrive between the release and
        // the stop. The count must not grow from here on.
        blocksAtStop = first.blocks;
    }
    synthesizer().waitUntilIdle();
    EXPECT_EQ(first.blocks, blocksAtStop);
    EXPECT_FALSE(first.end.has_value());
    EXPECT_EQ(second.blocks, 0);
    // The queued utterance is dropped without any output, so its sink sees neither a block nor an
    // ending.
    EXPECT_FALSE(second.end.has_value());

    // The synthesiser speaks again after a stop.
    Collected third;
    synthesizer().synthesize(EspeakUtterance{"Again.", "", 175, 50, 100}, third.sink());
    synthesizer().waitUntilIdle();
    EXPECT_EQ(third.end, EspeakOutput::Kind::finished);
    EXPECT_FALSE(third.samples.empty());
}

// The expected rates lie on two straight lines that meet at 0.5: 80 to 175 below it and 175 to 450
// above. Pitch bends at 1.0 in the same way, with 0 to 50 below and 50 to 100 above. Results are
// rounded to the nearest whole number, so 0.456 gives volume 46.
TEST(EspeakScales, MapTheReaderScalesOntoEspeaks) {
    EXPECT_EQ(espeakRate(0.1F), 80);
    EXPECT_EQ(espeakRate(0.3F), 128);  // halfway between 80 and 175 (127.5, rounded)
    EXPECT_EQ(espeakRate(0.5F), 175);
    EXPECT_EQ(espeakRate(0.75F), 313);  // halfway between 175 and 450 (312.5)
    EXPECT_EQ(espeakRate(1.0F), 450);
    EXPECT_EQ(espeakPitch(0.5F), 0);
    EXPECT_EQ(espeakPitch(1.0F), 50);
    EXPECT_EQ(espeakPitch(2.0F), 100);
    EXPECT_EQ(espeakVolume(0.0F), 0);
    EXPECT_EQ(espeakVolume(0.456F), 46);
    EXPECT_EQ(espeakVolume(1.0F), 100);
}

// Counts a watcher's calls, which come on its own thread.
struct WatcherCalls {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;

    std::function<void()> callback() {
        return [this] {
            const std::lock_guard lock(mutex);
            ++calls;
            changed.notify_all();
        };
    }
    bool waitForOne() {
        std::unique_lock lock(mutex);
        // The predicate looks at the running count, so a call that came before the wait is not
        // missed. False means that 30 seconds passed without one.
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; });
    }
    int count() {
        const std::lock_guard lock(mutex);
        return calls;
    }
};

TEST(EspeakDataWatcher, TellsOfAFileCreatedUnderTheLanguageFolder) {
    TemporaryFolder data;
    std::filesystem::create_directories(data / "lang" / "gmw");
    std::filesystem::create_directories(data / "voices");
    // Declared before the watcher and so destroyed after it, which keeps the callback's pointer
    // valid for as long as the watcher can call.
    WatcherCalls calls;
    EspeakDataWatcher watcher(data.path(), calls.callback());
    std::ofstream(data / "lang" / "gmw" / "en-XX") << "name English (Test)\nlanguage en-xx\n";
    EXPECT_TRUE(calls.waitForOne());
}

TEST(EspeakDataWatcher, IgnoresOtherFoldersOfTheDataFolder) {
    TemporaryFolder data;
    // Both folders exist before the watcher starts, so making them does not add to the count.
    std::filesystem::create_directories(data / "lang");
    std::filesystem::create_directories(data / "other");
    WatcherCalls calls;
    {
        EspeakDataWatcher watcher(data.path(), calls.callback());
        std::ofstream(data / "other" / "file") << "x";
        std::ofstream(data / "en_dict") << "x";
        // A change that is watched, to know the ones before it were read.
        std::filesystem::create_directories(data / "lang" / "new");
        ASSERT_TRUE(calls.waitForOne());
    }
    // Read once the watcher is destroyed. The single call belongs to the new folder under "lang";
    // the files in "other" and directly in the data folder add none.
    EXPECT_EQ(calls.count(), 1);
}

}  // namespace
}  // namespace korvel::speech
