#pragma once

#include <optional>
#include <string>

#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELCore/Foundation/UUID.h"
#include "Reader/ReaderVoiceProfile.h"

namespace korvel {

class ReaderService;

// The copy of one voice profile the profile editor changes until "Save". `id` names this editing
// session (a new one per draft): it keys the editor's voice sample. `original` is the profile as
// it was opened, against which a save checks that nobody changed it meanwhile. Observers hear a
// field only when its value really changes. Bound to the Reader's executor.
class VoiceProfileEditorDraft final {
public:
    VoiceProfileEditorDraft(Executor& mainExecutor, const ReaderVoiceProfile& profile);
    VoiceProfileEditorDraft(const VoiceProfileEditorDraft&) = delete;
    VoiceProfileEditorDraft& operator=(const VoiceProfileEditorDraft&) = delete;

    ObservationRegistrar registrar;
    const UUID id;
    const ReaderVoiceProfile original;
    Observed<std::string> name;
    Observed<std::string> voiceIdentifier;
    Observed<float> rate;
    Observed<float> pitch;
    Observed<float> volume;
    // The message of the last failed save; cleared only by a successful one.
    Observed<std::optional<std::string>> errorMessage{registrar, "errorMessage"};
    // The message of the last refused sample; cleared only by a sample that starts.
    Observed<std::optional<std::string>> previewErrorMessage{registrar, "previewErrorMessage"};

    // None while the opened profile is stored unchanged; otherwise why it may not be saved (it
    // changed, or it is gone).
    std::optional<std::string> sourceIssue(const ReaderService& reader) const;
    // Stores the edits in place of the opened profile; the stored profile, or none with
    // `errorMessage` set.
    std::optional<ReaderVoiceProfile> save(ReaderService& reader);
    // Starts the sample of the edited voice and values; false with `previewErrorMessage` set.
    bool testVoice(ReaderService& reader, bool voiceInputActive);

    // The profile as edited, under the opened profile's identity.
    ReaderVoiceProfile edited() const;
};

}  // namespace korvel
