#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The stored collection of voice profiles: the data under `key`, UTF-8 JSON of exactly
// {"profiles":[…],"schemaVersion":1}, compact, every object's keys in sorted order, floats in
// their shortest text. Encoding throws EncodingError for a value that is not finite.
struct ReaderVoiceProfileCollection {
    static constexpr std::string_view key = "reader.voiceProfiles.v1";
    static constexpr std::int64_t schemaVersion = 1;

    static std::vector<std::uint8_t> encode(const std::vector<ReaderVoiceProfile>& profiles);
    // The profiles in stored order, not yet validated. Throws (JSONReaderError, DecodingError)
    // for text that is not JSON, a missing key, a wrong type or another schema version; unknown
    // keys are passed over.
    static std::vector<ReaderVoiceProfile> decode(const std::vector<std::uint8_t>& data);
};

}  // namespace korvel
