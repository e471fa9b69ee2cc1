/*
 * Turns each reason voice input can fail into finished text that names the problem and what the
 * user can still do, so callers can show it unchanged.
 */
#include "Companion/CompanionVoiceInputError.h"

namespace korvel {

std::string CompanionVoiceInputError::description() const {
    switch (kind_) {
        case Kind::microphoneDenied:
            return "Microphone access is unavailable. Allow KORVEL in Settings → Privacy & Security → Microphone, then try again.";
        case Kind::unavailable:
            return "On-device speech recognition is unavailable on this computer. You can still type your message.";
        case Kind::unsupportedLocale:
            return "On-device speech recognition does not support this language. Choose another language in Companion settings.";
        case Kind::audioUnavailable:
            return "The microphone is unavailable or has an unsupported audio format. Check your computer’s input device and try again.";
        case Kind::audioOverflow:
            return "Voice input could not keep up with the microphone. Recording has stopped; please try again.";
        case Kind::audioConversion:
            return "The microphone audio could not be prepared for speech recognition. Please try another input device.";
    }
    // Reached only if kind_ holds a value outside the enumerators, because each of the six returns
    // above. A new kind without its own case would end here with empty text.
    return {};
}

}  // namespace korvel
