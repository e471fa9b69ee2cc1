/*
 * Supplies the fixed English sentence for each reason a voice profile can be refused, chosen by
 * the stored case.
 */
#include "Reader/ReaderVoiceProfileError.h"

namespace korvel {

std::string ReaderVoiceProfileError::description() const {
    switch (case_) {
        // The limit of 80 repeats the one in `validatedName`, so the two must change together.
        case Case::invalidName: return "Profile names must contain 1–80 characters and no control characters.";
        case Case::duplicateName: return "A Voice Profile with that name already exists.";
        case Case::invalidVoiceIdentifier: return "The Voice Profile does not contain a valid voice identifier.";
        case Case::invalidPlaybackValues: return "The Voice Profile contains an unsupported playback value.";
        case Case::duplicateIdentifier: return "The Voice Profile collection contains a duplicate identifier.";
        case Case::profileNotFound: return "The Voice Profile is no longer available.";
        case Case::profileChanged:
            return "This Voice Profile changed while it was being edited. Close and reopen the editor before saving.";
        case Case::replacementVoiceUnavailable: return "Select an installed voice, or keep the profile’s original saved voice.";
    }
    // Each of the eight cases returns above, so only a value outside the enum gets the empty text.
    return {};
}

}  // namespace korvel
