// The Reader's voice profiles: loading, the operations that store them, and the texts about them.
#include <algorithm>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/UserDefaults.h"
#include "Reader/ReaderService.h"
#include "Reader/ReaderVoiceProfileError.h"
#include "Reader/ReaderVoiceProfilePolicy.h"

namespace korvel {

namespace {

using Case = ReaderVoiceProfileError::Case;

}  // namespace

// Decoding and validation both work on a local list, so data that fails either step is rejected as
// a whole and the profiles in memory stay as they were. With nothing saved, neither the profiles
// nor the warning is touched.
void ReaderService::loadVoiceProfiles() {
    const std::optional<std::vector<std::uint8_t>> data = userDefaults_->data(voiceProfilesKey);
    if (!data) return;
    try {
        std::vector<ReaderVoiceProfile> profiles = ReaderVoiceProfileCollection::decode(*data);
        ReaderVoiceProfilePolicy::validate(profiles);
        storedVoiceProfiles_.set(std::move(profiles));
    } catch (const std::exception&) {
        // The unreadable data stays under its key until a store replaces it or a reset clears it.
        voiceProfileStorageWarning_.set("Saved Voice Profiles could not be read and were not loaded.");
    }
}

// The pointer leads into the stored list itself, so it holds only until the next store replaces
// that list. Callers that go on to change anything take a copy first. Null when no profile has the
// id.
const ReaderVoiceProfile* ReaderService::storedProfile(const UUID& id) const {
    const std::vector<ReaderVoiceProfile>& profiles = storedVoiceProfiles();
    const auto found = std::find_if(profiles.begin(), profiles.end(), [&](const ReaderVoiceProfile& profile) { return profile.id == id; });
    return found == profiles.end() ? nullptr : &*found;
}

std::vector<ReaderVoiceProfile> ReaderService::voiceProfiles() const {
    // Sorts a copy, so the stored order stays the order in which profiles were added. The sort is
    // stable: names that compare equal keep that order.
    std::vector<ReaderVoiceProfile> sorted = storedVoiceProfiles();
    std::stable_sort(sorted.begin(), sorted.end(), [](const ReaderVoiceProfile& a, const ReaderVoiceProfile& b) {
        return unicode::localizedStandardCompare(a.name, b.name) < 0;
    });
    return sorted;
}

// The single way to store: saving, renaming, updating and deleting each edit a copy of the list
// and pass all of it here. Validation throws before the write, so a refused list reaches neither
// the defaults nor memory.
void ReaderService::replaceVoiceProfiles(const std::vector<ReaderVoiceProfile>& profiles) {
    registrar_.assertOnExecutor();
    ReaderVoiceProfilePolicy::validate(profiles);
    // Encoded and written before anything in memory changes, so a failure leaves all as it was.
    userDefaults_->setData(voiceProfilesKey, ReaderVoiceProfileCollection::encode(profiles));
    storedVoiceProfiles_.set(profiles);
    // The write above has replaced whatever data could not be read at loading, so the warning no
    // longer applies.
    voiceProfileStorageWarning_.set(std::nullopt);
}

// Records the voice in effect, not the selected identifier, and throws when there is none. The
// returned profile carries the new id and the validated name, which may differ from the argument.
ReaderVoiceProfile ReaderService::saveCurrentProfile(std::string_view name) {
    const std::optional<ReaderVoice> voice = effectiveVoice();
    if (!voice) throw ReaderVoiceProfileError(Case::invalidVoiceIdentifier);
    ReaderVoiceProfile profile;
    profile.id = UUID::random();
    profile.name = ReaderVoiceProfilePolicy::validatedName(name);
    profile.voiceIdentifier = voice->identifier;
    profile.rate = rate();
    profile.pitch = pitch();
    profile.volume = volume();
    std::vector<ReaderVoiceProfile> profiles = storedVoiceProfiles();
    profiles.push_back(profile);
    replaceVoiceProfiles(profiles);
    return profile;
}

void ReaderService::applyVoiceProfile(const UUID& id) {
    const ReaderVoiceProfile* found = storedProfile(id);
    if (found == nullptr) throw ReaderVoiceProfileError(Case::profileNotFound);
    // A copy: the assignments below must not read a profile that a listener could replace.
    const ReaderVoiceProfile profile = *found;
    // Checked before the first setter, so a profile that fails leaves every setting untouched.
    ReaderVoiceProfilePolicy::validate(profile);
    setSelectedVoiceIdentifier(profile.voiceIdentifier);
    setRate(profile.rate);
    setPitch(profile.pitch);
    setVolume(profile.volume);
}

void ReaderService::renameVoiceProfile(const UUID& id, std::string_view name) {
    std::vector<ReaderVoiceProfile> profiles = storedVoiceProfiles();
    const auto found = std::find_if(profiles.begin(), profiles.end(), [&](const ReaderVoiceProfile& profile) { return profile.id == id; });
    if (found == profiles.end()) throw ReaderVoiceProfileError(Case::profileNotFound);
    // Changes only the local copy; a name that is refused throws here, before anything is stored.
    found->name = ReaderVoiceProfilePolicy::validatedName(name);
    replaceVoiceProfiles(profiles);
}

// `opened` is the profile as it was when editing began, `edited` the wanted result. Both must
// carry the same id, since the id finds the stored profile and is never changed.
ReaderVoiceProfile ReaderService::updateVoiceProfile(const ReaderVoiceProfile& edited, const ReaderVoiceProfile& opened) {
    if (edited.id != opened.id) throw ReaderVoiceProfileError(Case::profileNotFound);
    std::vector<ReaderVoiceProfile> profiles = storedVoiceProfiles();
    const auto found = std::find_if(profiles.begin(), profiles.end(), [&](const ReaderVoiceProfile& profile) { return profile.id == opened.id; });
    if (found == profiles.end()) throw ReaderVoiceProfileError(Case::profileNotFound);
    // Guards against overwriting a newer change: if editing began at rate 0.5 and the stored rate
    // has since become 0.6, the two differ, this throws and 0.6 stays.
    if (!(*found == opened)) throw ReaderVoiceProfileError(Case::profileChanged);
    // The catalog is asked only when the voice changes, so a profile whose voice is no longer
    // installed can still be renamed or given another rate.
    if (edited.voiceIdentifier != opened.voiceIdentifier && voiceCatalog().voice(edited.voiceIdentifier) == nullptr) {
        throw ReaderVoiceProfileError(Case::replacementVoiceUnavailable);
    }
    ReaderVoiceProfile result;
    result.id = opened.id;
    result.name = ReaderVoiceProfilePolicy::validatedName(edited.name);
    result.voiceIdentifier = edited.voiceIdentifier;
    result.rate = edited.rate;
    result.pitch = edited.pitch;
    result.volume = edited.volume;
    *found = result;
    replaceVoiceProfiles(profiles);
    return result;
}

void ReaderService::deleteVoiceProfile(const UUID& id) {
    // Without this check an unknown id would erase nothing and store the same list again, with no
    // error for the caller.
    if (storedProfile(id) == nullptr) throw ReaderVoiceProfileError(Case::profileNotFound);
    std::vector<ReaderVoiceProfile> profiles = storedVoiceProfiles();
    std::erase_if(profiles, [&](const ReaderVoiceProfile& profile) { return profile.id == id; });
    replaceVoiceProfiles(profiles);
}

// Compares exactly, with no tolerance, and against the selected identifier rather than the voice
// in effect.
bool ReaderService::voiceProfileMatchesCurrentSettings(const ReaderVoiceProfile& profile) const {
    return selectedVoiceIdentifier() == profile.voiceIdentifier && rate() == profile.rate && pitch() == profile.pitch &&
           volume() == profile.volume;
}

// No value means there is nothing to report, which includes having no profile selected. A missing
// profile is tested before a missing voice, because the second text needs the profile's name.
std::optional<std::string> ReaderService::voiceProfilePlaybackIssue(const std::optional<UUID>& profileID) const {
    if (!profileID) return std::nullopt;
    const ReaderVoiceProfile* profile = storedProfile(*profileID);
    if (profile == nullptr) {
        return "The selected Voice Profile is unavailable. New readings use your current Reader settings until you choose another profile.";
    }
    if (voiceCatalog().voice(profile->voiceIdentifier) == nullptr) {
        return "The voice saved in " + profile->name +
               " is unavailable on this computer. New readings use your current Reader settings until that voice is available or you "
               "choose another profile.";
    }
    return std::nullopt;
}

// A voice named "Anna" with language "en-US" gives "Anna — en-US — " followed by the word for its
// quality.
std::string ReaderService::voiceDescription(const ReaderVoiceProfile& profile) const {
    const ReaderVoice* voice = voiceCatalog().voice(profile.voiceIdentifier);
    if (voice == nullptr) return "Saved voice unavailable on this computer";
    return voice->name + " \u2014 " + voice->language + " \u2014 " + std::string(displayWord(voice->quality));
}

}  // namespace korvel
