/*
 * Runs the recogniser on recorded speech and checks the order, text and number of the events it
 * reports. A typical test loads the installed English model, starts a run with a Recording as its
 * sink, feeds the audio, ends the input, waits for the end and then judges a snapshot. The events
 * arrive on the run's thread, so the Recording guards them with a mutex. Other tests cancel a run,
 * feed audio under an older run's number, or feed with no run at all. The model and pocketsphinx's
 * test data have to be installed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "KORVELPlatform/Error.h"
#include "KORVELSpeech/PocketsphinxRecognizer.h"

namespace korvel::speech {
namespace {

using Kind = PocketsphinxEvent::Kind;

// The recogniser's own sample recording (pocketsphinx-testdata): "go forward ten meters",
// 16 kHz mono signed 16-bit little-endian.
const std::filesystem::path testData = "/usr/share/pocketsphinx/test/data";

std::vector<std::int16_t> readRaw(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Two bytes make a sample; an odd last byte is left out. A file that cannot be opened gives an
    // empty vector.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The low byte comes first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes -1. The casts
        // to an unsigned byte keep a negative char from spreading its sign into the high byte.
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return samples;
}

// Collects one run's events as the recogniser's thread delivers them.
struct Recording {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PocketsphinxEvent> events;

    // The sink keeps a pointer to this recording, so the run has to end before the recording goes
    // out of scope.
    PocketsphinxRecognizer::Sink sink() {
        return [this](const PocketsphinxEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            changed.notify_all();
        };
    }
    // Returns a copy, so a test can walk through the events without holding the lock that the
    // run's thread needs.
    std::vector<PocketsphinxEvent> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Every final joined, as a consumer of the results shows them once the run is over.
    std::string finals() {
        std::string text;
        for (const auto& event : snapshot()) {
            if (event.kind == Kind::final) text += event.text;
        }
        return text;
    }
};

// Feeds audio in microphone-sized blocks, waiting whenever the decoder is behind.
void feedAll(PocketsphinxRecognizer& recognizer, const std::vector<std::int16_t>& samples) {
    constexpr std::size_t block = 4096;
    for (std::size_t offset = 0; offset < samples.size();) {
        // The last block is shorter when the audio is no multiple of 4096 samples.
        const std::size_t count = std::min(block, samples.size() - offset);
        const auto result = recognizer.feed(std::span(samples).subspan(offset, count));
        // The run must still take input here, so a test that expects its run to end early cannot
        // use this helper.
        ASSERT_NE(result, PocketsphinxFeedResult::terminated);
        // A dropped block is lost to the decoder, so the offset stays where it is and the same
        // block is offered again after a short pause. Without that, words would go missing from
        // the result.
        if (result == PocketsphinxFeedResult::dropped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        offset += count;
    }
}

std::unique_ptr<PocketsphinxRecognizer> loadEnglish(PocketsphinxRecognizer::Options options = {}) {
    return PocketsphinxRecognizer::load(PocketsphinxModelCatalog(), "en-US", std::move(options));
}

void expectWellFormedRun(const std::vector<PocketsphinxEvent>& events, std::size_t audioSamples) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (PocketsphinxEvent{Kind::end, ""}));
    std::size_t partials = 0;
    std::string lastPartial;
    // Leaves out the last event, which was checked above. An `end` or `failed` anywhere earlier
    // therefore breaks the assertion below.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const auto& event = events[i];
        ASSERT_TRUE(event.kind == Kind::partial || event.kind == Kind::final) << i;
        if (event.kind == Kind::partial) {
            EXPECT_NE(event.text, lastPartial) << "an unchanged partial at " << i;
            lastPartial = event.text;
            ++partials;
        } else {
            EXPECT_FALSE(event.text.empty());
            // A final closes its utterance, so the next one may begin with the same partial text
            // as the last.
            lastPartial.clear();
        }
    }
    // At most one partial per 0.2 s of audio.
    EXPECT_LE(partials, audioSamples / (PocketsphinxRecognizer::sampleRate / 5));
}

TEST(PocketsphinxRecognizer, DecodesRecordedSpeechWithPartialsThenAFinal) {
    const auto audio = readRaw(testData / "goforward.raw");
    // More than one second of audio, which also catches a missing recording before it can fail in
    // a less obvious way.
    ASSERT_GT(audio.size(), 16000u);
    auto recognizer = loadEnglish();
    EXPECT_EQ(recognizer->model().locale, "en-US");

    Recording recording;
    recognizer->start(recording.sink());
    feedAll(*recognizer, audio);
    recognizer->endInput();
    recognizer->waitUntilEnded();

    const auto events = recording.snapshot();
    expectWellFormedRun(events, audio.size());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const auto& event) { return event.kind == Kind::partial && !event.text.empty(); }));
    const std::string text = recording.finals();
    const std::string expected = "go forward ten meters";
    ASSERT_GE(text.size(), expected.size()) << text;
    // Compares just the end of the text, so words that the language model hears before the phrase
    // do not fail the test.
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
    // The run is over, so it takes no more audio although the recogniser itself lives on.
    EXPECT_EQ(recognizer->feed(std::span(audio).first(100)), PocketsphinxFeedResult::terminated);
}

TEST(PocketsphinxRecognizer, SplitsUtterancesAtSilenceAndSpacesLaterResults) {
    const auto speech = readRaw(testData / "goforward.raw");
    std::vector<std::int16_t> audio = speech;
    // 8000 zero samples between two copies of the recording.
    audio.insert(audio.end(), PocketsphinxRecognizer::sampleRate / 2, 0);
    audio.insert(audio.end(), speech.begin(), speech.end());
    auto recognizer = loadEnglish();

    // Twice on the same loaded model: a run leaves the decoder ready for the next.
    for (int run = 0; run < 2; ++run) {
        Recording recording;
        recognizer->start(recording.sink());
        feedAll(*recognizer, audio);
        recognizer->endInput();
        recognizer->waitUntilEnded();

        const auto events = recording.snapshot();
        expectWellFormedRun(events, audio.size());
        EXPECT_EQ(recording.finals(), "go forward ten meters go forward ten meters") << "run " << run;
        // The half second of silence ends the first utterance.
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Kind::final; }), 2);
        bool afterFinal = false;
        for (const auto& event : events) {
            if (!event.text.empty()) {
                // Texts before and including the first final have no leading space, and those
                // after it must have one. The second check rules out a double space.
                EXPECT_EQ(event.text.front() == ' ', afterFinal) << event.text;
                EXPECT_NE(event.text.substr(afterFinal ? 1 : 0).front(), ' ') << event.text;
            }
            // Set after the checks, so the first final itself is still held to the rule for texts
            // without a space.
            if (event.kind == Kind::final) afterFinal = true;
        }
    }
}

TEST(PocketsphinxRecognizer, GrammarReplacesTheLanguageModel) {
    const auto audio = readRaw(testData / "goforward.raw");
    auto recognizer = loadEnglish({.grammar = testData / "goforward.gram"});
    Recording recording;
    recognizer->start(recording.sink());
    feedAll(*recognizer, audio);
    recognizer->endInput();
    recognizer->waitUntilEnded();
    // Compared whole, unlike the language model's result above, because the grammar has to yield
    // exactly this phrase.
    EXPECT_EQ(recording.finals(), "go forward ten meters");

    // A grammar that cannot be read makes the load itself fail, before any run exists.
    EXPECT_THROW(loadEnglish({.grammar = testData / "missing.gram"}), korvel::Error);
}

TEST(PocketsphinxRecognizer, CancelEndsAtOnceWithoutFurtherResults) {
    const auto speech = readRaw(testData / "goforward.raw");
    // Capacity counts blocks, not samples, so the ten whole recordings fed below fit into 64
    // places even if the decoder has taken none.
    auto recognizer = loadEnglish({.grammar = std::nullopt, .inputCapacity = 64});
    Recording recording;
    recognizer->start(recording.sink());
    // About 28 s of speech waiting: decoding it all would take seconds and give ten finals.
    for (int copy = 0; copy < 10; ++copy) {
        ASSERT_EQ(recognizer->feed(speech), PocketsphinxFeedResult::enqueued);
    }
    recognizer->cancel();

    // The run has ended by the time cancel returns, the waiting audio dropped, not decoded.
    const auto events = recording.snapshot();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (PocketsphinxEvent{Kind::end, ""}));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Kind::end; }), 1);
    // How many finals came before the cancel depends on timing, so the test just asks for fewer
    // than a full decode would give.
    EXPECT_LT(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Kind::final; }), 10);
    EXPECT_EQ(recognizer->feed(speech), PocketsphinxFeedResult::terminated);
    // Gives a late event time to show up; the number of events must stay the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recording.snapshot().size(), events.size());

    // Cancelling from the sink ends the run once the sink returns; the next run decodes afresh.
    Recording next;
    recognizer->start([&](const PocketsphinxEvent& event) {
        // Recorded before the cancel, so the partial comes first and `end` second. Each sink made
        // here points to the same recording, so a new one per event loses nothing.
        next.sink()(event);
        if (event.kind == Kind::partial) recognizer->cancel();
    });
    for (std::size_t offset = 0; offset < speech.size(); offset += 4096) {
        // `terminated` is the expected way out here, once the sink has cancelled the run.
        if (recognizer->feed(std::span(speech).subspan(offset, std::min<std::size_t>(4096, speech.size() - offset))) ==
            PocketsphinxFeedResult::terminated) {
            break;
        }
        // Slows the feeding so that the decoder can report a partial while audio is still coming
        // in.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Input is never ended in this run, so the cancel from the sink is what lets this wait return.
    recognizer->waitUntilEnded();
    const auto nextEvents = next.snapshot();
    ASSERT_EQ(nextEvents.size(), 2u);
    EXPECT_EQ(nextEvents.back().kind, Kind::end);
}

TEST(PocketsphinxRecognizer, AudioOfAnOlderRunNeverReachesANewerOne) {
    auto recognizer = loadEnglish();
    const std::vector<std::int16_t> silence(1600, 0);
    Recording first;
    Recording second;
    const auto older = recognizer->start(first.sink());
    // Cancels the first run before the second begins, so the older number is stale from here on.
    const auto newer = recognizer->start(second.sink());
    EXPECT_NE(older, newer);
    EXPECT_EQ(recognizer->currentRun(), newer);
    EXPECT_EQ(recognizer->feed(older, silence), PocketsphinxFeedResult::terminated);
    EXPECT_EQ(recognizer->feed(newer, silence), PocketsphinxFeedResult::enqueued);
    // Ends the run while both recordings still exist. Afterwards even the current run's number is
    // refused.
    recognizer->cancel();
    EXPECT_EQ(recognizer->feed(newer, silence), PocketsphinxFeedResult::terminated);
}

TEST(PocketsphinxRecognizer, FeedWithoutRunIsTerminated) {
    auto recognizer = loadEnglish();
    const std::vector<std::int16_t> silence(1600, 0);
    EXPECT_EQ(recognizer->feed(silence), PocketsphinxFeedResult::terminated);
    // With no run ever started, both calls must return and not wait for an `end` that cannot come.
    recognizer->cancel();
    recognizer->waitUntilEnded();
}

}  // namespace
}  // namespace korvel::speech
