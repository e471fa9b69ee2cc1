#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Settings/ReaderVoiceOptions.h"
#include "Reader/ReaderVoice.h"
#include "Reader/ReaderVoiceProfile.h"

namespace korvel {

class ReaderService;
class SettingsViewState;
class VoiceProfileEditorDraft;

// What the Reader settings page shows and does: the voice picker, the voice in use and its
// status, the voice test, the saved profiles with their row actions and notices, the name prompt
// (`voiceProfileEditor` of the view state) and the profile editor (`editingVoiceProfile`). Every
// value is read from the Reader and the view state at the call; every change goes through them.
// Main thread only; both must outlive it.
class ReaderPageModel final {
public:
    static constexpr const char* testSourceID = "settings-reader-preview";
    static constexpr const char* sampleText = "The quick brown fox jumps over the lazy dog.";
    static constexpr const char* emptyProfilesText = "Save a voice together with its rate, pitch and volume for reuse.";
    static constexpr const char* nameAlertMessage = "The profile will store the voice, rate, pitch and volume.";

    // `formatValue` shows a rate, pitch or volume with exactly two fraction digits in the user's
    // locale; the default writes them with a full stop.
    ReaderPageModel(ReaderService& reader, SettingsViewState& state, std::function<std::string(float)> formatValue = {});

    ReaderService& reader() const { return reader_; }
    SettingsViewState& state() const { return state_; }
    std::string formatted(float value) const { return formatValue_(value); }

    // ---- Voice ----
    std::vector<ReaderVoiceOptionGroup> voiceOptions() const;
    void selectVoice(const std::string& identifier);
    // The selected voice when installed, else the recommended one; none without voices.
    std::optional<ReaderVoice> voiceInUse() const;
    std::string voiceStatus() const;
    bool voiceStatusIsWarning() const;

    // ---- Playback ----
    bool canTestVoice() const;
    void testVoice();
    // Only while a preview (of any source) is being spoken.
    bool canStopTest() const;
    void stopTest();
    void resetReader();
    std::optional<std::string> testProgressLabel() const;
    // Stops the page's own voice test; nothing else.
    void pageDisappeared();

    // ---- Profiles ----
    std::vector<ReaderVoiceProfile> profiles() const;
    // "<n> saved".
    std::string savedCountText() const;
    bool canSaveProfile() const;
    void beginSavingProfile();
    void beginRenaming(const ReaderVoiceProfile& profile);
    void beginEditing(const ReaderVoiceProfile& profile);
    void apply(const ReaderVoiceProfile& profile);
    void remove(const ReaderVoiceProfile& profile);
    bool isCurrent(const ReaderVoiceProfile& profile) const;
    bool voiceIsInstalled(const ReaderVoiceProfile& profile) const;
    std::string voiceDescription(const ReaderVoiceProfile& profile) const;
    // "Rate 0.50 · Pitch 1.00 · Volume 1.00".
    std::string playbackValuesText(const ReaderVoiceProfile& profile) const;
    std::optional<std::string> storageWarning() const;
    std::optional<std::string> notice() const;

    // ---- Name prompt ----
    bool isNameAlertShown() const;
    std::string nameAlertTitle() const;
    std::string nameAlertPrimaryTitle() const;
    std::string nameDraft() const;
    void setNameDraft(std::string draft);
    // The draft holds more than white space.
    bool canCommitName() const;
    // Saves or renames with the untrimmed draft; the notice tells the outcome. The prompt closes
    // either way.
    void commitVoiceProfileEditor();
    void dismissNameAlert();

    // ---- Profile editor ----
    std::shared_ptr<VoiceProfileEditorDraft> editingDraft() const;
    void editorSaved(const ReaderVoiceProfile& stored);
    void editorCancelled();

private:
    void setNotice(std::string text);

    ReaderService& reader_;
    SettingsViewState& state_;
    std::function<std::string(float)> formatValue_;
};

}  // namespace korvel
