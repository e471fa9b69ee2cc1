/*
 * Drives the Reader with a scripted speech driver, so that each start, word, failure and finish
 * happens exactly when a test says so. A test asks for a reading, lets the driver play its part,
 * and then compares four things: the requests the driver got, the cues published, the activity,
 * and the record of the last reading that ended. The fixture collects cues and activities from
 * before the first reading on. All calls go through the main executor, and values are brought back
 * from there before they are compared. The order of the steps is the point of most tests, since
 * the same driver report means something else while paused, waiting or stopped.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Reader/ReaderVoiceProfilePreviewError.h"
#include "Support/ReaderServiceFixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Activity = ReaderActivity;
using Outcome = ReaderPlaybackOutcome;
using Event = ReaderSpeechDriverEvent;

// A Reader with its cues and activities written down as they are published.
class ReaderPlayback : public ReaderServiceTest {
protected:
    std::vector<ReaderSpeechCue> cues;
    // Holds the activity after each change. A test that cares about one stretch clears it first.
    std::vector<Activity> activities;
    ReaderSpeechProgress::Subscription cueSubscription;
    ObservationRegistrar::Subscription activitySubscription;

    // The subscriptions are made right after the Reader, before any test step, so the first cue of
    // the first reading is caught and the revisions can be checked from 1.
    ReaderPlayback() {
        make();
        onMain([&] {
            cueSubscription = reader->speechProgress().subscribe([this](const std::optional<ReaderSpeechCue>& cue) {
                if (cue) cues.push_back(*cue);
            });
            activitySubscription = reader->registrar().observe("activity", [this](std::string_view, ObservationPhase phase) {
                // The observer is given a phase but no value, so the activity is read back from
                // the Reader, and just in the phase where the new one is in place.
                if (phase == ObservationPhase::didChange) activities.push_back(reader->activity());
            });
        });
    }
    // Both callbacks write into members of this fixture, so they are let go before those members
    // are destroyed.
    ~ReaderPlayback() override {
        onMain([&] {
            cueSubscription.reset();
            activitySubscription.reset();
        });
    }

    // Runs one step on the main executor and gives what it returns.
    template <class F>
    auto main(F step) {
        using R = decltype(step());
        // An optional cannot hold void, so steps without a result are run directly.
        if constexpr (std::is_void_v<R>) {
            onMain(step);
        } else {
            // The optional lets a step return a type that has no default constructor. It is filled
            // by the time onMain returns, which the dereference below depends on.
            std::optional<R> result;
            onMain([&] { result.emplace(step()); });
            return *result;
        }
    }

    Activity activity() { return main([&] { return reader->activity(); }); }
    std::optional<ReaderPlaybackCompletion> completion() { return main([&] { return reader->lastPlaybackCompletion(); }); }
    std::optional<std::string> label(const std::string& source) { return main([&] { return reader->progressLabel(source); }); }

    // The driver's script, each step run on the main executor.
    void driverStarts() { onMain([&] { driver->start(); }); }
    void driverSays(const Event& event) { onMain([&] { driver->emit(event); }); }
    void driverFinishes(bool successfully = true) { onMain([&] { driver->finish(successfully); }); }

    // The kinds of the cues since `from`, as "queued", "word Hello", …
    std::vector<std::string> cueKinds(std::size_t from = 0) const {
        // Indexed by the numeric value of the cue's kind, so the names must stay in the order in
        // which the kinds are declared. A kind added in the middle would shift the names after it.
        static constexpr const char* names[] = {"word", "phoneme", "queued", "started", "paused", "resumed", "finished", "cancelled"};
        std::vector<std::string> kinds;
        for (std::size_t i = from; i < cues.size(); ++i) {
            std::string kind = names[static_cast<int>(cues[i].kind.value)];
            // Kinds without text stay a bare name, such as "queued"; a word becomes "word Hello".
            if (!cues[i].kind.text.empty()) kind += " " + cues[i].kind.text;
            kinds.push_back(std::move(kind));
        }
        return kinds;
    }
};

// Far below 800 characters, so it is a reading of a single chunk and shows as 1 of 1.
const std::string sentence = "A short reading.";

}  // namespace

TEST_F(ReaderPlayback, ALongTextIsReadChunkByChunkWithItsCues) {
    std::vector<std::string> announced;
    onMain([&] {
        reader->willStartPlayback = [&](const std::string& source) { announced.push_back(source); };
        // A thousand letters without a separator are cut at the maximum, into 800 and 200.
        reader->start("A", std::string(1000, 'a'), false);
    });
    EXPECT_EQ(announced, (std::vector<std::string>{"A"}));
    EXPECT_EQ(activity(), Activity::speaking("A", 1, 2, false));
    EXPECT_EQ(label("A"), "Speaking 1 of 2");
    // The driver holds one chunk at a time. The second request comes once the first has finished,
    // which is also when the activity moves on to 2 of 2.
    ASSERT_EQ(driver->requests.size(), 1U);
    EXPECT_EQ(driver->requests[0].text, std::string(800, 'a'));
    EXPECT_EQ(driver->requests[0].voiceIdentifier, "voice.karen");
    EXPECT_EQ(driver->requests[0].rate, 0.5F);
    EXPECT_FALSE(driver->requests[0].requiresExactVoice);
    driverStarts();
    driverSays(Event::word("Hello"));
    driverSays(Event::phoneme("h"));
    driverFinishes();
    EXPECT_EQ(activity(), Activity::speaking("A", 2, 2, false));
    ASSERT_EQ(driver->requests.size(), 2U);
    EXPECT_EQ(driver->requests[1].text, std::string(200, 'a'));
    driverStarts();
    driverSays(Event::word("world"));
    driverFinishes();
    EXPECT_EQ(activity(), Activity::idle());
    // The number counts readings that have ended, not chunks: two utterances, one completion.
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{1, "A", Outcome::finished}));
    EXPECT_EQ(cueKinds(), (std::vector<std::string>{"queued", "started", "word Hello", "phoneme h", "finished", "queued", "started",
                                                     "word world", "finished"}));
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // Revisions run on without a gap or a restart when the next chunk begins.
        EXPECT_EQ(cues[i].revision, i + 1);
        EXPECT_EQ(cues[i].sourceID, "A");
        // The first five cues, from "queued" to "finished", belong to the first utterance and the
        // other four to the second.
        EXPECT_EQ(cues[i].utteranceID, driver->requests[i < 5 ? 0 : 1].utteranceID);
    }
    EXPECT_EQ(label("A"), std::nullopt);
}

TEST_F(ReaderPlayback, BlankTextChangesNothingAndANewReadingIsAnnouncedBeforeTheOldEnds) {
    std::vector<std::optional<ReaderPlaybackCompletion>> seen;
    onMain([&] {
        reader->start("A", sentence, false);
        // Set after the first start, so it records announcements of later readings. What it notes
        // is the last completion as it stood at that moment.
        reader->willStartPlayback = [&](const std::string&) { seen.push_back(reader->lastPlaybackCompletion()); };
        reader->start("B", "  \n\t \n", false);
    });
    // Text of nothing but whitespace is dropped before the announcement, so it does not interrupt
    // the reading in progress either.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(activity(), Activity::speaking("A", 1, 1, false));
    EXPECT_EQ(driver->requests.size(), 1U);

    onMain([&] { reader->start("B", sentence, false); });
    // No completion existed yet when B was announced, although A is recorded as interrupted right
    // after. So a listener is told of the new reading while the old one is still running.
    EXPECT_EQ(seen, (std::vector<std::optional<ReaderPlaybackCompletion>>{std::nullopt}));
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{1, "A", Outcome::interrupted}));
    EXPECT_EQ(activity(), Activity::speaking("B", 1, 1, false));
    // The old utterance was forgotten by the driver; only the new one is queued.
    EXPECT_EQ(driver->queuedUtterances(), (std::vector<UUID>{driver->requests.back().utteranceID}));

    // Stopping an idle Reader records and publishes nothing.
    onMain([&] { reader->stop(Outcome::interrupted); });
    const std::size_t cueCount = cues.size();
    // The first stop ended B; this one finds nothing to end. The completion checked below must
    // still carry number 2.
    onMain([&] { reader->stop(Outcome::interrupted); });
    EXPECT_EQ(cues.size(), cueCount);
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{2, "B", Outcome::interrupted}));
}

TEST_F(ReaderPlayback, TogglingStopsTheSourceAndStartsItAgainFromTheFirstChunk) {
    const std::string text(1000, 'b');
    onMain([&] { reader->toggleMessage("A", text, false); });
    driverStarts();
    driverFinishes();
    EXPECT_EQ(activity(), Activity::speaking("A", 2, 2, false));
    onMain([&] { reader->toggleMessage("A", text, false); });
    EXPECT_EQ(activity(), Activity::idle());
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{1, "A", Outcome::interrupted}));
    onMain([&] { reader->toggleMessage("A", text, false); });
    EXPECT_EQ(activity(), Activity::speaking("A", 1, 2, false));
    // The stopped reading had reached its second chunk. Its place is not remembered, so the 800
    // letters come again.
    EXPECT_EQ(driver->requests.back().text, std::string(800, 'b'));

    // A source waiting for more text stops too.
    onMain([&] { reader->toggleMessage("S", "Pay 3.", true); });
    EXPECT_EQ(activity(), Activity::waitingForMoreText("S"));
    onMain([&] { reader->toggleMessage("S", "Pay 3.", true); });
    EXPECT_EQ(activity(), Activity::idle());
    // Number 3, because starting S also interrupted the second reading of A, which took number 2.
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{3, "S", Outcome::interrupted}));

    // A preview publishes no cue at all.
    const std::size_t cueCount = cues.size();
    onMain([&] { reader->start("P", text, true); });
    EXPECT_EQ(activity(), Activity::speaking("P", 1, 2, true));
    // Runs both chunks to their end in one step. The preview is counted as a completion like any
    // other reading, even though it is silent in the cues.
    onMain([&] { driver->speakAll(); });
    EXPECT_EQ(cues.size(), cueCount);
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{4, "P", Outcome::finished}));
}

TEST_F(ReaderPlayback, ADriverThatFailsInsideSpeakEndsTheReadingAsFailed) {
    // The failure arrives while the Reader is still inside its own call to speak, so its state has
    // to be complete before that call. The utterance was queued but never started, hence a
    // cancelled cue without a started one.
    driver->failsInsideSpeak = true;
    onMain([&] { reader->start("A", sentence, false); });
    EXPECT_EQ(activity(), Activity::idle());
    EXPECT_EQ(cueKinds(), (std::vector<std::string>{"queued", "cancelled"}));
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{1, "A", Outcome::failed}));

    // A failure reported later ends the reading the same way.
    driver->failsInsideSpeak = false;
    onMain([&] { reader->start("B", sentence, false); });
    driverStarts();
    driverFinishes(false);
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{2, "B", Outcome::failed}));
    // Skips the two cues of the first reading. This time the utterance had started, so that cue
    // stands before the cancelled one.
    EXPECT_EQ(cueKinds(2), (std::vector<std::string>{"queued", "started", "cancelled"}));
}

TEST_F(ReaderPlayback, ReportsOfAnotherDriverOrUtteranceAreIgnored) {
    ScriptedReaderSpeechDriver other;
    onMain([&] { reader->start("A", sentence, false); });
    const UUID current = driver->requests[0].utteranceID;
    onMain([&] {
        ReaderSpeechDriverDelegate& delegate = *driver->delegate();
        // The right utterance reported by the wrong driver, then unknown utterances reported by
        // the right driver. Had either finish been accepted, the reading would have ended as
        // failed.
        delegate.readerSpeechDriverDidFinish(other, current, false);
        delegate.readerSpeechDriverDidFinish(*driver, UUID::random(), false);
        delegate.readerSpeechDriver(*driver, UUID::random(), Event::started());
    });
    EXPECT_EQ(activity(), Activity::speaking("A", 1, 1, false));
    EXPECT_EQ(cueKinds(), (std::vector<std::string>{"queued"}));
}

TEST_F(ReaderPlayback, PausingAndResumingFollowWhatTheDriverAllows) {
    onMain([&] { reader->start("A", std::string(1000, 'c'), false); });
    // Before the start: a paused cue at once, and another in place of `started`.
    EXPECT_TRUE(main([&] { return reader->pause("A"); }));
    // Pausing again succeeds but adds no cue; the second "paused" in the list below comes from the
    // driver's start.
    EXPECT_TRUE(main([&] { return reader->pause("A"); }));
    EXPECT_FALSE(main([&] { return reader->pause("B"); }));
    EXPECT_EQ(main([&] { return reader->pausedSourceID(); }), "A");
    EXPECT_EQ(label("A"), "Paused");
    driverStarts();
    EXPECT_TRUE(driver->isPaused());
    // A word told during a pause is dropped, not kept for later: after the resume the cues go on
    // with "resumed" alone.
    driverSays(Event::word("ignored"));
    EXPECT_EQ(cueKinds(), (std::vector<std::string>{"queued", "paused", "paused"}));
    EXPECT_FALSE(main([&] { return reader->resume("B"); }));

    // A refusal by the driver leaves the Reader paused, so the same call can succeed later.
    driver->refusesResume = true;
    EXPECT_FALSE(main([&] { return reader->resume("A"); }));
    EXPECT_EQ(main([&] { return reader->pausedSourceID(); }), "A");
    driver->refusesResume = false;
    EXPECT_TRUE(main([&] { return reader->resume("A"); }));
    EXPECT_EQ(cueKinds(3), (std::vector<std::string>{"resumed"}));
    // Nothing is paused any more, so resuming again has no effect and says so.
    EXPECT_FALSE(main([&] { return reader->resume("A"); }));

    // A driver that refuses to pause a started utterance: false, nothing kept.
    driver->refusesPause = true;
    EXPECT_FALSE(main([&] { return reader->pause("A"); }));
    EXPECT_EQ(main([&] { return reader->pausedSourceID(); }), std::nullopt);
    driver->refusesPause = false;

    // The utterance ends while paused: resume speaks the next chunk.
    EXPECT_TRUE(main([&] { return reader->pause("A"); }));
    // The chunk counter moves on to 2 at once, but the request waits, because speaking now would
    // break the pause.
    driverFinishes();
    EXPECT_EQ(activity(), Activity::speaking("A", 2, 2, false));
    EXPECT_EQ(driver->requests.size(), 1U);
    EXPECT_EQ(label("A"), "Paused");
    EXPECT_TRUE(main([&] { return reader->resume("A"); }));
    ASSERT_EQ(driver->requests.size(), 2U);
    EXPECT_EQ(driver->requests[1].text, std::string(200, 'c'));

    // The last chunk ends while paused: the reading finishes and the driver lets go.
    EXPECT_TRUE(main([&] { return reader->pause("A"); }));
    // This chunk both starts and ends during the pause. With no chunk left to hold back, the
    // reading is over and the pause goes with it, with no resume needed.
    driverStarts();
    driverFinishes();
    EXPECT_EQ(activity(), Activity::idle());
    EXPECT_EQ(main([&] { return reader->pausedSourceID(); }), std::nullopt);
    EXPECT_EQ(driver->calls.back(), "stop");
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{1, "A", Outcome::finished}));
}

TEST_F(ReaderPlayback, AStreamingReplyIsSpokenPieceByPieceAsItArrives) {
    // The full stop after the digit may yet turn out to be a decimal point, as it does here with
    // 3.50, so the piece is held back while more text can come.
    onMain([&] { reader->toggleMessage("R", "Pay 3.", true); });
    EXPECT_EQ(activity(), Activity::waitingForMoreText("R"));
    EXPECT_EQ(label("R"), "Waiting for more text");
    EXPECT_TRUE(driver->requests.empty());
    // An update for a source that is not being read is ignored, even though its text would be
    // ready to speak.
    onMain([&] { reader->observeMessageUpdate("other", "Pay 3.50 now.", false); });
    EXPECT_TRUE(driver->requests.empty());
    // The last argument says whether more text is to come. With false nothing needs to be held
    // back and the rest is handed over.
    onMain([&] { reader->observeMessageUpdate("R", "Pay 3.50 now.", false); });
    ASSERT_EQ(driver->requests.size(), 1U);
    EXPECT_EQ(driver->requests[0].text, "Pay 3.50 now.");
    EXPECT_EQ(label("R"), "Reading as response arrives");
    // The same text again adds nothing new, so it must not be spoken twice.
    onMain([&] { reader->observeMessageUpdate("R", "Pay 3.50 now.", false); });
    EXPECT_EQ(driver->requests.size(), 1U);
    driverStarts();
    driverFinishes();
    EXPECT_EQ(activity(), Activity::idle());
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{1, "R", Outcome::finished}));

    // Completed while its last piece is spoken: finished after it, with no wait between.
    activities.clear();
    // Here the full stop is followed by a space, which settles the end of the sentence, so it is
    // spoken at once. The space itself is not part of the request.
    onMain([&] { reader->toggleMessage("R", "Hello there. ", true); });
    ASSERT_EQ(driver->requests.size(), 2U);
    EXPECT_EQ(driver->requests[1].text, "Hello there.");
    onMain([&] { reader->observeMessageUpdate("R", "Hello there. Bye.", false); });
    // The new piece is known but waits for the current utterance to finish, so the driver still
    // has one at a time.
    EXPECT_EQ(driver->requests.size(), 2U);
    driverStarts();
    driverFinishes();
    ASSERT_EQ(driver->requests.size(), 3U);
    EXPECT_EQ(driver->requests[2].text, "Bye.");
    driverStarts();
    driverFinishes();
    // Two changes in all: going from one piece to the next publishes neither a wait nor a second
    // speaking activity.
    EXPECT_EQ(activities, (std::vector<Activity>{Activity::speaking("R", 1, 1, false), Activity::idle()}));
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{2, "R", Outcome::finished}));

    // A reply flushed in the middle of a character only grew when the rest arrives.
    onMain([&] { reader->toggleMessage("F", "\U0001F468\u200D\U0001F469", true); });
    EXPECT_EQ(activity(), Activity::waitingForMoreText("F"));
    onMain([&] { reader->observeMessageUpdate("F", "\U0001F468\u200D\U0001F469\u200D\U0001F467 ok.", false); });
    ASSERT_EQ(driver->requests.size(), 4U);
    EXPECT_EQ(driver->requests[3].text, "\U0001F468\u200D\U0001F469\u200D\U0001F467 ok.");
    driverStarts();
    driverFinishes();
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{3, "F", Outcome::finished}));
}

TEST_F(ReaderPlayback, ARewrittenReplyStopsTheReading) {
    // An update must extend the text that came before. The first of these is shorter than what was
    // already taken, the second differs in its second letter.
    for (const std::string rewritten : {"Hello", "Hullo there. More"}) {
        onMain([&] { reader->toggleMessage("R", "Hello there. ", true); });
        onMain([&] { reader->observeMessageUpdate("R", rewritten, true); });
        EXPECT_EQ(activity(), Activity::idle()) << rewritten;
        EXPECT_EQ(completion()->outcome, Outcome::interrupted) << rewritten;
        EXPECT_EQ(driver->calls.back(), "stop");
    }
}

TEST_F(ReaderPlayback, ResumingAfterAPauseWhileWaitingTakesTheNextPiece) {
    onMain([&] { reader->toggleMessage("R", "Pay 3.", true); });
    EXPECT_TRUE(main([&] { return reader->pause("R"); }));
    EXPECT_EQ(label("R"), "Paused");
    // The update is taken in while paused but not spoken. On resuming, the finished sentence goes
    // out and "Then" stays behind, since more of it may follow.
    onMain([&] { reader->observeMessageUpdate("R", "Pay 3.50 now. Then", true); });
    EXPECT_TRUE(driver->requests.empty());
    EXPECT_TRUE(main([&] { return reader->resume("R"); }));
    ASSERT_EQ(driver->requests.size(), 1U);
    EXPECT_EQ(driver->requests[0].text, "Pay 3.50 now.");
}

TEST_F(ReaderPlayback, ActivationStopsOnlySpeechTheDriverLost) {
    onMain([&] { reader->start("A", sentence, false); });
    EXPECT_TRUE(main([&] { return reader->pause("A"); }));
    // Called on the driver and not on the Reader, so the Reader still believes in an utterance
    // that the driver has lost.
    onMain([&] { driver->stop(); });
    // While paused, a silent driver is no sign of loss, so the reading is kept. After the resume
    // below the same call finds speech that should be running and is not, and ends it as
    // interrupted.
    onMain([&] { reader->recoverAfterApplicationActivation(); });
    EXPECT_EQ(activity(), Activity::speaking("A", 1, 1, false));
    EXPECT_TRUE(main([&] { return reader->resume("A"); }));
    onMain([&] { reader->recoverAfterApplicationActivation(); });
    EXPECT_EQ(activity(), Activity::idle());
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{1, "A", Outcome::interrupted}));

    // Speech the driver still holds goes on.
    onMain([&] { reader->start("B", sentence, false); });
    onMain([&] { reader->recoverAfterApplicationActivation(); });
    EXPECT_EQ(activity(), Activity::speaking("B", 1, 1, false));
}

TEST_F(ReaderPlayback, LabelsNameTheChunkOfTheSourceBeingRead) {
    onMain([&] { reader->start("A", std::string(4000, 'd'), false); });
    driverStarts();
    driverFinishes();
    // Cut at 800 letters, 4000 make five chunks, and one has been finished.
    EXPECT_EQ(label("A"), "Speaking 2 of 5");
    EXPECT_EQ(label("B"), std::nullopt);
    EXPECT_TRUE(main([&] { return reader->pause("A"); }));
    EXPECT_EQ(label("A"), "Paused");
    EXPECT_EQ(label("B"), std::nullopt);
}

TEST_F(ReaderPlayback, AProfileReadsWithItsValuesOnlyWhileItsVoiceIsInstalled) {
    onMain([&] {
        reader->setRate(0.7F);
        reader->setPitch(1.5F);
        reader->setVolume(0.25F);
        // The first voice is not among the installed ones, the second is. The values of both
        // differ from the Reader's own, so the requests show which set was used.
        reader->replaceVoiceProfiles({{UUID::random(), "Gone", "voice.gone", 0.9F, 0.6F, 0.8F},
                                      {UUID::random(), "Zoe", "voice.zoe", 0.3F, 2.0F, 0.5F}});
    });
    const std::vector<ReaderVoiceProfile> profiles = main([&] { return reader->storedVoiceProfiles(); });
    // Each of these three readings interrupts the one before and gives one request at once, so
    // request 0 belongs to A, 1 to B and 2 to C.
    onMain([&] { reader->toggleMessage("A", sentence, std::optional(profiles[0].id)); });
    onMain([&] { reader->toggleMessage("B", sentence, std::optional(profiles[1].id)); });
    onMain([&] { reader->toggleMessage("C", sentence, std::optional(UUID::random())); });
    ASSERT_EQ(driver->requests.size(), 3U);
    const auto values = [](const ReaderSpeechRequest& r) {
        return std::tuple(r.voiceIdentifier, r.rate, r.pitch, r.volume, r.requiresExactVoice);
    };
    // The missing voice takes the whole profile with it: rate, pitch and volume fall back to the
    // Reader's settings along with the voice. A profile that does not exist ends up the same.
    EXPECT_EQ(values(driver->requests[0]), std::tuple(std::optional<std::string>("voice.karen"), 0.7F, 1.5F, 0.25F, false));
    EXPECT_EQ(values(driver->requests[1]), std::tuple(std::optional<std::string>("voice.zoe"), 0.3F, 2.0F, 0.5F, false));
    EXPECT_EQ(values(driver->requests[2]), values(driver->requests[0]));

    // A followed reply keeps the settings it started with.
    onMain([&] {
        // The settings are taken when the reading starts. The rate changed right after it must not
        // reach the second piece, which is still read at 0.3.
        reader->toggleMessage("R", "One. ", true, reader->playbackSettings(profiles[1].id));
        reader->setRate(1.0F);
    });
    driverStarts();
    onMain([&] { reader->observeMessageUpdate("R", "One. Two.", false); });
    driverFinishes();
    ASSERT_EQ(driver->requests.size(), 5U);
    EXPECT_EQ(values(driver->requests[4]), values(driver->requests[1]));
}

TEST_F(ReaderPlayback, APreviewChecksItsArgumentsInOrderBeforeAnythingChanges) {
    using Case = ReaderVoiceProfilePreviewError::Case;
    const UUID editor = UUID::random();
    // Gives the message of the error, or nothing if the preview was accepted. The error is caught
    // within the step, so it does not have to pass through the executor.
    const auto refusal = [&](auto step) -> std::optional<std::string> {
        std::optional<std::string> message;
        onMain([&] {
            try {
                step();
            } catch (const ReaderVoiceProfilePreviewError& error) {
                message = error.description();
            }
        });
        return message;
    };
    int announced = 0;
    onMain([&] { reader->willStartPlayback = [&](const std::string&) { ++announced; }; });
    // Two things are wrong with this call, the voice input in use and the missing voice. The
    // message shows that the voice input is checked first.
    EXPECT_EQ(refusal([&] { reader->startVoiceProfilePreview(editor, "voice.gone", 0.5F, 1, 1, true); }),
              "Finish voice input or Voice Chat before testing a voice.");
    EXPECT_EQ(refusal([&] { reader->startVoiceProfilePreview(editor, "voice.gone", 0.5F, 1, 1, false); }),
              "Select an installed voice to test it.");
    struct Values {
        float rate, pitch, volume;
    };
    // A rate just above 1, and a volume that is not a number. The second fails every comparison,
    // so a test for being too low or too high would let it through.
    for (const Values& v : {Values{1.01F, 1.0F, 1.0F}, Values{0.5F, 1.0F, std::numeric_limits<float>::quiet_NaN()}}) {
        EXPECT_EQ(refusal([&] { reader->startVoiceProfilePreview(editor, "voice.zoe", v.rate, v.pitch, v.volume, false); }),
                  "Choose valid Rate, Pitch and Volume values before testing.");
    }
    // None of the refused calls announced a reading, so a listener does not stop its own audio for
    // a preview that never starts.
    EXPECT_EQ(announced, 0);
    EXPECT_TRUE(driver->requests.empty());
    EXPECT_EQ(ReaderVoiceProfilePreviewError(Case::otherReadingActive).description(),
              "Another reading is in progress. Stop it before testing this voice.");

    // The bounds pass; the sample reads with exactly the draft, the Reader's settings untouched.
    const std::string before = readFile(folder / "defaults.json");
    EXPECT_EQ(refusal([&] { reader->startVoiceProfilePreview(editor, "voice.zoe", 1.0F, 0.5F, 0.0F, false); }), std::nullopt);
    const std::string source = "voice-profile-editor-preview-" + editor.uuidString();
    EXPECT_EQ(activity(), Activity::speaking(source, 1, 1, true));
    EXPECT_TRUE(main([&] { return reader->isVoiceProfilePreviewActive(editor); }));
    EXPECT_FALSE(main([&] { return reader->isVoiceProfilePreviewActive(UUID::random()); }));
    ASSERT_EQ(driver->requests.size(), 1U);
    EXPECT_EQ(driver->requests[0].text, "The quick brown fox jumps over the lazy dog.");
    EXPECT_EQ(driver->requests[0].voiceIdentifier, "voice.zoe");
    EXPECT_EQ(std::tuple(driver->requests[0].rate, driver->requests[0].pitch, driver->requests[0].volume), std::tuple(1.0F, 0.5F, 0.0F));
    // Unlike a message, a preview must not fall back to another voice, since the user would then
    // judge the wrong one.
    EXPECT_TRUE(driver->requests[0].requiresExactVoice);
    EXPECT_EQ(announced, 1);

    // Another editor is refused while this one plays; this one restarts its sample.
    EXPECT_EQ(refusal([&] { reader->startVoiceProfilePreview(UUID::random(), "voice.zoe", 0.5F, 1, 1, false); }),
              "Another reading is in progress. Stop it before testing this voice.");
    EXPECT_EQ(refusal([&] { reader->startVoiceProfilePreview(editor, "voice.karen", 0.5F, 1, 1, false); }), std::nullopt);
    // Restarting ends the running sample as interrupted, with a completion of its own under the
    // same source.
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{1, source, Outcome::interrupted}));
    EXPECT_TRUE(main([&] { return reader->isVoiceProfilePreviewActive(editor); }));
    EXPECT_EQ(driver->requests.back().voiceIdentifier, "voice.karen");

    // The voice gone before it is spoken: the exact voice fails the sample.
    onMain([&] { driver->finish(false); });
    EXPECT_EQ(completion(), (ReaderPlaybackCompletion{2, source, Outcome::failed}));
    EXPECT_FALSE(main([&] { return reader->isVoiceProfilePreviewActive(editor); }));
    // Neither sample, the interrupted one or the failed one, published a cue.
    EXPECT_TRUE(cues.empty());
    onMain([&] {
        EXPECT_EQ(reader->rate(), 0.5F);
        EXPECT_EQ(reader->selectedVoiceIdentifier(), "voice.karen");
    });
    EXPECT_EQ(readFile(folder / "defaults.json"), before);
}

TEST_F(ReaderPlayback, AnyOtherReadingBlocksAPreviewAndGoesOn) {
    const UUID editor = UUID::random();
    const auto blocked = [&] {
        bool refused = false;
        onMain([&] {
            try {
                // Voice and values are valid here, so the reading in progress is the one reason
                // left for a refusal.
                reader->startVoiceProfilePreview(editor, "voice.zoe", 0.5F, 1, 1, false);
            } catch (const ReaderVoiceProfilePreviewError& error) {
                refused = error.kind() == ReaderVoiceProfilePreviewError::Case::otherReadingActive;
            }
        });
        return refused;
    };
    onMain([&] { reader->start("A", sentence, false); });
    EXPECT_TRUE(blocked());
    EXPECT_EQ(activity(), Activity::speaking("A", 1, 1, false));
    // This replaces A with a reply that has nothing to speak yet. The driver is idle, but the
    // reply still counts as a reading in progress.
    onMain([&] { reader->toggleMessage("R", "Pay 3.", true); });
    EXPECT_TRUE(blocked());
    EXPECT_EQ(activity(), Activity::waitingForMoreText("R"));
    // The one request is A's: the waiting reply has handed over nothing, and neither refused
    // preview got as far as the driver.
    EXPECT_EQ(driver->requests.size(), 1U);
}
