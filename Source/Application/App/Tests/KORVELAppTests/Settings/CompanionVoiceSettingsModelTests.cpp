/*
 * Checks the settings model through which a companion character picks a saved Reader voice profile
 * or follows the Reader's own settings. Each test runs its body as one executor job, stores
 * profiles through the recording Reader, builds a model with voice() and compares its entries,
 * selected index and captions. A choice travels from choose() into the shared preferences under
 * the character it was made for, where the test reads it back. The Reader must be created and
 * released inside onMain, as the fixture does.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Application/Settings/CompanionVoiceSettingsModel.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/RecordingReader.h"
#include "Support/TemporaryUserDefaults.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using C = KORVELCompanionCharacter;
using Entry = CompanionVoiceSettingsModel::Entry;

// NYLA's voice choice over a recording Reader with Zoe installed.
class CompanionVoice : public ::testing::Test {
protected:
    TestExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<ScriptedReaderSpeechDriver> driver = std::make_shared<ScriptedReaderSpeechDriver>();
    std::unique_ptr<RecordingReader> reader;
    CompanionPreferences preferences{test::temporaryUserDefaults(), "en-US"};

    CompanionVoice() {
        // Set before the Reader is built, so Zoe is already installed when its constructor runs.
        driver->installedVoices = {readerscript::zoe};
        onMain([&] { reader = std::make_unique<RecordingReader>(executor, driver, std::make_shared<RecordingUserDefaults>(folder / "d.json")); });
    }
    ~CompanionVoice() override {
        // The Reader goes while the executor, folder and driver, declared before it, still exist.
        onMain([&] { reader.reset(); });
    }
    // The job holds step by reference, which works only because runUntilIdle runs it before onMain
    // returns.
    template <class F>
    void onMain(F step) {
        executor.post([&] { step(); });
        executor.runUntilIdle();
    }
    // Models from separate calls share one Reader and one set of preferences, so a choice made
    // through one is visible to the others.
    CompanionVoiceSettingsModel voice(C character = C::oska, bool readerEnabled = true) {
        return CompanionVoiceSettingsModel(*reader, preferences, character, readerEnabled);
    }
    // A disabled entry gets " (off)", so a single comparison covers order, title and enabled
    // state.
    static std::vector<std::string> titles(const std::vector<Entry>& entries) {
        std::vector<std::string> out;
        for (const Entry& entry : entries) out.push_back(entry.title + (entry.enabled ? "" : " (off)"));
        return out;
    }
};

}  // namespace

TEST_F(CompanionVoice, ProfilesAreListedInNameOrderWithTheirVoiceIssues) {
    onMain([&] {
        const ReaderVoiceProfile a10 = reader->store("a10", "voice.zoe");
        const ReaderVoiceProfile gone = reader->store("B gone", "voice.gone");
        const ReaderVoiceProfile a2 = reader->store("a2", "voice.zoe");
        CompanionVoiceSettingsModel model = voice();
        const std::vector<Entry> entries = model.entries();
        // Stored as a10, B gone, a2. Digits compare as numbers, so 2 comes before 10, and case is
        // ignored, as a capital B would otherwise sort ahead of a. Only Zoe is installed, hence
        // the suffix on the last title.
        EXPECT_EQ(titles(entries), (std::vector<std::string>{"Use Reader settings", "a2", "a10", "B gone \u2014 voice unavailable"}));
        EXPECT_EQ(entries[1].profileID, a2.id);
        EXPECT_EQ(entries[0].profileID, std::nullopt);
        EXPECT_EQ(model.selectedIndex(), 0);
        EXPECT_EQ(model.issue(), std::nullopt);
        EXPECT_EQ(model.noProfilesCaption(), std::nullopt);

        model.choose(gone.id);
        // The index counts the leading Reader entry as 0.
        EXPECT_EQ(model.selectedIndex(), 3);
        EXPECT_EQ(model.issue(), "The voice saved in B gone is unavailable on this computer. New readings use your current Reader settings until "
                                 "that voice is available or you choose another profile.");
        // Each character keeps its own choice.
        voice(C::korvel).choose(a10.id);
        EXPECT_EQ(preferences.voiceProfileID(C::oska), gone.id);
        EXPECT_EQ(preferences.voiceProfileID(C::korvel), a10.id);
        EXPECT_EQ(preferences.voiceProfileID(C::tarin), std::nullopt);
    });
}

TEST_F(CompanionVoice, ADeletedProfileStaysSelectedAsADisabledEntryUntilAnotherIsChosen) {
    onMain([&] {
        // No stored profile has this id, which is all that a deleted profile leaves behind.
        const UUID deleted = UUID::random();
        preferences.setVoiceProfileID(deleted, C::oska);
        CompanionVoiceSettingsModel model = voice();
        EXPECT_EQ(titles(model.entries()), (std::vector<std::string>{"Use Reader settings", "Saved Voice Profile unavailable (off)"}));
        EXPECT_EQ(model.entries()[1].profileID, deleted);
        EXPECT_EQ(model.selectedIndex(), 1);
        EXPECT_EQ(model.issue(),
                  "The selected Voice Profile is unavailable. New readings use your current Reader settings until you choose another profile.");
        EXPECT_EQ(model.noProfilesCaption(), "Create a profile in Reader settings to give NYLA a separate voice.");

        model.choose(std::nullopt);
        EXPECT_EQ(preferences.voiceProfileID(C::oska), std::nullopt);
        // The placeholder entry exists only while its id is the saved choice.
        EXPECT_EQ(titles(model.entries()), std::vector<std::string>{"Use Reader settings"});
        EXPECT_EQ(model.issue(), std::nullopt);
    });
}

TEST_F(CompanionVoice, TheExplanationAndTheReaderSwitchNameTheCharacter) {
    onMain([&] {
        CompanionVoiceSettingsModel off = voice(C::tarin, false);
        EXPECT_FALSE(off.pickerEnabled());
        EXPECT_TRUE(off.showsReaderUnavailable());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(off.explanation().rfind("Choose a saved Reader profile for TARIN\u2019s voice, rate, pitch and volume.", 0), 0U);
        EXPECT_TRUE(voice().pickerEnabled());
        EXPECT_FALSE(voice().showsReaderUnavailable());
    });
}
