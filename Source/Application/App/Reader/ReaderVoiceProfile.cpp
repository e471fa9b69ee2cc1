/*
 * Converts voice profiles to and from JSON, and a whole list to and from versioned UTF-8 bytes.
 * The collection functions rely on the per-profile pair for each element, and the three float
 * fields pass through the single-precision helpers in both directions. Names, ranges and
 * duplicates are not checked here.
 */
#include "Reader/ReaderVoiceProfile.h"

#include "Foundation/SinglePrecisionJSON.h"
#include "KORVELCore/Foundation/JSONReader.h"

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

// Fields are read into a local profile and moved out at the end, so a missing key or wrong type
// throws with `out` unchanged.
void fromJSON(const JSON& json, ReaderVoiceProfile& out) {
    const JSONObjectReader reader(json);
    ReaderVoiceProfile profile;
    reader.required("id", profile.id);
    reader.required("name", profile.name);
    reader.required("voiceIdentifier", profile.voiceIdentifier);
    profile.rate = singlePrecisionFromJSON(reader.required<JSON>("rate"));
    profile.pitch = singlePrecisionFromJSON(reader.required<JSON>("pitch"));
    profile.volume = singlePrecisionFromJSON(reader.required<JSON>("volume"));
    out = std::move(profile);
}

std::vector<std::uint8_t> ReaderVoiceProfileCollection::encode(const std::vector<ReaderVoiceProfile>& profiles) {
    // The library's objects keep their keys sorted, so the text is in the stored key order.
    JSON collection = JSON::object();
    collection["profiles"] = toJSON(profiles);
    collection["schemaVersion"] = schemaVersion;
    const std::string text = collection.dump();
    return {text.begin(), text.end()};
}

std::vector<ReaderVoiceProfile> ReaderVoiceProfileCollection::decode(const std::vector<std::uint8_t>& data) {
    const JSON json = readJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    const JSONObjectReader reader(json);
    // The version is tested before the profiles are read, so data of another version fails with
    // this error and not with one about the shape of its profiles.
    if (reader.required<std::int64_t>("schemaVersion") != schemaVersion) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "unsupported schema version");
    }
    return reader.required<std::vector<ReaderVoiceProfile>>("profiles");
}

}  // namespace korvel
