/*
 * Turns the Reader's voice profiles and one character's stored choice into picker rows, and writes
 * a new choice back to the preferences. The stored id ties the methods together: entries() lists
 * it, selectedIndex() finds it in a freshly built list, and issue() asks the Reader about it. No
 * rows are kept between calls, so an index is meaningful only against a list built from the same
 * profiles and stored choice.
 */
#include "Application/Settings/CompanionVoiceSettingsModel.h"

#include <algorithm>

#include "Companion/CompanionPreferences.h"
#include "Reader/ReaderService.h"

namespace korvel {

CompanionVoiceSettingsModel::CompanionVoiceSettingsModel(ReaderService& reader, CompanionPreferences& preferences,
                                                         KORVELCompanionCharacter character, bool readerEnabled)
    : reader_(reader), preferences_(preferences), character_(character), readerEnabled_(readerEnabled) {}

std::vector<CompanionVoiceSettingsModel::Entry> CompanionVoiceSettingsModel::entries() const {
    std::vector<Entry> entries{{"Use Reader settings", std::nullopt, true}};
    const std::optional<UUID> stored = preferences_.voiceProfileID(character_);
    bool storedExists = false;
    for (const ReaderVoiceProfile& profile : reader_.voiceProfiles()) {
        std::string title = profile.name;
        // A profile with a playback issue only gets a longer title; its row stays enabled and can
        // still be chosen.
        if (reader_.voiceProfilePlaybackIssue(profile.id)) title += " \u2014 voice unavailable";
        entries.push_back({std::move(title), profile.id, true});
        if (stored == profile.id) storedExists = true;
    }
    // Gives a stale id a row of its own so that selectedIndex() can find it. With two profiles and
    // a stored id matching neither, the rows are 0 to 3 and the index is 3, not the "Use Reader
    // settings" row.
    if (stored && !storedExists) entries.push_back({"Saved Voice Profile unavailable", stored, false});
    return entries;
}

int CompanionVoiceSettingsModel::selectedIndex() const {
    const std::optional<UUID> stored = preferences_.voiceProfileID(character_);
    const std::vector<Entry> all = entries();
    // Two empty optionals compare equal, so having no stored choice matches the first row, whose
    // profileID is empty.
    const auto found = std::find_if(all.begin(), all.end(), [&](const Entry& entry) { return entry.profileID == stored; });
    return found == all.end() ? 0 : static_cast<int>(found - all.begin());
}

void CompanionVoiceSettingsModel::choose(const std::optional<UUID>& profileID) { preferences_.setVoiceProfileID(profileID, character_); }

std::optional<std::string> CompanionVoiceSettingsModel::issue() const {
    return reader_.voiceProfilePlaybackIssue(preferences_.voiceProfileID(character_));
}

std::string CompanionVoiceSettingsModel::explanation() const {
    return "Choose a saved Reader profile for " + std::string(displayName(character_)) +
           "\u2019s voice, rate, pitch and volume. Use Reader settings follows your current Reader preferences. Changes apply when you "
           "next choose Read; they do not change other Sessions or a reading already in progress.";
}

std::optional<std::string> CompanionVoiceSettingsModel::noProfilesCaption() const {
    if (!reader_.storedVoiceProfiles().empty()) return std::nullopt;
    return "Create a profile in Reader settings to give " + std::string(displayName(character_)) + " a separate voice.";
}

}  // namespace korvel
