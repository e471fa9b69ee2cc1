/*
 * Supplies the fixed message for each reason a voice sample could not start.
 */
#include "Reader/ReaderVoiceProfilePreviewError.h"

namespace korvel {

std::string ReaderVoiceProfilePreviewError::description() const {
    switch (case_) {
        case Case::voiceUnavailable: return "Select an installed voice to test it.";
        case Case::invalidPlaybackValues: return "Choose valid Rate, Pitch and Volume values before testing.";
        case Case::otherReadingActive: return "Another reading is in progress. Stop it before testing this voice.";
        case Case::voiceInputActive: return "Finish voice input or Voice Chat before testing a voice.";
    }
    // All four cases return above; only a value outside the enum gets the empty text.
    return {};
}

}  // namespace korvel
