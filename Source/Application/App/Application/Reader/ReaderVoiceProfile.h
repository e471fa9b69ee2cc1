#pragma once

#include <string>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// One saved voice profile: a name for a voice with its rate, pitch and volume. Identified by
// `id`; equality covers every field, the floats compared exactly.
struct ReaderVoiceProfile {
    UUID id;
    std::string name;
    std::string voiceIdentifier;
    float rate = 0.5F;
    float pitch = 1.0F;
    float volume = 1.0F;

    friend bool operator==(const ReaderVoiceProfile&, const ReaderVoiceProfile&) = default;
};

// The keys "id" (upper-case UUID text), "name", "pitch", "rate", "voiceIdentifier" and "volume",
// all required when read; other keys are passed over.
JSON toJSON(const ReaderVoiceProfile& profile);
void fromJSON(const JSON& json, ReaderVoiceProfile& out);

}  // namespace korvel
