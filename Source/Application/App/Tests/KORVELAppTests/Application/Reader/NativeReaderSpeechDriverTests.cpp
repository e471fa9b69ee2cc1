/*
 * Runs espeak synthesis through the native speech driver into a recording output, and checks what
 * the delegate is told against the audio frames that have played. Time moves through the play
 * calls, so a test decides how much audio passes before it pauses, stops or fails the output.
 * Calls to the driver and the Reader are made as steps on the main executor, while espeak's
 * results are collected under locks. One fixture starts speech at once and tests the driver
 * directly; the other leaves the start to the test body, because stored defaults or espeak's data
 * folder may have to be in place first, and puts a Reader on top.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "Reader/EspeakVoiceAvailabilityNotifier.h"
#include "Reader/ReaderService.h"
#include "Support/NativeSpeechFixture.h"
#include "Support/RecordingUserDefaults.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using namespace std::chrono_literals;

// Ten milliseconds of frames plus one. The extra frame makes up for the rounded-down division and
// lets the strict less-than below accept a call that comes a whole period late.
constexpr std::uint64_t framesPerPeriod = ReaderAudioOutput::sampleRate / 100 + 1;

class NativeReaderSpeechDriverTest : public NativeSpeechTest {
protected:
    // Speech is running before the test body begins, so nothing here can still change how espeak
    // starts. A test that needs that uses the other fixture and calls startSpeech itself.
    NativeReaderSpeechDriverTest() { startSpeech(); }

    // The word and non-empty phoneme marks of a bare synthesis of `text`, with the frame each is
    // due at, as "word Hello" and "phoneme h".
    std::vector<std::pair<std::string, std::uint64_t>> bareMarks(const std::string& text) {
        std::vector<speech::EspeakMark> marks;
        std::mutex mutex;
        // These settings have to give the same audio as a default request through the driver,
        // since the frames found here are compared with the driver's positions. The callback holds
        // references to the local list and mutex, so this function must not return while synthesis
        // is still running.
        synthesizer->synthesize(speech::EspeakUtterance{text, "", 175, 50, 100}, [&](speech::EspeakOutput out) {
            const std::lock_guard lock(mutex);
            marks.insert(marks.end(), out.marks.begin(), out.marks.end());
        });
        // Synthesis has to be over before the list is read below, because that reading takes no
        // lock.
        synthesizer->waitUntilIdle();
        std::vector<std::pair<std::string, std::uint64_t>> result;
        std::uint64_t frame = 0;
        for (const speech::EspeakMark& mark : marks) {
            // The due frame never goes backwards: marks at samples 100, 90 and 120 are due at 100,
            // 100 and 120. Marks that are skipped below still move it forward.
            frame = std::max<std::uint64_t>(frame, mark.sample);
            if (mark.kind == speech::EspeakMark::Kind::word && mark.length > 0) {
                // substr counts bytes. The one text passed in is plain ASCII, where bytes and code
                // points agree.
                result.emplace_back("word " + text.substr(mark.start, mark.length), frame);
            } else if (mark.kind == speech::EspeakMark::Kind::phoneme && !mark.phoneme.empty()) {
                result.emplace_back("phoneme " + mark.phoneme, frame);
            }
        }
        return result;
    }

    // The words the delegate was told, in order.
    std::vector<std::string> toldWords() {
        std::vector<std::string> words;
        for (const std::string& what : delegate->whats()) {
            // The prefix with its space is five characters long, so "word Hello" gives "Hello".
            if (what.starts_with("word ")) words.push_back(what.substr(5));
        }
        return words;
    }
};

TEST_F(NativeReaderSpeechDriverTest, SpeaksWithWordsAndPhonemesAtTheirAudio) {
    // The reference run comes first and is complete before the driver is given the same sentence,
    // so the two never share the synthesizer.
    const auto expected = bareMarks("Hello world.");
    const ReaderSpeechRequest hello = request("Hello world.");
    speak(hello);
    ASSERT_TRUE(playUntilFinishes(1));

    const std::vector<std::string> whats = delegate->whats(hello.utteranceID);
    ASSERT_GE(whats.size(), 2U);
    EXPECT_EQ(whats.front(), "started");
    EXPECT_EQ(whats.back(), "finish true");
    const auto hello_ = std::find(whats.begin(), whats.end(), "word Hello");
    const auto world = std::find(whats.begin(), whats.end(), "word world");
    ASSERT_NE(hello_, whats.end());
    ASSERT_NE(world, whats.end());
    // Phonemes are told after the word they belong to, so those between the two words are the
    // sounds of "Hello" and those after the second word are the sounds of "world".
    EXPECT_GE(std::count_if(hello_, world, [](const std::string& what) { return what.starts_with("phoneme "); }), 3);
    EXPECT_GE(std::count_if(world, whats.end(), [](const std::string& what) { return what.starts_with("phoneme "); }), 1);
    EXPECT_EQ(std::count_if(whats.begin(), whats.end(), [](const std::string& what) { return what.starts_with("word "); }), 2);

    // Each word and phoneme is told within one output period after its frame plays.
    std::vector<RecordingSpeechDelegate::Call> timed;
    for (const auto& call : delegate->calls) {
        if (call.what.starts_with("word ") || call.what.starts_with("phoneme ")) timed.push_back(call);
    }
    // The loop indexes both lists with the same counter, so a difference in length must end the
    // test here.
    ASSERT_EQ(timed.size(), expected.size());
    for (std::size_t i = 0; i < timed.size(); ++i) {
        EXPECT_EQ(timed[i].what, expected[i].first);
        // The lower bound catches a mark told before its frame was played, the upper bound one
        // told too late.
        EXPECT_GE(timed[i].position, expected[i].second) << timed[i].what;
        EXPECT_LT(timed[i].position, expected[i].second + framesPerPeriod) << timed[i].what;
    }
    // The finish comes once the last frame played.
    EXPECT_EQ(delegate->calls.back().position, output->recorded().size());
    // The margin is a tenth of the expected length, so anything from about 0.684 to 0.836 seconds
    // passes.
    EXPECT_NEAR(output->recorded().size() / double(ReaderAudioOutput::sampleRate), 0.76, 0.076);
    EXPECT_FALSE(driver->isSpeaking());
}

// An accented letter takes two bytes in UTF-8, so the two ways of counting drift apart. "wörld"
// starts at code point 6 but at byte 7; cutting five bytes from offset 6 would give " wör".
TEST_F(NativeReaderSpeechDriverTest, WordsAreCutFromTheTextByCodePoints) {
    const ReaderSpeechRequest accented = request("Héllo wörld, ok.");
    speak(accented);
    ASSERT_TRUE(playUntilFinishes(1));
    // espeak's closing word of no length gives nothing.
    EXPECT_EQ(toldWords(), (std::vector<std::string>{"Héllo", "wörld", "ok"}));
}

TEST_F(NativeReaderSpeechDriverTest, WordsFollowTheTextWithoutEspeaksRepeats) {
    // espeak tells "3.14", "1,000" and "nginx." again one character on, and the space after the
    // emoji as a word of its own.
    const ReaderSpeechRequest sentence = request("Take 3.14 and 1,000 steps \U0001F642 to nginx. Then stop.");
    speak(sentence);
    ASSERT_TRUE(playUntilFinishes(1));
    // A word appears once however often espeak tells it. "3.14" stays whole, "1,000" comes out as
    // "1,", and the full stop after "nginx" is not part of the word.
    EXPECT_EQ(toldWords(), (std::vector<std::string>{"Take", "3.14", "and", "1,", "steps", "\U0001F642", "to", "nginx", "Then", "stop"}));
}

// Three ways an identifier can go: an unknown one that must be exact is refused, an unknown one
// that need not be exact is replaced, and a listed one is used as it is.
TEST_F(NativeReaderSpeechDriverTest, OnlyListedVoicesReachEspeak) {
    ReaderSpeechRequest exact = request("Hello.");
    exact.voiceIdentifier = "no.such.voice";
    exact.requiresExactVoice = true;
    // The check sits in the same step as speak. Outside it, a report that was queued for later
    // would pass as well.
    onMain([&] {
        driver->speak(exact);
        // Told before speak returned.
        EXPECT_EQ(delegate->whats(), (std::vector<std::string>{"finish false"}));
    });
    settle();
    EXPECT_TRUE(output->recorded().empty());

    ReaderSpeechRequest escaping = request("Hello.");
    // This request does not ask for the exact voice, so the unlisted identifier leads to a
    // fallback and the text is still spoken to the end.
    escaping.voiceIdentifier = "../../../../etc/passwd";
    speak(escaping);
    // The count runs over the whole test: the refused request has already given the first finish.
    ASSERT_TRUE(playUntilFinishes(2));
    EXPECT_EQ(delegate->whats(escaping.utteranceID).back(), "finish true");

    ReaderSpeechRequest listed = request("Hello.");
    listed.voiceIdentifier = "gmw/en-GB-x-rp";
    speak(listed);
    ASSERT_TRUE(playUntilFinishes(3));

    const std::lock_guard lock(voicesMutex);
    // Two voices for three requests. The refused one handed over nothing, and the unlisted path
    // shows up as "gmw/en", so its own text never got as far as espeak.
    EXPECT_EQ(voicesHandedToEspeak, (std::vector<std::string>{"gmw/en", "gmw/en-GB-x-rp"}));
}

TEST_F(NativeReaderSpeechDriverTest, RateAndVolumeReachTheAudio) {
    const std::string text = "The quick brown fox jumps over the lazy dog.";
    speak(request(text, 0.5F));
    ASSERT_TRUE(playUntilFinishes(1));
    const std::size_t normal = output->recorded().size();

    speak(request(text, 1.0F));
    ASSERT_TRUE(playUntilFinishes(2));
    // The recording keeps growing from one utterance to the next, so the length of the second is
    // the total less the first.
    const std::size_t fast = output->recorded().size() - normal;
    // Doubling the rate value must bring the audio below 60 percent of its length: 50,000 samples
    // at 0.5 would have to become fewer than 30,000 at 1.0.
    EXPECT_LT(fast, 0.6 * normal);

    ReaderSpeechRequest silent = request(text);
    silent.volume = 0;
    speak(silent);
    ASSERT_TRUE(playUntilFinishes(3));
    const auto& recorded = output->recorded();
    // A silent utterance still has to produce frames. Without this check the test of the samples
    // below would pass on an empty range.
    ASSERT_GT(recorded.size(), normal + fast);
    EXPECT_TRUE(std::all_of(recorded.begin() + static_cast<std::ptrdiff_t>(normal + fast), recorded.end(),
                            [](std::int16_t sample) { return sample == 0; }));
}

TEST_F(NativeReaderSpeechDriverTest, APauseBeforeTheStartHoldsTheFirstFrame) {
    // With no utterance to hold, pause reports false.
    onMain([&] { EXPECT_FALSE(driver->pause()); });
    const ReaderSpeechRequest hello = request("Hello world.");
    // Speaking and pausing share one step on the main executor, so the pause is in place before
    // the test plays any audio.
    onMain([&] {
        driver->speak(hello);
        EXPECT_TRUE(driver->pause());
    });
    play(1s);
    // The start is reported although no frame has played; it tells that the utterance was taken
    // up, not that it can be heard.
    EXPECT_EQ(delegate->whats(), (std::vector<std::string>{"started"}));
    EXPECT_EQ(output->position(), 0U);
    EXPECT_TRUE(driver->isSpeaking());

    onMain([&] { EXPECT_TRUE(driver->resume()); });
    ASSERT_TRUE(playUntilFinishes(1));
    EXPECT_EQ(delegate->whats().back(), "finish true");
    const std::vector<std::string> whats = delegate->whats();
    // A pause made before the start is never told as "paused", unlike one made in the middle of
    // speech.
    EXPECT_EQ(std::count(whats.begin(), whats.end(), "paused"), 0);
}

TEST_F(NativeReaderSpeechDriverTest, APauseMidWordHoldsThePositionUntilResumed) {
    const ReaderSpeechRequest hello = request("Hello world.");
    speak(hello);
    while (delegate->whats().size() < 3 && delegate->finishes() == 0) play(10ms);  // started, the word, a phoneme
    // A little more audio puts the pause after the first marks and away from the moment they were
    // told.
    play(20ms);
    const std::size_t callsAtPause = delegate->calls.size();
    onMain([&] { EXPECT_TRUE(driver->pause()); });
    const std::uint64_t held = output->position();
    play(1s);
    EXPECT_EQ(output->position(), held);
    // One call more than before, the pause itself: a second of playing time brought no further
    // word or phoneme.
    ASSERT_EQ(delegate->calls.size(), callsAtPause + 1);
    EXPECT_EQ(delegate->calls.back().what, "paused");

    onMain([&] { EXPECT_TRUE(driver->resume()); });
    ASSERT_TRUE(playUntilFinishes(1));
    const std::vector<std::string> whats = delegate->whats();
    // The call at index callsAtPause is "paused", so the next one has to be "resumed".
    EXPECT_EQ(whats[callsAtPause + 1], "resumed");
    EXPECT_EQ(whats.back(), "finish true");
    // The pause, the resume and the finish account for three calls, so a larger count proves that
    // at least one mark came after the resume.
    EXPECT_GT(whats.size(), callsAtPause + 3);  // the rest of the words and phonemes came after
}

// The output's refusal comes back as the result of pause, and the utterance carries on to a normal
// finish as if nothing had been asked.
TEST_F(NativeReaderSpeechDriverTest, ARefusedPauseOfASpeakingUtteranceIsFalse) {
    output->refusesSuspend = true;
    speak(request("Hello world."));
    play(100ms);
    onMain([&] { EXPECT_FALSE(driver->pause()); });
    ASSERT_TRUE(playUntilFinishes(1));
    EXPECT_EQ(delegate->whats().back(), "finish true");
}

TEST_F(NativeReaderSpeechDriverTest, StopSilencesTheUtteranceAndANewOneSpeaks) {
    speak(request("This is a longer sentence that is still being spoken when it is stopped."));
    play(300ms);
    // The sentence must still be unfinished here, or stopping it would prove nothing.
    ASSERT_EQ(delegate->finishes(), 0U);
    onMain([&] { driver->stop(); });
    const std::size_t callsAtStop = delegate->calls.size();
    play(2s);
    // Stopped speech goes quiet without a finish of its own, so a caller must not wait for one
    // after stop.
    EXPECT_EQ(delegate->calls.size(), callsAtStop);
    EXPECT_FALSE(driver->isSpeaking());
    EXPECT_EQ(output->position(), 0U);

    const ReaderSpeechRequest again = request("Again.");
    speak(again);
    // The single finish awaited here is that of the new utterance, as the stopped one gave none.
    ASSERT_TRUE(playUntilFinishes(1));
    EXPECT_EQ(delegate->whats(again.utteranceID).front(), "started");
    EXPECT_EQ(delegate->whats(again.utteranceID).back(), "finish true");
}

TEST_F(NativeReaderSpeechDriverTest, UtterancesAreSpokenOneAfterTheOther) {
    const ReaderSpeechRequest first = request("First one.");
    const ReaderSpeechRequest second = request("Second one.");
    speak(first);
    speak(second);
    ASSERT_TRUE(playUntilFinishes(2));
    const auto& calls = delegate->calls;
    const auto firstFinish = std::find_if(calls.begin(), calls.end(), [&](const auto& call) { return call.utteranceID == first.utteranceID && call.what == "finish true"; });
    const auto secondStart = std::find_if(calls.begin(), calls.end(), [&](const auto& call) { return call.utteranceID == second.utteranceID && call.what == "started"; });
    ASSERT_NE(firstFinish, calls.end());
    ASSERT_NE(secondStart, calls.end());
    // Both requests were handed over before any audio played, so the order of the calls shows that
    // the second waited in the driver until the first was done.
    EXPECT_LT(firstFinish - calls.begin(), secondStart - calls.begin());
    EXPECT_EQ(calls.back().utteranceID, second.utteranceID);
    EXPECT_EQ(calls.back().what, "finish true");
}

TEST_F(NativeReaderSpeechDriverTest, AnOutputFailureFinishesTheUtteranceUnsuccessfully) {
    const ReaderSpeechRequest hello = request("Hello world.");
    speak(hello);
    play(100ms);
    output->fail("The sound device went away.");
    settle();
    // Audio that breaks off is told as an unsuccessful finish, which is how the Reader can tell it
    // from a reading that came to its end.
    EXPECT_EQ(delegate->whats(hello.utteranceID).back(), "finish false");
    EXPECT_FALSE(driver->isSpeaking());
    const std::size_t calls = delegate->calls.size();
    play(1s);
    // The failure is told once. Playing on brings neither late marks nor a second finish.
    EXPECT_EQ(delegate->calls.size(), calls);
}

TEST_F(NativeReaderSpeechDriverTest, ListsEspeaksVoices) {
    std::vector<ReaderVoice> voices;
    onMain([&] { voices = driver->voices(); });
    EXPECT_GT(voices.size(), 100U);
    const auto american = std::find_if(voices.begin(), voices.end(), [](const ReaderVoice& voice) { return voice.identifier == "gmw/en-US"; });
    ASSERT_NE(american, voices.end());
    EXPECT_EQ(*american, (ReaderVoice{"gmw/en-US", "English (America)", "en-US", ReaderVoiceQuality::standard}));
    // The voices under mb/ belong to MBROLA, which needs voice data of its own, and are kept out
    // of the list.
    EXPECT_TRUE(std::none_of(voices.begin(), voices.end(), [](const ReaderVoice& voice) { return voice.identifier.starts_with("mb/"); }));
}

// The Reader over the native driver.
class NativeReaderTest : public NativeSpeechTest {
protected:
    // Holds the defaults file. A test can write it before the Reader is made, or open it
    // afterwards to see what was stored.
    TemporaryFolder folder;
    std::unique_ptr<ReaderService> reader;
    std::vector<ReaderSpeechCue> cues;
    ReaderSpeechProgress::Subscription cueSubscription;

    // Needs startSpeech to have run, since it hands over the driver and the synthesizer. Kept out
    // of the constructor so that a test can first store a voice or start espeak without data.
    void makeReader() {
        onMain([&] {
            reader = std::make_unique<ReaderService>(
                executor, ReaderService::Dependencies{driver, std::make_shared<RecordingUserDefaults>(folder / "defaults.json"), "en_US",
                                                      std::make_shared<EspeakVoiceAvailabilityNotifier>(synthesizer)});
            cueSubscription = reader->speechProgress().subscribe([this](const std::optional<ReaderSpeechCue>& cue) {
                if (cue) cues.push_back(*cue);
            });
        });
    }
    // The subscription goes before the Reader it listens to, and both go on the main executor
    // where they were made. The base fixture, with the driver, is still alive at this point.
    ~NativeReaderTest() override {
        onMain([&] {
            cueSubscription.reset();
            reader.reset();
        });
    }

    std::optional<ReaderPlaybackCompletion> playUntilCompletion() {
        // Gives up after 3000 steps of 10 ms, which is 30 seconds of audio. The completion is
        // looked at before playing, so a reading that has already failed returns without any
        // audio.
        for (int i = 0; i < 3000; ++i) {
            std::optional<ReaderPlaybackCompletion> completion;
            onMain([&] { completion = reader->lastPlaybackCompletion(); });
            if (completion) return completion;
            play(10ms);
        }
        return std::nullopt;
    }
};

TEST_F(NativeReaderTest, ReadsAloudAndRecommendsTheAmericanEnglishVoiceForAmericanEnglish) {
    startSpeech();
    makeReader();
    onMain([&] {
        ASSERT_TRUE(reader->voiceCatalog().recommendedVoice.has_value());
        EXPECT_EQ(reader->voiceCatalog().recommendedVoice->identifier, "gmw/en-US");
        EXPECT_EQ(reader->voiceCatalog().recommendedVoice->name, "English (America)");
        // The first start stores its choice.
        EXPECT_EQ(reader->selectedVoiceIdentifier(), "gmw/en-US");
        // The file is opened anew, so this shows that the choice was written to disk and is not
        // just held by the Reader.
        EXPECT_EQ(RecordingUserDefaults(folder / "defaults.json").text(ReaderService::voiceIdentifierKey), "gmw/en-US");
        reader->start("S", "Hello world.", false);
    });
    const auto completion = playUntilCompletion();
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->outcome, ReaderPlaybackOutcome::finished);
    ASSERT_FALSE(cues.empty());
    EXPECT_TRUE(std::any_of(cues.begin(), cues.end(), [](const ReaderSpeechCue& cue) { return cue.kind == ReaderSpeechCue::Kind::word("Hello"); }));
}

// The expected voices come from espeak's real list, so a change in its names or order shows up
// here.
TEST_F(NativeReaderSpeechDriverTest, TheRecommendedVoiceOfTheRealListFollowsTheLocalesRegion) {
    std::vector<ReaderVoice> voices;
    onMain([&] { voices = driver->voices(); });
    const ReaderVoiceCatalog german = ReaderVoiceCatalog::make(voices, "de_DE");
    // The hyphen matters: a bare "de" prefix would also match longer language codes that merely
    // begin with those letters.
    const auto firstGerman = std::find_if(german.voices.begin(), german.voices.end(),
                                          [](const ReaderVoice& voice) { return voice.language == "de" || voice.language.starts_with("de-"); });
    // The table below reads the identifier through this iterator, so the test has to end here if
    // there is no German voice.
    ASSERT_NE(firstGerman, german.voices.end());
    struct Row {
        const char* locale;
        std::string identifier;
    };
    // en_IN: no voice names India, so the first English voice of the catalogue.
    for (const Row& row : {Row{"en_US", "gmw/en-US"}, Row{"en_US_POSIX", "gmw/en-US"}, Row{"en_GB", "gmw/en"}, Row{"en_IN", "gmw/en-029"},
                           Row{"de_DE", firstGerman->identifier}}) {
        SCOPED_TRACE(row.locale);
        const ReaderVoiceCatalog catalog = ReaderVoiceCatalog::make(voices, row.locale);
        ASSERT_TRUE(catalog.recommendedVoice);
        EXPECT_EQ(catalog.recommendedVoice->identifier, row.identifier);
    }
    const ReaderVoiceCatalog british = ReaderVoiceCatalog::make(voices, "en_GB");
    // The plain "gmw/en" is the British voice: its language tag is en-GB, which is why the en_GB
    // row expects it.
    EXPECT_EQ(*british.recommendedVoice, (ReaderVoice{"gmw/en", "English (Great Britain)", "en-GB", ReaderVoiceQuality::standard}));
}

TEST_F(NativeReaderTest, AStoredVoiceIsKeptAtTheNextStart) {
    startSpeech();
    // Written before the Reader is made, and different from the "gmw/en-US" it would recommend for
    // this locale, so a stored choice that was overwritten would be noticed.
    RecordingUserDefaults(folder / "defaults.json").setText(ReaderService::voiceIdentifierKey, "gmw/en-029");
    makeReader();
    onMain([&] {
        EXPECT_EQ(reader->selectedVoiceIdentifier(), "gmw/en-029");
        ASSERT_TRUE(reader->effectiveVoice());
        EXPECT_EQ(reader->effectiveVoice()->identifier, "gmw/en-029");
    });
}

TEST_F(NativeReaderTest, AnOutputFailureEndsTheReadingAsFailedAfterACancelledCue) {
    startSpeech();
    makeReader();
    onMain([&] { reader->start("S", "Hello world, this reading will not end well.", false); });
    // The reading has to be under way when the output fails, so that an utterance is there to be
    // cancelled.
    play(200ms);
    output->fail("The sound device went away.");
    const auto completion = playUntilCompletion();
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->outcome, ReaderPlaybackOutcome::failed);
    ASSERT_FALSE(cues.empty());
    EXPECT_EQ(cues.back().kind, ReaderSpeechCue::Kind::cancelled());
}

TEST_F(NativeReaderTest, WithoutVoiceDataNothingIsSpoken) {
    // espeak reads its data from this folder when it exists (a missing one falls back to the
    // system's data); each test runs in its own process.
    TemporaryFolder empty;
    // The variable has to be set before speech starts, which is why this fixture does not start it
    // by itself. The last argument replaces any value already in the environment.
    ASSERT_EQ(setenv("ESPEAK_DATA_PATH", empty.path().c_str(), 1), 0);
    startSpeech();
    unsetenv("ESPEAK_DATA_PATH");
    makeReader();
    onMain([&] {
        EXPECT_TRUE(reader->voices().empty());
        EXPECT_EQ(reader->voiceStatus(), "No installed speech voice is available.");
        reader->start("S", "Hello world.", false);
    });
    const auto completion = playUntilCompletion();
    ASSERT_TRUE(completion.has_value());
    // With no voice the reading ends as failed instead of waiting for audio that will never come.
    EXPECT_EQ(completion->outcome, ReaderPlaybackOutcome::failed);
    EXPECT_TRUE(output->recorded().empty());
}

}  // namespace
