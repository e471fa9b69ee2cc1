/*
 * Reads short texts aloud through the Reader and judges each reading by the completion it leaves:
 * finished, finished after a pause for more text, or failed without a sound server. Work posted to
 * the Qt executor moves only while the test thread pumps events, which both waiting loops do. Each
 * test calls makeReader itself, so that PULSE_SERVER can be changed before the reader exists.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Audio/SpeakingReader.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/RecordingUserDefaults.h"
#include "Views/Shell/QtMainExecutor.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The application's Reader on the Qt main executor, its sound going to the sound server that
// PULSE_SERVER names: the private one the test fixture started, with a null sink.
class SpeakingReaderTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::unique_ptr<QtMainExecutor> executor = std::make_unique<QtMainExecutor>();
    std::shared_ptr<ReaderService> reader;

    // The reader goes first, then one round of events lets work still posted run while the
    // executor exists. The executor goes last because the reader was built on a reference to it.
    // Plain member destruction would keep that order but leave out the events in between.
    ~SpeakingReaderTest() override {
        reader.reset();
        QCoreApplication::processEvents();
        executor.reset();
    }

    void makeReader() { reader = makeSpeakingReader(*executor, std::make_shared<RecordingUserDefaults>(folder / "defaults.json")); }

    // Runs the event loop until the reading ended; a generous bound keeps a broken output from
    // hanging the test, and says nothing about speed.
    std::optional<ReaderPlaybackCompletion> runUntilCompletion() {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reader->lastPlaybackCompletion() && std::chrono::steady_clock::now() < giveUp) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Empty when the limit ran out, which callers tell apart from a failed reading by
        // has_value.
        return reader->lastPlaybackCompletion();
    }
};

TEST_F(SpeakingReaderTest, ReadsThroughThePrivateSoundServerToTheEnd) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr);
    makeReader();
    // Declared before the subscription whose handler refers to it, so the subscription is
    // destroyed first.
    std::vector<ReaderSpeechCue> cues;
    ReaderSpeechProgress::Subscription subscription = reader->speechProgress().subscribe([&](const std::optional<ReaderSpeechCue>& cue) {
        if (cue) cues.push_back(*cue);
    });
    reader->start("S", "Hello world.", false);
    const auto completion = runUntilCompletion();
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->outcome, ReaderPlaybackOutcome::finished);
    // A cue for the last word shows that progress was reported up to the end of the text.
    EXPECT_TRUE(std::any_of(cues.begin(), cues.end(), [](const ReaderSpeechCue& cue) { return cue.kind == ReaderSpeechCue::Kind::word("world"); }));
}

TEST_F(SpeakingReaderTest, PlaysOnAfterTheOutputRanDryWhileWaitingForText) {
    makeReader();
    // With true the message counts as still growing, so the reader waits after the first sentence
    // instead of completing; the update below passes false, and the reading can then finish.
    reader->toggleMessage("S", "The first sentence arrives. ", true);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A completion also ends the loop, so a reading that ended too early reaches the assertion at
    // once and not after 60 seconds.
    while (reader->activity() != ReaderActivity::waitingForMoreText("S") && !reader->lastPlaybackCompletion() &&
           std::chrono::steady_clock::now() < giveUp) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(reader->activity(), ReaderActivity::waitingForMoreText("S"));
    reader->observeMessageUpdate("S", "The first sentence arrives. The second one follows.", false);
    const auto completion = runUntilCompletion();
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->outcome, ReaderPlaybackOutcome::finished);
}

TEST_F(SpeakingReaderTest, WithoutASoundServerTheReadingFails) {
    const std::string missing = "unix:" + (folder / "no-server").string();
    ASSERT_EQ(setenv("PULSE_SERVER", missing.c_str(), 1), 0);
    makeReader();
    reader->start("S", "Hello world.", false);
    const auto completion = runUntilCompletion();
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->outcome, ReaderPlaybackOutcome::failed);
}

}  // namespace
