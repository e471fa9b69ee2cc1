/*
 * Converts a voice profile to and from a JSON object; both directions must use the same six keys,
 * and the three floats pass through the matching single-precision helpers.
 */
#include "Application/Reader/ReaderVoiceProfile.h"

#include "Application/SinglePrecisionJSON.h"

namespace korvel {

JSON toJSON(const ReaderVoiceProfile& profile) {
    return JSONObjectWriter()
        .field("id", profile.id)
        .field("name", profile.name)
        .field("voiceIdentifier", profile.voiceIdentifier)
        .field("rate", singlePrecisionJSON(profile.rate))
        .field("pitch", singlePrecisionJSON(profile.pitch))
        .field("volume", singlePrecisionJSON(profile.volume))
        .take();
}

void fromJSON(const JSON& json, ReaderVoiceProfile& out) {
    const JSONObjectReader reader(json);
    // Filled separately and moved out last, so a read that throws leaves the caller's `out` as it
    // was.
    ReaderVoiceProfile profile;
    reader.required("id", profile.id);
    reader.required("name", profile.name);
    reader.required("voiceIdentifier", profile.voiceIdentifier);
    profile.rate = singlePrecisionFromJSON(reader.required<JSON>("rate"));
    profile.pitch = singlePrecisionFromJSON(reader.required<JSON>("pitch"));
    profile.volume = singlePrecisionFromJSON(reader.required<JSON>("volume"));
    out = std::move(profile);
}

}  // namespace korvel
