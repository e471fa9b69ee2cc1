/*
 * Carries the Reader page's actions to the ReaderService and its prompts and notices to the view
 * state, keeping no copy of either. The name prompt is open exactly while voiceProfileEditor holds
 * a value: beginSavingProfile or beginRenaming sets it, and commitVoiceProfileEditor or
 * dismissNameAlert clears it. The profile editor works the same way through editingVoiceProfile.
 * Profile actions turn an Error from the Reader into the notice text, so the page learns of
 * success and failure in the same place.
 */
#include "Application/Settings/ReaderPageModel.h"

#include <cstdio>

#include "Application/Settings/SettingsViewState.h"
#include "Application/Settings/VoiceProfileEditorDraft.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Error.h"
#include "Reader/ReaderService.h"

namespace korvel {

namespace {

std::string twoFractionDigits(float value) {
    // The longest finite float needs 43 characters with sign and two decimals, so 64 bytes hold
    // any value. 0.5 becomes "0.50".
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
    return text;
}

}  // namespace

// An empty function is replaced by twoFractionDigits, so formatted can call formatValue_ without a
// check.
ReaderPageModel::ReaderPageModel(ReaderService& reader, SettingsViewState& state, std::function<std::string(float)> formatValue)
    : reader_(reader), state_(state), formatValue_(formatValue ? std::move(formatValue) : twoFractionDigits) {}

// ---- Voice ----

std::vector<ReaderVoiceOptionGroup> ReaderPageModel::voiceOptions() const { return readerVoiceOptionGroups(reader_.voiceCatalog()); }

void ReaderPageModel::selectVoice(const std::string& identifier) { reader_.setSelectedVoiceIdentifier(identifier); }

std::optional<ReaderVoice> ReaderPageModel::voiceInUse() const { return reader_.effectiveVoice(); }

std::string ReaderPageModel::voiceStatus() const { return reader_.voiceStatus(); }

bool ReaderPageModel::voiceStatusIsWarning() const { return reader_.isUsingFallbackVoice(); }

// ---- Playback ----

bool ReaderPageModel::canTestVoice() const { return !reader_.voiceCatalog().voices.empty(); }

void ReaderPageModel::testVoice() {
    // Checked again here, so a call while the catalogue has no voices starts nothing.
    if (canTestVoice()) reader_.start(testSourceID, sampleText, true);
}

bool ReaderPageModel::canStopTest() const {
    const ReaderActivity activity = reader_.activity();
    return activity.kind == ReaderActivity::Kind::speaking && activity.isPreview;
}

void ReaderPageModel::stopTest() { reader_.stop(ReaderPlaybackOutcome::interrupted); }

void ReaderPageModel::resetReader() { reader_.resetPreferences(false); }

std::optional<std::string> ReaderPageModel::testProgressLabel() const { return reader_.progressLabel(testSourceID); }

void ReaderPageModel::pageDisappeared() {
    const ReaderActivity activity = reader_.activity();
    // The source is compared as well, unlike in canStopTest, so a preview started under another
    // source ID goes on when this page closes.
    if (activity.kind == ReaderActivity::Kind::speaking && activity.isPreview && activity.sourceID == testSourceID) {
        reader_.stop(ReaderPlaybackOutcome::interrupted);
    }
}

// ---- Profiles ----

std::vector<ReaderVoiceProfile> ReaderPageModel::profiles() const { return reader_.voiceProfiles(); }

std::string ReaderPageModel::savedCountText() const { return std::to_string(reader_.voiceProfiles().size()) + " saved"; }

bool ReaderPageModel::canSaveProfile() const { return voiceInUse().has_value(); }

void ReaderPageModel::beginSavingProfile() {
    // The name is cleared before the editor is set, because setting the editor is what shows the
    // prompt. In the other order the prompt could first appear with the name left from last time.
    state_.voiceProfileNameDraft.set(std::string());
    state_.voiceProfileEditor.set(VoiceProfileEditor::save());
}

void ReaderPageModel::beginRenaming(const ReaderVoiceProfile& profile) {
    state_.voiceProfileNameDraft.set(profile.name);
    // Only the profile's ID is kept for the commit; the old name serves as the starting text of
    // the draft.
    state_.voiceProfileEditor.set(VoiceProfileEditor::rename(profile.id));
}

void ReaderPageModel::beginEditing(const ReaderVoiceProfile& profile) {
    // A new draft object is made for each edit, so changes left in a cancelled one do not come
    // back.
    state_.editingVoiceProfile.set(std::make_shared<VoiceProfileEditorDraft>(reader_.registrar().executor(), profile));
}

void ReaderPageModel::apply(const ReaderVoiceProfile& profile) {
    try {
        reader_.applyVoiceProfile(profile.id);
    } catch (const Error& error) {
        // Returns here so that the success text below does not replace the error. Exceptions other
        // than Error pass on to the caller.
        setNotice(error.description());
        return;
    }
    // Asked only after the profile has been applied, since the answer depends on the voice that is
    // now selected.
    if (reader_.isUsingFallbackVoice()) {
        setNotice("Applied " + profile.name + ". Its saved voice is unavailable, so KORVEL is using the current-host fallback.");
    } else {
        setNotice("Applied " + profile.name + ".");
    }
}

void ReaderPageModel::remove(const ReaderVoiceProfile& profile) {
    try {
        reader_.deleteVoiceProfile(profile.id);
    } catch (const Error& error) {
        setNotice(error.description());
        return;
    }
    setNotice("Deleted " + profile.name + ".");
}

bool ReaderPageModel::isCurrent(const ReaderVoiceProfile& profile) const { return reader_.voiceProfileMatchesCurrentSettings(profile); }

bool ReaderPageModel::voiceIsInstalled(const ReaderVoiceProfile& profile) const {
    // Looks up the profile's own voice, whichever voice is selected at present.
    return reader_.voiceCatalog().voice(profile.voiceIdentifier) != nullptr;
}

std::string ReaderPageModel::voiceDescription(const ReaderVoiceProfile& profile) const { return reader_.voiceDescription(profile); }

std::string ReaderPageModel::playbackValuesText(const ReaderVoiceProfile& profile) const {
    return "Rate " + formatted(profile.rate) + " \u00B7 Pitch " + formatted(profile.pitch) + " \u00B7 Volume " + formatted(profile.volume);
}

std::optional<std::string> ReaderPageModel::storageWarning() const { return reader_.voiceProfileStorageWarning(); }

std::optional<std::string> ReaderPageModel::notice() const { return state_.voiceProfileNotice(); }

void ReaderPageModel::setNotice(std::string text) { state_.voiceProfileNotice.set(std::move(text)); }

// ---- Name prompt ----

bool ReaderPageModel::isNameAlertShown() const { return state_.voiceProfileEditor().has_value(); }

std::string ReaderPageModel::nameAlertTitle() const {
    const auto& editor = state_.voiceProfileEditor();
    // The title is still defined when no editor is set, so it can be read while the prompt is
    // closed.
    if (!editor) return "Voice Profile";
    return editor->kind == VoiceProfileEditor::Kind::save ? "Save Voice Profile" : "Rename Voice Profile";
}

std::string ReaderPageModel::nameAlertPrimaryTitle() const {
    const auto& editor = state_.voiceProfileEditor();
    return editor && editor->kind == VoiceProfileEditor::Kind::rename ? "Rename" : "Save";
}

std::string ReaderPageModel::nameDraft() const { return state_.voiceProfileNameDraft(); }

void ReaderPageModel::setNameDraft(std::string draft) { state_.voiceProfileNameDraft.set(std::move(draft)); }

// Trims only for the test: "  " cannot be committed, while " A " can and reaches the Reader with
// its spaces.
bool ReaderPageModel::canCommitName() const { return !unicode::trimmingWhitespace(state_.voiceProfileNameDraft()).empty(); }

void ReaderPageModel::commitVoiceProfileEditor() {
    // Copied, so that the steps below work with the prompt as it was when the button was pressed,
    // even if the view state changes on the way.
    const std::optional<VoiceProfileEditor> editor = state_.voiceProfileEditor();
    // A second call after the prompt has closed does nothing, so one press cannot save two
    // profiles.
    if (!editor) return;
    const std::string draft = state_.voiceProfileNameDraft();
    try {
        if (editor->kind == VoiceProfileEditor::Kind::save) {
            const ReaderVoiceProfile stored = reader_.saveCurrentProfile(draft);
            // Uses the name the Reader returned, which is the one stored, and not the typed draft.
            setNotice("Saved " + stored.name + ".");
        } else {
            reader_.renameVoiceProfile(editor->renamedProfile, draft);
            setNotice("Voice Profile renamed.");
        }
    } catch (const Error& error) {
        setNotice(error.description());
    }
    // The prompt's button was pressed, so it closes whatever the outcome.
    state_.voiceProfileEditor.set(std::nullopt);
}

void ReaderPageModel::dismissNameAlert() { state_.voiceProfileEditor.set(std::nullopt); }

// ---- Profile editor ----

std::shared_ptr<VoiceProfileEditorDraft> ReaderPageModel::editingDraft() const { return state_.editingVoiceProfile(); }

// Only reports and closes: the profile passed in has already been stored by the caller.
void ReaderPageModel::editorSaved(const ReaderVoiceProfile& stored) {
    setNotice("Saved " + stored.name + ".");
    state_.editingVoiceProfile.set(nullptr);
}

// Drops the view state's hold on the draft without touching the notice or the Reader.
void ReaderPageModel::editorCancelled() { state_.editingVoiceProfile.set(nullptr); }

}  // namespace korvel
