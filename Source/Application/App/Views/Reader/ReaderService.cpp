/*
 * Stores the reader's settings in a UserDefaults and supplies a service that does nothing. The
 * voice identifier is kept as text, the rate, pitch and volume as JSON numbers, and the voice
 * profiles as one JSON array. Each getter reads the store anew, with no cached copy, and absent or
 * unreadable JSON yields a default instead of an error.
 */
#include "Views/Reader/ReaderService.h"

#include <cmath>

#include "Application/Reader/ReaderVoiceProfilePolicy.h"
#include "Application/StandardUserDefaults.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

namespace {

// Playback calls do nothing and the activity stays idle, but the preference accessors inherited
// from ReaderService still read and write the store.
class IdleReaderService final : public ReaderService {
public:
    ReaderActivity activity() const override { return ReaderActivity::idle(); }
    void observeMessageUpdate(const std::string&, const std::string&, bool) override {}
    void stop(ReaderPlaybackOutcome) override {}
    void recoverAfterApplicationActivation() override {}
    std::optional<std::string> progressLabel(const std::string&) const override { return std::nullopt; }
    void toggleMessage(const std::string&, const std::string&, bool) override {}
};

}  // namespace

UserDefaults& ReaderService::preferences() const {
    if (!preferences_) return *standardUserDefaults();
    return *preferences_;
}

// Returns the fallback for a missing key, malformed JSON, a value of another type or a non-finite
// number. Raw 0.75 gives 0.75, whereas "0.75" in quotes is a string and gives the fallback.
float ReaderService::storedFloat(const char* key, float fallback) const {
    const std::optional<std::string> raw = preferences().rawValue(key);
    if (!raw) return fallback;
    try {
        const JSON value = JSON::parse(*raw);
        if (!value.is_number()) return fallback;
        const double number = value.get<double>();
        return std::isfinite(number) ? static_cast<float>(number) : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

// A double holds any finite float exactly, so storedFloat() gets the same value back.
void ReaderService::storeFloat(const char* key, float value) { preferences().setRawValue(key, JSON(static_cast<double>(value)).dump()); }

std::string ReaderService::selectedVoiceIdentifier() const { return preferences().text(voiceIdentifierKey).value_or(""); }
void ReaderService::setSelectedVoiceIdentifier(const std::string& identifier) { preferences().setText(voiceIdentifierKey, identifier); }
float ReaderService::rate() const { return storedFloat(rateKey, 0.5F); }
void ReaderService::setRate(float value) { storeFloat(rateKey, value); }
float ReaderService::pitch() const { return storedFloat(pitchKey, 1.0F); }
void ReaderService::setPitch(float value) { storeFloat(pitchKey, value); }
float ReaderService::volume() const { return storedFloat(volumeKey, 1.0F); }
void ReaderService::setVolume(float value) { storeFloat(volumeKey, value); }

// All or nothing: if the second of three entries fails to decode, the result is empty, not the
// other two.
std::vector<ReaderVoiceProfile> ReaderService::voiceProfiles() const {
    const std::optional<std::string> raw = preferences().rawValue(voiceProfilesKey);
    if (!raw) return {};
    try {
        std::vector<ReaderVoiceProfile> profiles;
        for (const JSON& each : JSON::parse(*raw)) {
            ReaderVoiceProfile profile;
            fromJSON(each, profile);
            profiles.push_back(std::move(profile));
        }
        return profiles;
    } catch (const std::exception&) {
        return {};
    }
}

void ReaderService::replaceVoiceProfiles(const std::vector<ReaderVoiceProfile>& profiles) {
    // Comes before any writing, so a list that makes validate() throw leaves the stored one
    // untouched.
    ReaderVoiceProfilePolicy::validate(profiles);
    JSON list = JSON::array();
    for (const ReaderVoiceProfile& profile : profiles) list.push_back(toJSON(profile));
    preferences().setRawValue(voiceProfilesKey, list.dump());
}

// Removes the keys instead of writing defaults, so the getters return their fallbacks: no voice,
// rate 0.5, pitch and volume 1.0.
void ReaderService::resetPreferences(bool clearProfiles) {
    UserDefaults& store = preferences();
    for (const char* key : {voiceIdentifierKey, rateKey, pitchKey, volumeKey}) store.remove(key);
    if (clearProfiles) store.remove(voiceProfilesKey);
}

std::shared_ptr<ReaderService> ReaderService::makeIdle() { return std::make_shared<IdleReaderService>(); }

}  // namespace korvel
