/*
 * Drives a ReaderPageModel over a recording Reader and a scripted speech driver, then checks the
 * page's texts and flags and the list of calls that reached the Reader. Work on the page, the view
 * state and the Reader runs in steps posted to a test executor, which is drained before each
 * step's helper returns. A test that needs other installed voices or stored defaults sets them
 * first and then builds the page. Saving and renaming go through a name prompt, whose outcome
 * comes back as the page's notice. The one test outside the fixture checks how voices are grouped
 * for the picker.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Application/Settings/ReaderPageModel.h"
#include "Application/Settings/ReaderVoiceOptions.h"
#include "Application/Settings/SettingsViewState.h"
#include "Application/Settings/VoiceProfileEditorDraft.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/RecordingReader.h"

using namespace korvel;
using namespace korvel::test;

namespace {

namespace voices = readerscript;

// The Reader page's model over a recording Reader with Ava (premium), Evan (enhanced), Zoe and
// Karen (standard) installed, on a test main executor.
class ReaderPage : public ::testing::Test {
protected:
    // Declared first, so it outlives the members below that were built with it.
    TestExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<RecordingUserDefaults> defaults = std::make_shared<RecordingUserDefaults>(folder / "defaults.json");
    std::shared_ptr<ScriptedReaderSpeechDriver> driver = std::make_shared<ScriptedReaderSpeechDriver>();
    std::unique_ptr<RecordingReader> reader;
    std::unique_ptr<SettingsViewState> state;
    std::unique_ptr<ReaderPageModel> page;

    ReaderPage() { driver->installedVoices = {voices::ava, voices::evan, voices::zoe, voices::karen}; }
    // Takes the objects down in a posted step, the page first, because it was built on references
    // to the view state and the Reader.
    ~ReaderPage() override {
        onMain([&] {
            page.reset();
            state.reset();
            reader.reset();
        });
    }

    // Runs the step on the test executor and drains the queue before returning. Steps may
    // therefore capture a test's locals by reference and leave results in them for the lines that
    // follow.
    template <class F>
    void onMain(F step) {
        executor.post([&] { step(); });
        executor.runUntilIdle();
    }

    // Builds the Reader, the view state and the page in the order they depend on each other. Tests
    // that alter the driver's voices or the defaults do so before calling this, so that the Reader
    // is created over them.
    void make() {
        onMain([&] {
            reader = std::make_unique<RecordingReader>(executor, driver, defaults);
            state = std::make_unique<SettingsViewState>(executor, SettingsViewState::Sources{});
            page = std::make_unique<ReaderPageModel>(*reader, *state);
            // Drops whatever building the page recorded, so a test's expected list begins with its
            // own actions.
            reader->calls.clear();
        });
    }

    // Runs the name prompt through with `name`; the notice it leaves.
    std::string commitName(const std::string& name) {
        // Starts a step of its own, so tests call it between steps and not inside one. The prompt
        // must close after a refusal as well as after a success; the notice alone tells the two
        // apart.
        std::string notice;
        onMain([&] {
            page->setNameDraft(name);
            page->commitVoiceProfileEditor();
            EXPECT_FALSE(page->isNameAlertShown()) << name;
            notice = page->notice().value_or("(none)");
        });
        return notice;
    }
};

// Flattens the groups into one list, each group title with a colon followed by its options. A
// single comparison then covers the order of groups, the order within a group and the absence of
// empty groups.
std::vector<std::string> titles(const std::vector<ReaderVoiceOptionGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& group : groups) {
        out.push_back(group.title + ":");
        for (const auto& option : group.options) out.push_back(option.title);
    }
    return out;
}

}  // namespace

TEST(ReaderVoiceOptionsTests, GroupsByQualityInFixedOrderLeavingEmptyQualitiesOut) {
    struct Case {
        const char* name;
        std::vector<ReaderVoice> voices;
        std::vector<std::string> expected;
    };
    // The voices go in out of order to show that the result doesn't follow the input: Zoe is given
    // before Karen, yet Karen comes first under Standard. With no voices there are no groups at
    // all.
    const std::vector<Case> cases = {
        {"all three", {voices::zoe, voices::evan, voices::karen, voices::ava},
         {"Premium:", "Ava \u2014 en-US", "Enhanced:", "Evan \u2014 en-GB", "Standard:", "Karen \u2014 en-AU", "Zoe \u2014 en-US"}},
        {"no premium", {voices::zoe, voices::evan}, {"Enhanced:", "Evan \u2014 en-GB", "Standard:", "Zoe \u2014 en-US"}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(titles(readerVoiceOptionGroups(ReaderVoiceCatalog::make(c.voices, "en_US"))), c.expected) << c.name;
    }
}

TEST_F(ReaderPage, WithoutVoicesNothingCanBeTestedOrSaved) {
    driver->installedVoices.clear();
    make();
    onMain([&] {
        EXPECT_TRUE(page->voiceOptions().empty());
        EXPECT_FALSE(page->voiceInUse());
        EXPECT_EQ(page->voiceStatus(), "No installed speech voice is available.");
        EXPECT_FALSE(page->canTestVoice());
        EXPECT_FALSE(page->canSaveProfile());
        // Called although canTestVoice is false: the empty call list below shows that the method
        // itself holds back, not just the flag that a button would read.
        page->testVoice();
    });
    EXPECT_TRUE(reader->calls.empty());
}

// The saved identifier matches none of the installed voices, so the page reports Ava as the voice
// in use and marks its status as a warning.
TEST_F(ReaderPage, AStoredVoiceNotInstalledFallsBackToTheRecommendedOneWithAWarning) {
    defaults->setText("reader.voiceIdentifier", "voice.gone");
    make();
    onMain([&] {
        ASSERT_TRUE(page->voiceInUse());
        EXPECT_EQ(page->voiceInUse()->identifier, "voice.ava");
        EXPECT_TRUE(page->voiceStatusIsWarning());
        EXPECT_EQ(page->voiceStatus(), "The saved voice is unavailable. KORVEL is using Ava (en-US).");
        // A profile saved now keeps the voice actually used.
        page->beginSavingProfile();
    });
    EXPECT_EQ(commitName("Fallback"), "Saved Fallback.");
    // The new profile holds voice.ava, the fallback, and not the stored voice.gone.
    onMain([&] { EXPECT_EQ(reader->voiceProfiles().at(0).voiceIdentifier, "voice.ava"); });
}

// Two separate rules are checked: a preview reading can be stopped from the page, whoever started
// it, but leaving the page ends only the page's own sample.
TEST_F(ReaderPage, TheVoiceTestStartsStopsAndEndsOnlyWithThePage) {
    make();
    onMain([&] {
        EXPECT_FALSE(page->canStopTest());
        page->testVoice();
        EXPECT_TRUE(page->canStopTest());
        page->stopTest();
        page->resetReader();
    });
    // An entry for a start holds source, text and kind, divided by bars. The single stop comes
    // from stopTest; the reset that follows, with nothing playing, adds no second one.
    EXPECT_EQ(reader->calls, (std::vector<std::string>{
                                 "start settings-reader-preview | The quick brown fox jumps over the lazy dog. | preview",
                                 "stop interrupted",
                                 "resetPreferences false",
                             }));

    struct Case {
        const char* source;
        bool preview;
        bool stopsOnLeaving;
    };
    // The third source shows the difference. It is a preview, so canStopTest is true, but it
    // belongs to an editor, so leaving the page must let it play on.
    for (const Case c : {Case{"settings-reader-preview", true, true}, Case{"message-1", false, false},
                         Case{"voice-profile-editor-preview-X", true, false}}) {
        onMain([&] {
            reader->start(c.source, "Hello there.", c.preview);
            EXPECT_EQ(page->canStopTest(), c.preview) << c.source;
            // Cleared after the start, so the list compared below holds only what pageDisappeared
            // did.
            reader->calls.clear();
            page->pageDisappeared();
            EXPECT_EQ(reader->calls, c.stopsOnLeaving ? std::vector<std::string>{"stop interrupted"} : std::vector<std::string>{}) << c.source;
            // Ends a reading that leaving the page let run, so the next case starts from silence.
            // The entry this records is cleared before the next comparison.
            reader->stop(ReaderPlaybackOutcome::interrupted);
        });
    }
}

TEST_F(ReaderPage, TheNamePromptSavesAndRenamesWithTheReadersVerdict) {
    make();
    onMain([&] {
        EXPECT_EQ(page->nameAlertTitle(), "Voice Profile");
        // Text from before the prompt opened; beginSavingProfile has to empty it, or an old name
        // would be offered for a new profile.
        page->setNameDraft("left over");
        page->beginSavingProfile();
        EXPECT_TRUE(page->isNameAlertShown());
        EXPECT_EQ(page->nameDraft(), "");
        EXPECT_EQ(page->nameAlertTitle(), "Save Voice Profile");
        EXPECT_EQ(page->nameAlertPrimaryTitle(), "Save");
        // Spaces, tabs and line breaks alone don't count as a name.
        page->setNameDraft(" \t\n ");
        EXPECT_FALSE(page->canCommitName());
        page->setNameDraft("x");
        EXPECT_TRUE(page->canCommitName());
    });
    // Outer spaces are trimmed before storing: "  Morning " becomes "Morning".
    EXPECT_EQ(commitName("  Morning "), "Saved Morning.");

    struct Step {
        const char* name;
        std::string expected;
    };
    // These run after Morning is stored, so "morning" collides with it because letter case is
    // ignored. The empty name is committed without asking canCommitName, and the Reader's refusal
    // becomes the notice.
    const std::vector<Step> saves = {
        {"morning", "A Voice Profile with that name already exists."},
        {"Evening", "Saved Evening."},
        {"", "Profile names must contain 1\u201380 characters and no control characters."},
    };
    for (const Step& step : saves) {
        onMain([&] { page->beginSavingProfile(); });
        EXPECT_EQ(commitName(step.name), step.expected);
    }
    // Four names were committed, and Morning and Evening were accepted.
    onMain([&] { EXPECT_EQ(page->savedCountText(), "2 saved"); });

    ReaderVoiceProfile morning;
    onMain([&] {
        // Morning was saved first but stands at index 1, behind Evening.
        morning = page->profiles().at(1);
        page->beginRenaming(morning);
        EXPECT_EQ(page->nameDraft(), "Morning");
        EXPECT_EQ(page->nameAlertTitle(), "Rename Voice Profile");
        EXPECT_EQ(page->nameAlertPrimaryTitle(), "Rename");
    });
    // A profile doesn't collide with itself, so renaming it to its present name succeeds. EVENING
    // below is refused because it matches the other profile apart from case.
    EXPECT_EQ(commitName("Morning"), "Voice Profile renamed.");
    onMain([&] { page->beginRenaming(morning); });
    EXPECT_EQ(commitName("EVENING"), "A Voice Profile with that name already exists.");
    onMain([&] {
        page->beginRenaming(morning);
        page->dismissNameAlert();
        EXPECT_FALSE(page->isNameAlertShown());
    });
}

TEST_F(ReaderPage, RowActionsTellTheirOutcome) {
    make();
    ReaderVoiceProfile slow, gone;
    onMain([&] {
        // Both profiles are put straight into the Reader. Gone has a voice that isn't installed,
        // and it takes the default playback values.
        slow = reader->store("Slow", "voice.zoe", 0.3F, 1.2F, 0.8F);
        gone = reader->store("Gone", "voice.gone");
        page->apply(slow);
        EXPECT_EQ(page->notice(), "Applied Slow.");
        EXPECT_TRUE(page->isCurrent(slow));
        EXPECT_FALSE(page->isCurrent(gone));
        EXPECT_EQ(page->playbackValuesText(slow), "Rate 0.30 \u00B7 Pitch 1.20 \u00B7 Volume 0.80");
        EXPECT_EQ(page->voiceDescription(slow), "Zoe \u2014 en-US \u2014 Standard");
        EXPECT_TRUE(page->voiceIsInstalled(slow));

        page->apply(gone);
        EXPECT_EQ(page->notice(), "Applied Gone. Its saved voice is unavailable, so KORVEL is using the current-host fallback.");
        // Gone counts as current even though a fallback voice is speaking: the comparison looks at
        // the voice that was applied, not at the one in use.
        EXPECT_TRUE(page->isCurrent(gone));
        EXPECT_FALSE(page->voiceIsInstalled(gone));

        // The exact comparison: one hundredth away and back.
        reader->setRate(0.51F);
        EXPECT_FALSE(page->isCurrent(gone));
        reader->setRate(0.5F);
        EXPECT_TRUE(page->isCurrent(gone));

        page->remove(gone);
        EXPECT_EQ(page->notice(), "Deleted Gone.");
        // The second removal finds nothing to delete, and the notice says so instead of reporting
        // another success.
        page->remove(gone);
        EXPECT_EQ(page->notice(), "The Voice Profile is no longer available.");
        page->remove(slow);
        EXPECT_EQ(page->savedCountText(), "0 saved");
        EXPECT_TRUE(page->profiles().empty());
    });
    // That second removal of Gone still reaches the Reader and is recorded under its identifier
    // instead of its name. The two rate changes leave no entry.
    EXPECT_EQ(reader->calls, (std::vector<std::string>{"applyVoiceProfile Slow", "applyVoiceProfile Gone", "deleteVoiceProfile Gone",
                                                       "deleteVoiceProfile " + gone.id.uuidString(), "deleteVoiceProfile Slow"}));
}

TEST_F(ReaderPage, TheEditorGetsAFreshDraftEachTimeAndItsSaveIsTheNotice) {
    make();
    onMain([&] {
        const ReaderVoiceProfile night = reader->store("Night", "voice.zoe");
        page->beginEditing(night);
        // Kept past the cancel so its id can be compared with that of the next draft. Opening the
        // same profile twice must give two drafts, or cancelled edits could come back.
        const auto first = page->editingDraft();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->original, night);
        page->editorCancelled();
        EXPECT_FALSE(page->editingDraft());
        page->beginEditing(night);
        EXPECT_NE(page->editingDraft()->id, first->id);
        // The stored profile is still called Night here. The notice takes its name from the
        // profile handed in, and the call also closes the editor.
        page->editorSaved(ReaderVoiceProfile{night.id, "Late Night", "voice.zoe"});
        EXPECT_EQ(page->notice(), "Saved Late Night.");
        EXPECT_FALSE(page->editingDraft());
    });
}

TEST_F(ReaderPage, AnUnreadableProfileListIsAStorageWarning) {
    // These two bytes are no valid JSON. They are stored before the page is built, which must
    // still succeed, with an empty list and a warning.
    defaults->setData("reader.voiceProfiles.v1", {'{', 'x'});
    make();
    onMain([&] {
        EXPECT_TRUE(page->storageWarning().has_value());
        EXPECT_TRUE(page->profiles().empty());
    });
}
