#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// One utterance for a speech driver: always one chunk of a reading, its text already prepared for
// speech. Two requests are equal when every field is; the floats compare by exact value.
struct ReaderSpeechRequest {
    UUID utteranceID;                              // every driver report about the utterance names it
    std::string text;
    std::optional<std::string> voiceIdentifier;    // absent: the synthesiser's default voice
    float rate = 0.5f;                             // the synthesiser's own scale, 0.1 to 1.0
    float pitch = 1.0f;                            // multiplier, 0.5 to 2.0
    float volume = 1.0f;                           // 0.0 to 1.0
    bool requiresExactVoice = false;               // fail rather than fall back to the default voice

    friend bool operator==(const ReaderSpeechRequest&, const ReaderSpeechRequest&) = default;
};

}  // namespace korvel
