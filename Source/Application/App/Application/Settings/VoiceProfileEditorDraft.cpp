/*
 * Holds the edited copy of a voice profile and hands it to the Reader, either to store it or to
 * speak a sample. Edits stay in observed fields until a save sends them along with the untouched
 * original. Saving and sampling both turn an Error into a message, each in its own field, so
 * success in one does not clear the other's message.
 */
#include "Application/Settings/VoiceProfileEditorDraft.h"

#include "Reader/ReaderService.h"
#include "Reader/ReaderVoiceProfileError.h"
#include "Reader/ReaderVoiceProfilePreviewError.h"

namespace korvel {

VoiceProfileEditorDraft::VoiceProfileEditorDraft(Executor& mainExecutor, const ReaderVoiceProfile& profile)
    : registrar(mainExecutor),
      id(UUID::random()),
      original(profile),
      name(registrar, "name", profile.name),
      voiceIdentifier(registrar, "voiceIdentifier", profile.voiceIdentifier),
      rate(registrar, "rate", profile.rate),
      pitch(registrar, "pitch", profile.pitch),
      volume(registrar, "volume", profile.volume) {}

ReaderVoiceProfile VoiceProfileEditorDraft::edited() const {
    return ReaderVoiceProfile{original.id, name(), voiceIdentifier(), rate(), pitch(), volume()};
}

// The profile is found by id and then compared as a whole: the same id with another name gives
// `profileChanged`, and no such id gives `profileNotFound`.
std::optional<std::string> VoiceProfileEditorDraft::sourceIssue(const ReaderService& reader) const {
    for (const ReaderVoiceProfile& profile : reader.voiceProfiles()) {
        if (profile.id != original.id) continue;
        if (profile == original) return std::nullopt;
        return ReaderVoiceProfileError(ReaderVoiceProfileError::Case::profileChanged).description();
    }
    return ReaderVoiceProfileError(ReaderVoiceProfileError::Case::profileNotFound).description();
}

// Only Error becomes a message; an exception of another type passes on to the caller.
std::optional<ReaderVoiceProfile> VoiceProfileEditorDraft::save(ReaderService& reader) {
    try {
        ReaderVoiceProfile stored = reader.updateVoiceProfile(edited(), original);
        errorMessage.set(std::nullopt);
        return stored;
    } catch (const Error& error) {
        errorMessage.set(error.description());
        return std::nullopt;
    }
}

bool VoiceProfileEditorDraft::testVoice(ReaderService& reader, bool voiceInputActive) {
    try {
        // The draft's `id`, not the profile's, is handed over, so the sample belongs to this
        // editing session.
        reader.startVoiceProfilePreview(id, voiceIdentifier(), rate(), pitch(), volume(), voiceInputActive);
        previewErrorMessage.set(std::nullopt);
        return true;
    } catch (const Error& error) {
        previewErrorMessage.set(error.description());
        return false;
    }
}

}  // namespace korvel
