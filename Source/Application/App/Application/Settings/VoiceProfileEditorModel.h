#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Settings/ReaderVoiceOptions.h"
#include "Reader/ReaderVoiceProfile.h"

namespace korvel {

class CompanionDesktopState;
class ReaderService;
class VoiceProfileEditorDraft;

// What the voice profile editor shows for one draft and what its buttons do: the voice options
// (with the way back to an uninstalled saved voice), the sample button's title, state and help,
// the one message line and the rules for "Save". Derived from the Reader and the draft at every
// call; holds nothing of its own. Main thread only; the Reader and the draft must outlive it.
class VoiceProfileEditorModel final {
public:
    static constexpr const char* savedVoiceMissingNote =
        "This saved voice is not installed on this computer. Keep it for later use or select an installed voice.";
    static constexpr const char* chosenVoiceMissingNote =
        "The selected voice is no longer installed. Select an installed voice or choose the profile\u2019s original saved voice.";
    static constexpr const char* sampleFailedMessage = "This voice sample could not be played. Choose an installed voice and try again.";

    struct Callbacks {
        // With the stored profile, after a successful save.
        std::function<void(const ReaderVoiceProfile&)> saved;
        std::function<void()> cancelled;
        // Whether voice input or a voice conversation holds the audio; asked at every check.
        // None: the application's companion (`companionVoiceInputCheck`).
        std::function<bool()> isVoiceInputActive;
    };

    VoiceProfileEditorModel(ReaderService& reader, std::shared_ptr<VoiceProfileEditorDraft> draft, Callbacks callbacks);

    // True while the companion has a call open, a voice conversation active, a spoken turn being
    // captured, or its voice input preparing, listening or finalising.
    static std::function<bool()> companionVoiceInputCheck(std::shared_ptr<CompanionDesktopState> companion);

    ReaderService& reader() const { return reader_; }
    VoiceProfileEditorDraft& draft() const { return *draft_; }

    bool selectedVoiceIsInstalled() const;
    // This editor's sample is being spoken.
    bool isPreviewPlaying() const;
    // "Stop Test" while the sample plays, else "Test Voice".
    std::string previewTitle() const;
    // Why a sample could not start now, checked as the Reader checks it; none when it could.
    std::optional<std::string> previewIssue() const;
    // Set after this editor's last sample failed, until it plays again or another reading ends.
    std::optional<std::string> previewFailureMessage() const;

    // Before the installed voices: the draft's voice when it is not installed, and the opened
    // profile's voice when the draft left it and it is not installed either.
    std::vector<ReaderVoiceOption> extraVoiceOptions() const;
    std::vector<ReaderVoiceOptionGroup> voiceGroups() const;
    // The note under the picker while the draft's voice is not installed.
    std::optional<std::string> unavailableVoiceNote() const;
    // The first of: the conflict with the stored profile, the save error, the sample error, the
    // failed sample.
    std::optional<std::string> message() const;

    bool canSave() const;
    bool isSampleEnabled() const;
    std::string sampleSymbol() const;
    std::string sampleHelp() const;
    std::string sampleHint() const;

    // Each true when it did something: stopped the sample, started it, saved.
    bool stopPreview();
    bool togglePreview();
    bool saveChanges();
    // Stops the sample, then tells `cancelled`.
    void cancel();

private:
    bool voiceInputActive() const;

    ReaderService& reader_;
    std::shared_ptr<VoiceProfileEditorDraft> draft_;
    Callbacks callbacks_;
};

}  // namespace korvel
