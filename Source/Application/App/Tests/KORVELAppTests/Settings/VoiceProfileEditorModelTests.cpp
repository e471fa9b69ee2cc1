/*
 * Edits one stored voice profile through a VoiceProfileEditorModel and checks its messages, its
 * voice sample and its saving. The tests change the shared draft or the Reader directly and then
 * ask the editor what it makes of the new state. The editor's callbacks write into the same list
 * as the Reader's calls, which makes the order between the two testable. Steps run on a test
 * executor that is drained before the test goes on. Two tests without the fixture cover the check
 * for companion voice input and the draft's change notices.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Application/Settings/VoiceProfileEditorDraft.h"
#include "Application/Settings/VoiceProfileEditorModel.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/CompanionDoubles.h"
#include "Support/RecordingReader.h"

using namespace korvel;
using namespace korvel::test;

namespace {

namespace voices = readerscript;

// The tests compare whole strings, so a change of wording in the application has to be made here
// too.
const std::string profileGone = "The Voice Profile is no longer available.";
const std::string profileChanged = "This Voice Profile changed while it was being edited. Close and reopen the editor before saving.";
const std::string keepOrInstalled = "Select an installed voice, or keep the profile\u2019s original saved voice.";
const std::string voiceInput = "Finish voice input or Voice Chat before testing a voice.";
const std::string otherReading = "Another reading is in progress. Stop it before testing this voice.";
const std::string selectInstalled = "Select an installed voice to test it.";

// The editor of one stored profile over a recording Reader (Ava, Zoe and Karen installed); the
// callbacks write into the Reader's call list, so their order against the Reader's calls shows.
class VoiceProfileEditor : public ::testing::Test {
protected:
    TestExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<RecordingUserDefaults> defaults = std::make_shared<RecordingUserDefaults>(folder / "defaults.json");
    std::shared_ptr<ScriptedReaderSpeechDriver> driver = std::make_shared<ScriptedReaderSpeechDriver>();
    std::unique_ptr<RecordingReader> reader;
    // The profile as it was when the editor opened. It doesn't follow later renames or saves, so
    // tests use it for the identifier and the original values.
    ReaderVoiceProfile profile;
    // Shared with the editor: setting a field here acts like typing into the form.
    std::shared_ptr<VoiceProfileEditorDraft> draft;
    std::unique_ptr<VoiceProfileEditorModel> editor;
    // The editor's callback reads this at each call, so a test can flip it while the editor is
    // open.
    bool voiceInputActive = false;

    VoiceProfileEditor() { driver->installedVoices = {voices::ava, voices::zoe, voices::karen}; }
    // The editor goes first because it works on the draft and on a reference to the Reader. All
    // three are released in a posted step.
    ~VoiceProfileEditor() override {
        onMain([&] {
            editor.reset();
            draft.reset();
            reader.reset();
        });
    }

    // Posts the step and runs the executor until nothing is left, so its effects are complete when
    // the call returns.
    template <class F>
    void onMain(F step) {
        executor.post([&] { step(); });
        executor.runUntilIdle();
    }

    // Stores two profiles and opens the editor on the second. "Other" is there so that a name can
    // collide. The voice may be one that isn't installed.
    void open(const std::string& voice) {
        onMain([&] {
            reader = std::make_unique<RecordingReader>(executor, driver, defaults);
            reader->store("Other", "voice.ava");
            profile = reader->store("Morning", voice, 0.4F, 1.1F, 0.9F);
            draft = std::make_shared<VoiceProfileEditorDraft>(executor, profile);
            VoiceProfileEditorModel::Callbacks callbacks;
            callbacks.saved = [this](const ReaderVoiceProfile& stored) { reader->calls.push_back("saved " + stored.name); };
            callbacks.cancelled = [this] { reader->calls.push_back("cancelled"); };
            callbacks.isVoiceInputActive = [this] { return voiceInputActive; };
            editor = std::make_unique<VoiceProfileEditorModel>(*reader, draft, std::move(callbacks));
            // Last in the step, so setting up leaves no entry in the lists the tests compare.
            reader->calls.clear();
        });
    }

    // The titles of the choices offered beside the installed voices: a voice that is missing, or
    // the original one as the way back to it.
    std::vector<std::string> extraTitles() const {
        std::vector<std::string> out;
        for (const auto& option : editor->extraVoiceOptions()) out.push_back(option.title);
        return out;
    }
};

// A companion whose call and voice input a test sets.
class VoiceInputCompanion final : public CompanionDesktopState, public CompanionCallController {
public:
    bool callOpen = false;
    RecordingVoice recordingVoice;

    bool isCallOpen() const override { return callOpen; }
    CompanionVoiceConversation& voice() override { return recordingVoice; }
    std::optional<UUID> callSessionID() const override { return std::nullopt; }
    std::optional<UUID> conversationID() const override { return std::nullopt; }
    CompanionCallController& callController() override { return *this; }
    void endCall(WorkspaceModel&) override {}
    std::optional<WorkspaceTask> monitor() const override { return std::nullopt; }
    void setMonitor(std::optional<WorkspaceTask>) override {}
    std::optional<std::string> endReason() const override { return std::nullopt; }
    void setEndReason(std::optional<std::string>) override {}
    void cancelAttachmentPreparation() override {}
};

}  // namespace

// A profile may outlive its voice on this machine. Opening it must not quietly swap the voice, but
// a sample can't be played until an installed one is chosen.
TEST_F(VoiceProfileEditor, AnUninstalledSavedVoiceIsKeptOfferedAndNotTestable) {
    open("voice.gone");
    onMain([&] {
        EXPECT_FALSE(editor->selectedVoiceIsInstalled());
        EXPECT_EQ(extraTitles(), (std::vector<std::string>{"Unavailable voice \u2014 voice.gone"}));
        EXPECT_EQ(editor->unavailableVoiceNote(), VoiceProfileEditorModel::savedVoiceMissingNote);
        // The same reason serves as the refusal, the help text and the hint, so the disabled
        // button explains itself.
        EXPECT_EQ(editor->previewIssue(), selectInstalled);
        EXPECT_FALSE(editor->isSampleEnabled());
        EXPECT_EQ(editor->sampleHelp(), selectInstalled);
        EXPECT_EQ(editor->sampleHint(), selectInstalled);

        // Choosing an installed voice offers the way back; choosing it restores the first state.
        draft->voiceIdentifier.set("voice.zoe");
        EXPECT_EQ(extraTitles(), (std::vector<std::string>{"Original saved voice \u2014 voice.gone"}));
        EXPECT_FALSE(editor->unavailableVoiceNote());
        EXPECT_TRUE(editor->isSampleEnabled());
        EXPECT_EQ(editor->sampleHelp(), "Test Voice");
        EXPECT_EQ(editor->sampleHint(), "Read a short sample using the current draft");
        draft->voiceIdentifier.set("voice.gone");
        EXPECT_EQ(extraTitles(), (std::vector<std::string>{"Unavailable voice \u2014 voice.gone"}));

        // The missing voice is the one the profile was saved with, so it doesn't block saving.
        // Only the name changes here.
        EXPECT_TRUE(editor->canSave());
        draft->name.set("Dawn");
        EXPECT_TRUE(editor->saveChanges());
    });
    // The Reader's entry bears the name the profile had before the update, and the callback
    // receives the profile with its new name.
    EXPECT_EQ(reader->calls, (std::vector<std::string>{"updateVoiceProfile Morning", "saved Dawn"}));
    // The identifier, the missing voice and the three playback values come through the save
    // unchanged.
    onMain([&] { EXPECT_EQ(reader->voiceProfiles().at(0), (ReaderVoiceProfile{profile.id, "Dawn", "voice.gone", 0.4F, 1.1F, 0.9F})); });
}

TEST_F(VoiceProfileEditor, AChosenVoiceUninstalledMeanwhileCannotBeSaved) {
    open("voice.zoe");
    onMain([&] {
        draft->voiceIdentifier.set("voice.karen");
        // Karen disappears after being chosen. She is now neither installed nor the profile's
        // original voice, so neither reason for accepting a voice holds, and the save is refused.
        reader->install({voices::ava, voices::zoe});
        EXPECT_EQ(editor->unavailableVoiceNote(), VoiceProfileEditorModel::chosenVoiceMissingNote);
        EXPECT_EQ(extraTitles(), (std::vector<std::string>{"Unavailable voice \u2014 voice.karen"}));
        EXPECT_FALSE(editor->saveChanges());
        EXPECT_EQ(draft->errorMessage(), keepOrInstalled);
        EXPECT_EQ(editor->message(), keepOrInstalled);
        // The name rules are the Reader's: another profile's name in other letters, only spaces.
        draft->voiceIdentifier.set("voice.zoe");
        draft->name.set("OTHER");
        EXPECT_FALSE(editor->saveChanges());
        EXPECT_EQ(draft->errorMessage(), "A Voice Profile with that name already exists.");
        draft->name.set("   ");
        // canSave doesn't look at the name, so the button stays usable. The refusal comes from
        // saveChanges, which leaves the Reader's reason in the draft.
        EXPECT_TRUE(editor->canSave());
        EXPECT_FALSE(editor->saveChanges());
        EXPECT_EQ(draft->errorMessage(), "Profile names must contain 1\u201380 characters and no control characters.");
    });
    EXPECT_EQ(std::count(reader->calls.begin(), reader->calls.end(), "saved Morning"), 0);
}

// Builds up the message causes from the weakest to the strongest: a failed sample, a refused
// sample, a refused save, then a change to the stored profile. Each must cover the one before it.
TEST_F(VoiceProfileEditor, OneMessageShowsInOrderOfPrecedence) {
    open("voice.zoe");
    onMain([&] {
        // A sample that failed to play.
        ASSERT_TRUE(editor->togglePreview());
        // Acts out the speech engine: the sample begins and then ends without success.
        driver->start();
        driver->finish(false);
        EXPECT_EQ(editor->message(), VoiceProfileEditorModel::sampleFailedMessage);
        // A refused sample hides it.
        voiceInputActive = true;
        EXPECT_FALSE(editor->togglePreview());
        EXPECT_EQ(editor->message(), voiceInput);
        voiceInputActive = false;
        // A refused save hides that.
        draft->name.set("");
        EXPECT_FALSE(editor->saveChanges());
        EXPECT_EQ(editor->message(), "Profile names must contain 1\u201380 characters and no control characters.");
        // A change elsewhere hides everything and bars saving.
        reader->renameVoiceProfile(profile.id, "Renamed");
        EXPECT_EQ(editor->message(), profileChanged);
        EXPECT_FALSE(editor->canSave());
        // Once the profile is gone, that message replaces the one about a change, because there is
        // nothing left to reopen.
        reader->deleteVoiceProfile(profile.id);
        EXPECT_EQ(editor->message(), profileGone);
        EXPECT_FALSE(editor->canSave());
    });
}

TEST_F(VoiceProfileEditor, TheSampleIsRefusedForTheReadersReasonsInItsOrder) {
    open("voice.zoe");
    onMain([&] {
        struct Case {
            const char* name;
            bool input;
            bool otherReading;
            const char* voice;
            float rate;
            std::optional<std::string> expected;
        };
        // Not a number fails any range comparison, so it stands for an unusable rate.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // The refused cases also carry the faults that are tested after them. "voice input first"
        // has all four, and only the first is reported; the next drops voice input and reports the
        // other reading, and so on down to the rate.
        const std::vector<Case> cases = {
            {"free", false, false, "voice.zoe", 0.4F, std::nullopt},
            {"voice input first", true, true, "voice.gone", nan, voiceInput},
            {"then another reading", false, true, "voice.gone", nan, otherReading},
            {"then the voice", false, false, "voice.gone", nan, selectInstalled},
            {"then the values", false, false, "voice.zoe", nan, "Choose valid Rate, Pitch and Volume values before testing."},
            {"a rate below its range", false, false, "voice.zoe", 0.05F, "Choose valid Rate, Pitch and Volume values before testing."},
        };
        for (const Case& c : cases) {
            voiceInputActive = c.input;
            // Started from another source and not as a preview, so the editor can't take it for
            // its own sample.
            if (c.otherReading) reader->start("message-1", "Hello there.", false);
            draft->voiceIdentifier.set(c.voice);
            draft->rate.set(c.rate);
            EXPECT_EQ(editor->previewIssue(), c.expected) << c.name;
            // The button must agree with the reason: enabled exactly when there is none.
            EXPECT_EQ(editor->isSampleEnabled(), !c.expected) << c.name;
            // Ends the other reading, if one was started, so it can't turn up as a reason in the
            // next case.
            reader->stop(ReaderPlaybackOutcome::interrupted);
        }
    });
}

TEST_F(VoiceProfileEditor, TheSampleTogglesAndASaveStopsItOnlyWhenItSucceeds) {
    open("voice.zoe");
    onMain([&] {
        EXPECT_EQ(editor->previewTitle(), "Test Voice");
        EXPECT_TRUE(editor->togglePreview());
        EXPECT_EQ(editor->previewTitle(), "Stop Test");
        EXPECT_EQ(editor->sampleSymbol(), "stop.fill");
        EXPECT_EQ(editor->sampleHelp(), "Stop Test");
        EXPECT_EQ(editor->sampleHint(), "Stop this editor\u2019s voice sample");
        // Its own sample is no "other reading".
        EXPECT_FALSE(editor->previewIssue());
        // The second press stops the sample and still returns true: the result says that the press
        // was carried out, not that something is playing.
        EXPECT_TRUE(editor->togglePreview());
        EXPECT_EQ(editor->previewTitle(), "Test Voice");
        // With nothing playing there is nothing to stop, so it returns false and adds no entry to
        // the list below.
        EXPECT_FALSE(editor->stopPreview());

        EXPECT_TRUE(editor->togglePreview());
        // Collides with the stored "Other" apart from case. A refused save keeps the editor open,
        // so the sample goes on playing.
        draft->name.set("other");
        EXPECT_FALSE(editor->saveChanges());
        EXPECT_TRUE(editor->isPreviewPlaying());
        draft->name.set("Noon");
        EXPECT_TRUE(editor->saveChanges());
        EXPECT_FALSE(editor->isPreviewPlaying());
        // The refusal of "other" left an error in the draft, and the successful save clears it.
        EXPECT_FALSE(draft->errorMessage());

        EXPECT_TRUE(editor->togglePreview());
        editor->cancel();
        EXPECT_FALSE(editor->isPreviewPlaying());
    });
    // The order matters as much as the entries. A successful save updates the profile first, then
    // stops the sample, and only then tells its owner; cancelling likewise stops the sample before
    // the callback.
    EXPECT_EQ(reader->calls, (std::vector<std::string>{
                                 "startVoiceProfilePreview voice.zoe", "stop interrupted",                   // pressed twice
                                 "startVoiceProfilePreview voice.zoe", "updateVoiceProfile Morning",        // refused save
                                 "updateVoiceProfile Morning", "stop interrupted", "saved Noon",            // successful save
                                 "startVoiceProfilePreview voice.zoe", "stop interrupted", "cancelled",     // cancel
                             }));
}

// Tries each cause alone, putting the previous one back first, so that a true result can have only
// one source.
TEST(VoiceProfileEditorInputCheck, TheCompanionHoldsTheAudioWhileACallOrVoiceInputRuns) {
    auto companion = std::make_shared<VoiceInputCompanion>();
    // Made once and asked again after each change, so it must read the companion's state at the
    // time of the call.
    const auto check = VoiceProfileEditorModel::companionVoiceInputCheck(companion);
    EXPECT_FALSE(check());
    companion->callOpen = true;
    EXPECT_TRUE(check());
    companion->callOpen = false;
    companion->recordingVoice.active = true;
    EXPECT_TRUE(check());
    companion->recordingVoice.active = false;
    // A held capture is enough by itself, even an empty one with the voice not active.
    companion->recordingVoice.held = CompanionVoiceConversation::Capture{};
    EXPECT_TRUE(check());
    companion->recordingVoice.held.reset();
    using S = CompanionVoiceInputState;
    // Only the three stages in which input is under way count. Ready and failed leave the audio
    // free, just as idle does.
    for (const auto& [state, active] : std::vector<std::pair<S, bool>>{
             {S::idle, false}, {S::preparing, true}, {S::listening, true}, {S::finalizing, true}, {S::ready, false}, {S::failed, false}}) {
        companion->recordingVoice.input = state;
        EXPECT_EQ(check(), active) << static_cast<int>(state);
    }
}

TEST(VoiceProfileEditorDraftTests, ObserversHearOnlyRealChanges) {
    TestExecutor executor;
    executor.post([&] {
        VoiceProfileEditorDraft draft(executor, ReaderVoiceProfile{UUID::random(), "A", "voice.zoe", 0.5F, 1.0F, 1.0F});
        int heard = 0;
        // Counts only the phase after a change, so a change announced in more than one phase still
        // adds one.
        auto subscription = draft.registrar.observe("", [&](std::string_view, ObservationPhase phase) { heard += phase == ObservationPhase::didChange; });
        // This and the two sets below repeat the values the draft already holds, including an
        // error that was never set, so nothing may be announced.
        draft.name.set("A");
        draft.rate.set(0.5F);
        draft.errorMessage.set(std::nullopt);
        EXPECT_EQ(heard, 0);
        draft.rate.set(0.51F);
        draft.errorMessage.set(std::string("x"));
        draft.errorMessage.set(std::string("x"));
        // The new rate and the first "x" make two; the second "x" equals the value already there
        // and adds nothing.
        EXPECT_EQ(heard, 2);
    });
    executor.runUntilIdle();
}
