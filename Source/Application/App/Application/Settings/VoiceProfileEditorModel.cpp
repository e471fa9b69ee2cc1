/*
 * Derives the voice editor's display and button behaviour from the Reader and the draft. The
 * queries combine the stored profiles, the installed voices, the current playback and the voice
 * input check, so they follow changes without any cached copy. The sample button's state rests on
 * whether this draft's sample is playing and, if not, on the first reason that prevents one.
 * Saving and cancelling stop that sample before they notify the owner.
 */
#include "Application/Settings/VoiceProfileEditorModel.h"

#include <cmath>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Settings/VoiceProfileEditorDraft.h"
#include "Reader/ReaderService.h"
#include "Reader/ReaderVoiceProfilePreviewError.h"

namespace korvel {

namespace {

// Both bounds are inclusive; NaN and infinities are rejected.
bool within(float value, float lowest, float highest) { return std::isfinite(value) && value >= lowest && value <= highest; }

std::string previewMessage(ReaderVoiceProfilePreviewError::Case kind) { return ReaderVoiceProfilePreviewError(kind).description(); }

}  // namespace

VoiceProfileEditorModel::VoiceProfileEditorModel(ReaderService& reader, std::shared_ptr<VoiceProfileEditorDraft> draft, Callbacks callbacks)
    : reader_(reader), draft_(std::move(draft)), callbacks_(std::move(callbacks)) {
    // A caller's own check takes precedence; the shared companion is used only when none was
    // given.
    if (!callbacks_.isVoiceInputActive) callbacks_.isVoiceInputActive = companionVoiceInputCheck(CompanionDesktopState::shared());
}

// The returned function shares ownership of the companion, so it stays usable after the caller
// lets go of its pointer. A null companion counts as no voice input. The state is read at each
// call, not when the function is made.
std::function<bool()> VoiceProfileEditorModel::companionVoiceInputCheck(std::shared_ptr<CompanionDesktopState> companion) {
    return [companion = std::move(companion)] {
        if (!companion) return false;
        if (companion->isCallOpen()) return true;
        CompanionVoiceConversation& voice = companion->voice();
        if (voice.isConversationActive()) return true;
        if (voice.capture()) return true;
        const CompanionVoiceInputState state = voice.inputState();
        return state == CompanionVoiceInputState::preparing || state == CompanionVoiceInputState::listening ||
               state == CompanionVoiceInputState::finalizing;
    };
}

bool VoiceProfileEditorModel::voiceInputActive() const { return callbacks_.isVoiceInputActive && callbacks_.isVoiceInputActive(); }

bool VoiceProfileEditorModel::selectedVoiceIsInstalled() const { return reader_.voiceCatalog().voice(draft_->voiceIdentifier()) != nullptr; }

// Asking by draft id means that another editor's sample does not count as this one's.
bool VoiceProfileEditorModel::isPreviewPlaying() const { return reader_.isVoiceProfilePreviewActive(draft_->id); }

std::string VoiceProfileEditorModel::previewTitle() const { return isPreviewPlaying() ? "Stop Test" : "Test Voice"; }

// The first reason found wins: with voice input active and a rate out of range, the message is
// about voice input.
std::optional<std::string> VoiceProfileEditorModel::previewIssue() const {
    using Case = ReaderVoiceProfilePreviewError::Case;
    if (voiceInputActive()) return previewMessage(Case::voiceInputActive);
    // The Reader is also busy while this editor's own sample plays, so that case is exempt.
    if (!reader_.activity().isIdle() && !isPreviewPlaying()) return previewMessage(Case::otherReadingActive);
    if (!selectedVoiceIsInstalled()) return previewMessage(Case::voiceUnavailable);
    if (!within(draft_->rate(), ReaderService::minimumRate, ReaderService::maximumRate) ||
        !within(draft_->pitch(), ReaderService::minimumPitch, ReaderService::maximumPitch) ||
        !within(draft_->volume(), ReaderService::minimumVolume, ReaderService::maximumVolume)) {
        return previewMessage(Case::invalidPlaybackValues);
    }
    return std::nullopt;
}

// The Reader offers its last completion whatever its source, so the source id is compared to keep
// another reading's failure out of this editor. While the sample plays, an earlier failure is
// hidden.
std::optional<std::string> VoiceProfileEditorModel::previewFailureMessage() const {
    if (isPreviewPlaying()) return std::nullopt;
    const std::optional<ReaderPlaybackCompletion>& completion = reader_.lastPlaybackCompletion();
    if (completion && completion->sourceID == ReaderService::voiceProfilePreviewSourceID(draft_->id) &&
        completion->outcome == ReaderPlaybackOutcome::failed) {
        return std::string(sampleFailedMessage);
    }
    return std::nullopt;
}

// If the draft has voice "a", the profile was saved with "b" and neither is installed, the result
// is "a" then "b". If both are "a", the `saved != chosen` test keeps it from being listed twice.
std::vector<ReaderVoiceOption> VoiceProfileEditorModel::extraVoiceOptions() const {
    std::vector<ReaderVoiceOption> extras;
    const std::string& chosen = draft_->voiceIdentifier();
    const std::string& saved = draft_->original.voiceIdentifier;
    if (!selectedVoiceIsInstalled()) extras.push_back({chosen, "Unavailable voice \u2014 " + chosen});
    if (saved != chosen && reader_.voiceCatalog().voice(saved) == nullptr) extras.push_back({saved, "Original saved voice \u2014 " + saved});
    return extras;
}

std::vector<ReaderVoiceOptionGroup> VoiceProfileEditorModel::voiceGroups() const { return readerVoiceOptionGroups(reader_.voiceCatalog()); }

std::optional<std::string> VoiceProfileEditorModel::unavailableVoiceNote() const {
    if (selectedVoiceIsInstalled()) return std::nullopt;
    // The wording depends on whether the missing voice is the one the profile was opened with;
    // only the other note can offer the saved voice as a way back.
    return std::string(draft_->voiceIdentifier() == draft_->original.voiceIdentifier ? savedVoiceMissingNote : chosenVoiceMissingNote);
}

// The conflict with the stored profile comes first because it is also what disables saving.
std::optional<std::string> VoiceProfileEditorModel::message() const {
    if (auto issue = draft_->sourceIssue(reader_)) return issue;
    if (const auto& error = draft_->errorMessage()) return error;
    if (const auto& error = draft_->previewErrorMessage()) return error;
    return previewFailureMessage();
}

// Looks only at the stored profile; an Error raised by the save itself reaches the user through
// `message`.
bool VoiceProfileEditorModel::canSave() const { return !draft_->sourceIssue(reader_).has_value(); }

// A playing sample keeps the button enabled whatever `previewIssue` says, for example when voice
// input has begun, so that it can still be stopped.
bool VoiceProfileEditorModel::isSampleEnabled() const { return isPreviewPlaying() || !previewIssue().has_value(); }

std::string VoiceProfileEditorModel::sampleSymbol() const { return isPreviewPlaying() ? "stop.fill" : "speaker.wave.2"; }

std::string VoiceProfileEditorModel::sampleHelp() const {
    if (isPreviewPlaying()) return "Stop Test";
    return previewIssue().value_or("Test Voice");
}

std::string VoiceProfileEditorModel::sampleHint() const {
    if (isPreviewPlaying()) return "Stop this editor\u2019s voice sample";
    return previewIssue().value_or("Read a short sample using the current draft");
}

// The stop call names no source, so the guard is what keeps this from ending a reading that is not
// this editor's sample.
bool VoiceProfileEditorModel::stopPreview() {
    if (!isPreviewPlaying()) return false;
    reader_.stop(ReaderPlaybackOutcome::interrupted);
    return true;
}

bool VoiceProfileEditorModel::togglePreview() {
    if (isPreviewPlaying()) return stopPreview();
    // Voice input is checked again at the press, so the Reader gets the present state and not the
    // one the button was last drawn with.
    return draft_->testVoice(reader_, voiceInputActive());
}

// The save goes first: if it fails, the sample plays on, `saved` is not called and the draft holds
// the error.
bool VoiceProfileEditorModel::saveChanges() {
    const std::optional<ReaderVoiceProfile> stored = draft_->save(reader_);
    if (!stored) return false;
    stopPreview();
    if (callbacks_.saved) callbacks_.saved(*stored);
    return true;
}

// Nothing needs undoing in the Reader, since unsaved edits exist only in the draft.
void VoiceProfileEditorModel::cancel() {
    stopPreview();
    if (callbacks_.cancelled) callbacks_.cancelled();
}

}  // namespace korvel
