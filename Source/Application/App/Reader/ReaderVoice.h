#pragma once

#include <string>

#include "Reader/ReaderVoiceQuality.h"

namespace korvel {

// One voice the speech synthesiser can use now. `identifier` is the synthesiser's own name for it
// and the voice's identity; equality covers every field.
struct ReaderVoice {
    std::string identifier;
    std::string name;
    std::string language;  // the synthesiser's language tag, such as "en-US"
    ReaderVoiceQuality quality = ReaderVoiceQuality::standard;

    friend bool operator==(const ReaderVoice&, const ReaderVoice&) = default;
};

}  // namespace korvel
