/*
 * Exercises the reader service's voice choice, its rate, pitch and volume, and the rebuilding of
 * the voice catalogue. Tests prepare `defaults` and `driver`, start a reader with make() or
 * restart(), and then compare what it reports with the keys it wrote. Time is driven by hand:
 * notifications are posted to the executor, which has to be run or advanced before their effect
 * shows. The last test covers the notification observer alone, without the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Support/ReaderServiceFixture.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

using ReaderVoicesAndSettings = ReaderServiceTest;

// Writes down the name of each property of `reader` that changes (all for an empty name).
void heard(ReaderService& reader, std::vector<ObservationRegistrar::Subscription>& keep, std::string_view property,
           std::vector<std::string>& log) {
    keep.push_back(reader.registrar().observe(property, [&log](std::string_view name, ObservationPhase phase) {
        // Filters on the phase, so one change gives one entry. The reported name is logged and not
        // `property`, which is empty when listening to everything.
        if (phase == ObservationPhase::didChange) log.emplace_back(name);
    }));
}

}  // namespace

TEST_F(ReaderVoicesAndSettings, AFirstStartChoosesAndSavesTheRecommendedVoiceAndTheDefaults) {
    make();
    onMain([&] {
        EXPECT_EQ(reader->rate(), 0.5F);
        EXPECT_EQ(reader->pitch(), 1.0F);
        EXPECT_EQ(reader->volume(), 1.0F);
        EXPECT_EQ(reader->selectedVoiceIdentifier(), "voice.karen");
        EXPECT_EQ(reader->voices().size(), 3U);
        EXPECT_EQ(reader->voiceStatus(), "Using Karen (en-AU).");
        EXPECT_FALSE(reader->isUsingFallbackVoice());
        EXPECT_EQ(reader->activity(), ReaderActivity::idle());
    });
    // The choice is stored at once, so a later start finds a saved selection and does not choose
    // again.
    EXPECT_EQ(defaults->text("reader.voiceIdentifier"), "voice.karen");
    // Only the first-start choice is written; the defaults stay unset.
    EXPECT_EQ(defaults->writes, (std::vector<std::string>{"reader.voiceIdentifier"}));
    EXPECT_EQ(driver->delegate() != nullptr, true);

    // An empty selection is no fallback: the status names the recommended voice.
    onMain([&] { reader->setSelectedVoiceIdentifier(""); });
    onMain([&] {
        EXPECT_FALSE(reader->isUsingFallbackVoice());
        // Nothing is selected, yet a voice is in use: the status follows the effective voice and
        // not the selection.
        EXPECT_FALSE(reader->selectedVoice());
        EXPECT_EQ(reader->voiceStatus(), "Using Karen (en-AU).");
    });
}

TEST_F(ReaderVoicesAndSettings, WithoutVoicesTheEmptyChoiceIsSavedAndKeptOnceVoicesCome) {
    driver->installedVoices.clear();
    make();
    onMain([&] {
        EXPECT_EQ(reader->selectedVoiceIdentifier(), "");
        EXPECT_FALSE(reader->effectiveVoice());
        EXPECT_EQ(reader->voiceStatus(), "No installed speech voice is available.");
    });
    // An empty text is a stored value, not a missing one. The next start therefore treats it as a
    // choice already made and does not pick a voice of its own.
    EXPECT_EQ(defaults->text("reader.voiceIdentifier"), "");

    driver->installedVoices = {readervoices::thomas};
    restart();
    onMain([&] {
        EXPECT_EQ(reader->selectedVoiceIdentifier(), "");
        EXPECT_EQ(reader->effectiveVoice(), readervoices::thomas);
        EXPECT_EQ(reader->voiceStatus(), "Using Thomas (fr-FR).");
    });
    // Thomas is used as the effective voice without being written as the selection.
    EXPECT_TRUE(defaults->writes.empty());
}

TEST_F(ReaderVoicesAndSettings, AnUninstalledSelectionFallsBackAndReturnsWhenInstalled) {
    defaults->setText("reader.voiceIdentifier", "voice.moira");
    // Forgets the write made by the setup line above, so the check at the end counts only what the
    // reader writes.
    defaults->writes.clear();
    make();
    onMain([&] {
        EXPECT_TRUE(reader->isUsingFallbackVoice());
        EXPECT_FALSE(reader->selectedVoice());
        EXPECT_EQ(reader->effectiveVoice(), readervoices::karen);
        EXPECT_EQ(reader->voiceStatus(), "The saved voice is unavailable. KORVEL is using Karen (en-AU).");
    });
    const ReaderVoice moira{"voice.moira", "Moira", "en-IE", ReaderVoiceQuality::enhanced};
    driver->installedVoices.push_back(moira);
    onMain([&] { reader->refreshVoiceCatalog(); });
    onMain([&] {
        EXPECT_EQ(reader->selectedVoice(), moira);
        EXPECT_FALSE(reader->isUsingFallbackVoice());
        EXPECT_EQ(reader->voiceStatus(), "Using Moira (en-IE).");
        EXPECT_EQ(reader->selectedVoiceIdentifier(), "voice.moira");
    });
    // The fallback is not stored over voice.moira; that is why the saved voice can return by
    // itself once it is installed.
    EXPECT_TRUE(defaults->writes.empty());
}

TEST_F(ReaderVoicesAndSettings, VoiceChangeNotificationsFoldIntoOneRebuildAfterADelay) {
    make();
    std::vector<ObservationRegistrar::Subscription> keep;
    std::vector<std::string> log;
    onMain([&] { heard(*reader, keep, "voiceCatalog", log); });
    // A rebuild shows as one more read of the installed voices, so the checks below count from
    // here.
    const int before = voiceReads();
    driver->installedVoices.push_back({"voice.moira", "Moira", "en-IE", ReaderVoiceQuality::enhanced});

    // Ten notifications within 50 ms, one from another thread: one rebuild, 100 ms after the first.
    std::thread([&] { notifier->notify(); }).join();
    // Runs the call posted from the other thread, which starts the 100 ms delay at time zero.
    executor.runUntilIdle();
    for (int i = 0; i < 9; ++i) {
        executor.advance(5ms);
        notifier->notify();
        executor.runUntilIdle();
    }
    EXPECT_EQ(voiceReads(), before);
    // The loop has used 9 × 5 = 45 ms, so this reaches 99 ms and the next step 100 ms. If each
    // notification restarted the delay, the rebuild would come only at 145 ms.
    executor.advance(54ms);
    EXPECT_EQ(voiceReads(), before);
    executor.advance(1ms);
    EXPECT_EQ(voiceReads(), before + 1);
    EXPECT_EQ(log.size(), 1U);
    // Long enough for a second rebuild to show if a later notification had left one waiting.
    executor.advance(1s);
    EXPECT_EQ(voiceReads(), before + 1);

    // A direct refresh while one is pending cancels it; an equal catalogue notifies nobody.
    notifier->notify();
    executor.runUntilIdle();
    onMain([&] { reader->refreshVoiceCatalog(); });
    executor.advance(1s);
    // The direct refresh accounts for the one extra read; had the pending rebuild survived, there
    // would be a third.
    EXPECT_EQ(voiceReads(), before + 2);
    EXPECT_EQ(log.size(), 1U);
}

TEST_F(ReaderVoicesAndSettings, AReleasedReaderLeavesItsPendingRefreshInert) {
    make();
    const int before = voiceReads();
    notifier->notify();
    // Lets the notification start its delay, so the reader is released with a refresh truly
    // pending.
    executor.runUntilIdle();
    onMain([&] { reader.reset(); });
    EXPECT_EQ(notifier->subscribers(), 0U);
    notifier->notify();
    // Goes well past the delay; a refresh that outlived the reader would read the voices now.
    executor.advance(1s);
    EXPECT_EQ(voiceReads(), before);
    EXPECT_EQ(driver->delegate(), nullptr);
}

TEST_F(ReaderVoicesAndSettings, StoredValuesAreClampedOnReadingAndNeverWrittenBack) {
    // The three inputs are raw JSON, which lets a row hold values of the wrong type as well as
    // numbers out of range.
    struct Row {
        const char* rate;
        const char* pitch;
        const char* volume;
        float expectedRate, expectedPitch, expectedVolume;
    };
    // The first two rows lie below and above the limits, the third within them. Text, a boolean,
    // data and an array give the default instead. 1e300 is beyond what a float can hold, yet still
    // ends at the upper limit 1.0 and not at the default 0.5.
    const Row rows[] = {
        {"0.05", "0.2", "-1", 0.1F, 0.5F, 0.0F},
        {"1.5", "3.0", "2", 1.0F, 2.0F, 1.0F},
        {"0.7", "1.25", "0.5", 0.7F, 1.25F, 0.5F},
        {R"("fast")", "true", R"({"data":"MQ=="})", 0.5F, 1.0F, 1.0F},
        {"1e300", "-1e300", "[1]", 1.0F, 0.5F, 1.0F},
    };
    for (const Row& row : rows) {
        // With a selection already stored, the start makes no first choice, which would otherwise
        // appear among the writes.
        defaults->setText("reader.voiceIdentifier", "voice.zoe");
        defaults->setRawValue("reader.rate", row.rate);
        defaults->setRawValue("reader.pitch", row.pitch);
        defaults->setRawValue("reader.volume", row.volume);
        defaults->writes.clear();
        const std::optional<std::string> storedRate = defaults->rawValue("reader.rate");
        make();
        onMain([&] {
            EXPECT_EQ(reader->rate(), row.expectedRate) << row.rate;
            EXPECT_EQ(reader->pitch(), row.expectedPitch) << row.pitch;
            EXPECT_EQ(reader->volume(), row.expectedVolume) << row.volume;
            EXPECT_EQ(reader->selectedVoiceIdentifier(), "voice.zoe");
        });
        EXPECT_TRUE(defaults->writes.empty()) << row.rate;
        // The raw text must be unchanged: for the first row the reader says 0.1 while the file
        // still says 0.05.
        EXPECT_EQ(defaults->rawValue("reader.rate"), storedRate);
    }
}

TEST_F(ReaderVoicesAndSettings, AssignmentsAreClampedAndWrittenEveryTime) {
    make();
    std::vector<ObservationRegistrar::Subscription> keep;
    std::vector<std::string> log;
    onMain([&] {
        heard(*reader, keep, "", log);
        defaults->writes.clear();
        reader->setRate(2.0F);
        EXPECT_EQ(reader->rate(), 1.0F);
    });
    EXPECT_EQ(defaults->real("reader.rate"), 1.0);
    // One notification for the rate alone, although the value assigned, 2.0, was changed to 1.0 on
    // the way.
    EXPECT_EQ(log, (std::vector<std::string>{"rate"}));

    onMain([&] {
        reader->setRate(0.1F);
        EXPECT_EQ(reader->rate(), 0.1F);
        reader->setPitch(0.2F);
        reader->setVolume(-1.0F);
        EXPECT_EQ(reader->pitch(), 0.5F);
        EXPECT_EQ(reader->volume(), 0.0F);
    });
    // The file reads the float's shortest text.
    EXPECT_EQ(defaults->rawValue("reader.rate"), "0.1");
    EXPECT_EQ(defaults->real("reader.pitch"), 0.5);
    EXPECT_EQ(defaults->real("reader.volume"), 0.0);

    // An equal value is written again without a word; a value that is not a finite number
    // changes and writes nothing.
    log.clear();
    defaults->writes.clear();
    onMain([&] {
        reader->setRate(0.1F);
        reader->setSelectedVoiceIdentifier(reader->selectedVoiceIdentifier());
        reader->setRate(std::numeric_limits<float>::quiet_NaN());
        // Infinity is ignored and not clamped: the pitch stays 0.5 and does not go to its upper
        // limit of 2.0.
        reader->setPitch(std::numeric_limits<float>::infinity());
        reader->setVolume(-std::numeric_limits<float>::infinity());
        EXPECT_EQ(reader->rate(), 0.1F);
        EXPECT_EQ(reader->pitch(), 0.5F);
        EXPECT_EQ(reader->volume(), 0.0F);
    });
    EXPECT_TRUE(log.empty());
    // The two equal assignments account for both writes, in order; the three values that are not
    // finite leave no trace.
    EXPECT_EQ(defaults->writes, (std::vector<std::string>{"reader.rate", "reader.voiceIdentifier"}));

    // An uninstalled voice is kept as it is.
    onMain([&] {
        reader->setSelectedVoiceIdentifier("voice.gone");
        EXPECT_TRUE(reader->isUsingFallbackVoice());
    });
    EXPECT_EQ(defaults->text("reader.voiceIdentifier"), "voice.gone");
}

TEST_F(ReaderVoicesAndSettings, ResettingRestoresTheDefaultsAndClearsProfilesOnlyWhenAsked) {
    make();
    onMain([&] {
        reader->setSelectedVoiceIdentifier("voice.zoe");
        reader->setRate(0.8F);
        reader->setPitch(1.5F);
        reader->setVolume(0.3F);
        reader->saveCurrentProfile("Evening");
        reader->resetPreferences(false);
        EXPECT_EQ(reader->selectedVoiceIdentifier(), "voice.karen");
        EXPECT_EQ(reader->rate(), 0.5F);
        EXPECT_EQ(reader->pitch(), 1.0F);
        EXPECT_EQ(reader->volume(), 1.0F);
        EXPECT_EQ(reader->storedVoiceProfiles().size(), 1U);
    });
    // The defaults are stored as values; the keys are not simply removed.
    EXPECT_EQ(defaults->real("reader.rate"), 0.5);
    EXPECT_EQ(defaults->real("reader.pitch"), 1.0);
    EXPECT_TRUE(defaults->data("reader.voiceProfiles.v1"));

    // A warning from an unreadable collection goes with the profiles.
    defaults->setData("reader.voiceProfiles.v1", {'{'});
    restart();
    onMain([&] {
        EXPECT_TRUE(reader->voiceProfileStorageWarning());
        reader->resetPreferences(true);
        EXPECT_TRUE(reader->storedVoiceProfiles().empty());
        EXPECT_FALSE(reader->voiceProfileStorageWarning());
    });
    // Clearing the profiles removes the key altogether, whereas deleting them one by one leaves an
    // empty collection behind.
    EXPECT_FALSE(defaults->rawValue("reader.voiceProfiles.v1"));
}

TEST(ReaderVoiceAvailabilityObservation, PostsEachNotificationToTheMainExecutorUntilReleased) {
    TestExecutor executor;
    ManualVoiceAvailabilityNotifier notifier;
    int calls = 0;
    auto observation = std::make_unique<ReaderVoiceAvailabilityObservation>(notifier, executor, [&] {
        // The notification comes from another thread, so this checks that the callback itself runs
        // on the executor.
        EXPECT_TRUE(executor.isCurrent());
        ++calls;
    });
    std::thread([&] { notifier.notify(); }).join();
    // The other thread has already finished, so a callback made directly from notify() would have
    // been counted by now.
    EXPECT_EQ(calls, 0);
    executor.runUntilIdle();
    EXPECT_EQ(calls, 1);

    // A call queued before the release does nothing after it.
    notifier.notify();
    // Released between posting and running, the order in which a queued call could still reach a
    // callback whose owner is gone.
    observation.reset();
    EXPECT_EQ(notifier.subscribers(), 0U);
    executor.runUntilIdle();
    EXPECT_EQ(calls, 1);
}
