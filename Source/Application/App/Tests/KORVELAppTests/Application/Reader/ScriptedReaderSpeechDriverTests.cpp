#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/ScriptedReaderSpeechDriver.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Sets just the identifier and the text; the other fields keep their defaults.
ReaderSpeechRequest request(std::string text) {
    ReaderSpeechRequest r;
    r.utteranceID = UUID::random();
    r.text = std::move(text);
    return r;
}

struct ScriptedReaderSpeechDriverTest : ::testing::Test {
    ScriptedReaderSpeechDriver driver;
    // The fixture owns the delegate, because the driver does not keep it alive.
    std::shared_ptr<RecordingReaderSpeechDriverDelegate> delegate = std::make_shared<RecordingReaderSpeechDriverDelegate>();

    void SetUp() override { driver.setDelegate(delegate); }
};

}  // namespace

TEST_F(ScriptedReaderSpeechDriverTest, ReportsUtterancesInOrderAndRecordsEveryCall) {
    const auto first = request("One.");
    const auto second = request("Two.");
    driver.speak(first);
    driver.speak(second);
    EXPECT_TRUE(driver.isSpeaking());
    driver.start();
    driver.emit(ReaderSpeechDriverEvent::word("One"));
    driver.emit(ReaderSpeechDriverEvent::phoneme("w"));
    driver.finish();
    driver.start();
    // The argument marks the utterance as not completed and appears as "false" in the log.
    driver.finish(false);
    EXPECT_FALSE(driver.isSpeaking());
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"started 1", "word 1 One", "phoneme 1 w", "finished 1 true",
                                                       "started 2", "finished 2 false"}));
    // Lists an utterance once, however many reports it had: six reports here, two entries.
    EXPECT_EQ(delegate->utterances, (std::vector<UUID>{first.utteranceID, second.utteranceID}));
    for (const auto* from : delegate->drivers) EXPECT_EQ(from, &driver);
    EXPECT_EQ(driver.requests, (std::vector<ReaderSpeechRequest>{first, second}));
    // Calls made through the driver interface are recorded, the scripting steps start, emit and
    // finish are not. The two isSpeaking entries come from the expectations above, so another such
    // check in this test would change the list.
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"speak", "speak", "isSpeaking", "isSpeaking"}));
}

TEST_F(ScriptedReaderSpeechDriverTest, RefusesScriptsThatBreakTheDriversPromises) {
    EXPECT_THROW(driver.start(), std::logic_error);                                   // nothing given
    driver.speak(request("One."));
    EXPECT_THROW(driver.emit(ReaderSpeechDriverEvent::word("One")), std::logic_error); // before started
    driver.start();
    EXPECT_THROW(driver.start(), std::logic_error);                                   // started twice
    driver.finish();
    EXPECT_THROW(driver.finish(), std::logic_error);                                  // finished twice
    driver.speak(request("Two."));
    driver.start();
    // Stopping ends the utterance without a report, which is why the final log has no "finished
    // 2". The refused steps leave no entry either.
    driver.stop();
    EXPECT_FALSE(driver.isSpeaking());
    EXPECT_THROW(driver.emit(ReaderSpeechDriverEvent::word("Two")), std::logic_error); // after stop
    EXPECT_THROW(driver.finish(), std::logic_error);
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"started 1", "finished 1 true", "started 2"}));
}

TEST_F(ScriptedReaderSpeechDriverTest, CanFailAnUtteranceInsideSpeak) {
    driver.failsInsideSpeak = true;
    bool insideSpeak = false;
    // Runs during the delegate's report. It finds "speak" as the last call only if speak records
    // itself before it reports the failure.
    delegate->onCall = [&] { insideSpeak = !driver.calls.empty() && driver.calls.back() == "speak"; };
    const auto failing = request("Never.");
    driver.speak(failing);
    EXPECT_TRUE(insideSpeak);
    // The utterance fails without ever having started, so a delegate must accept a finish with no
    // start before it.
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"finished 1 false"}));
    EXPECT_EQ(delegate->utterances, (std::vector<UUID>{failing.utteranceID}));
    EXPECT_FALSE(driver.isSpeaking());
    EXPECT_EQ(driver.requests.size(), 1u);
}

TEST_F(ScriptedReaderSpeechDriverTest, AcceptsSpeakFromInsideAReport) {
    delegate->onCall = [&] {
        // Reads the newest log entry, so the delegate has to log a report before it runs onCall.
        // The condition matches the first utterance alone; otherwise each finish would queue
        // another request.
        if (delegate->log.back() == "finished 1 true") driver.speak(request("Next."));
    };
    driver.speak(request("First."));
    // Also has to play the request queued while the first one was finishing, hence the entries for
    // utterance 2.
    driver.speakAll();
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"started 1", "finished 1 true", "started 2", "finished 2 true"}));
}

TEST_F(ScriptedReaderSpeechDriverTest, PausesAndResumesAsTheSynthesiserAllows) {
    EXPECT_FALSE(driver.pause());  // no utterance at all
    EXPECT_FALSE(driver.hasPendingPause());

    driver.speak(request("One."));
    EXPECT_TRUE(driver.pause());  // not started: held until it starts
    EXPECT_TRUE(driver.hasPendingPause());
    EXPECT_TRUE(driver.resume());  // drops the pending pause
    EXPECT_FALSE(driver.hasPendingPause());
    EXPECT_TRUE(driver.pause());
    // Starting applies the pause that was held, so the utterance is paused from the outset.
    driver.start();
    EXPECT_TRUE(driver.isPaused());
    EXPECT_TRUE(driver.isSpeaking());  // a paused utterance is still speech in progress

    driver.refusesResume = true;
    // A refused resume leaves the utterance paused, and it can be tried again.
    EXPECT_FALSE(driver.resume());
    EXPECT_TRUE(driver.isPaused());
    driver.refusesResume = false;
    EXPECT_TRUE(driver.resume());
    EXPECT_FALSE(driver.isPaused());
    EXPECT_TRUE(driver.resume());  // nothing paused

    driver.refusesPause = true;
    EXPECT_FALSE(driver.pause());
    EXPECT_FALSE(driver.isPaused());
    // A refused pause is dropped, not held for later, unlike a pause requested before the start.
    EXPECT_FALSE(driver.hasPendingPause());
    EXPECT_EQ(delegate->log, (std::vector<std::string>{"started 1"}));  // the synthesiser reports pauses itself
}

TEST_F(ScriptedReaderSpeechDriverTest, HoldsItsDelegateWeakly) {
    driver.speak(request("One."));
    std::weak_ptr<RecordingReaderSpeechDriverDelegate> watch = delegate;
    // Releases the only owning pointer. Had the driver kept one of its own, watch would not
    // expire.
    delegate.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(driver.delegate());
    // The script still runs to its end with nobody to report to.
    driver.start();
    driver.finish();
    EXPECT_FALSE(driver.isSpeaking());
}
