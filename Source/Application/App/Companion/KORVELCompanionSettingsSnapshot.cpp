/*
 * Checks a companion settings snapshot against the rules of a backup and converts it to and from
 * JSON. validate() throws at the first broken rule, checking the set of characters before the
 * single entries. The JSON functions for the snapshot pass the `characters` vector to the writer
 * and reader, whose elements have their own pair of functions here. Decoding does not call
 * validate(), so a snapshot that was just read may still break the rules, and whoever reads one
 * must validate it before applying it.
 */
#include "Companion/KORVELCompanionSettingsSnapshot.h"

#include <set>

#include "Companion/CompanionVoiceLocale.h"
#include "Foundation/KORVELBackupError.h"

namespace korvel {

namespace {

using Character = KORVELCompanionCharacter;
using Configuration = KORVELCompanionSettingsSnapshot::CharacterConfiguration;

// Only NYLA wears a dress colour and only TARIN an outfit; the others keep the defaults.
bool wearsItsOwnLook(const Configuration& entry) {
    // A field the character cannot use must hold its default, blue or black. An `oska` entry may
    // have any dress colour but needs the black outfit; `tarin` is the reverse, and `korvel` needs
    // both defaults.
    switch (entry.character) {
        case Character::oska: return entry.tarinOutfit == CompanionTarinOutfit::black;
        case Character::korvel: return entry.dressColour == CompanionDressColour::blue && entry.tarinOutfit == CompanionTarinOutfit::black;
        case Character::tarin: return entry.dressColour == CompanionDressColour::blue;
    }
    return false;
}

}  // namespace

void KORVELCompanionSettingsSnapshot::validate() const {
    std::set<Character> present;
    for (const Configuration& entry : characters) present.insert(entry.character);
    // Both sizes matter: four entries with one repeated still give three distinct characters, and
    // three entries with one repeated give only two.
    if (characters.size() != 3 || present.size() != 3) {
        throw KORVELBackupError::invalidManifest("Companion settings must include one configuration per character.");
    }
    constexpr std::uint32_t controlOption = CompanionShortcut::control | CompanionShortcut::option;
    // Starting the set with the reserved chords lets one failed insert below stand for both a
    // reserved and a duplicated chord.
    std::set<CompanionShortcut::Chord> taken{{8, controlOption}, {1, controlOption}};
    for (const Configuration& entry : characters) {
        const std::string name(displayName(entry.character));
        const bool choiceValid = !entry.modelChoice || entry.modelChoice->isValid();
        if (!choiceValid || !CompanionVoiceLocale::isValid(entry.voiceLocaleIdentifier) || !wearsItsOwnLook(entry)) {
            throw KORVELBackupError::invalidManifest("The saved settings for " + name + " are invalid.");
        }
        // The order of the tests counts: an invalid shortcut is refused before its chord enters
        // the set, and a valid one is recorded for the entries after it.
        if (entry.directShortcut && (!entry.directShortcut->isValid() || !taken.insert(entry.directShortcut->chord()).second)) {
            throw KORVELBackupError::invalidManifest("The saved shortcut for " + name + " is invalid, reserved or duplicated.");
        }
    }
}

JSON toJSON(const Configuration& configuration) {
    return JSONObjectWriter()
        .field("character", configuration.character)
        .field("size", configuration.size)
        .field("animationsEnabled", configuration.animationsEnabled)
        .optional("modelChoice", configuration.modelChoice)
        .optional("voiceProfileID", configuration.voiceProfileID)
        .field("voiceLocaleIdentifier", configuration.voiceLocaleIdentifier)
        .field("speaksVoiceReplies", configuration.speaksVoiceReplies)
        .field("showsVoiceChatTranscript", configuration.showsVoiceChatTranscript)
        .field("dressColour", configuration.dressColour)
        .field("tarinOutfit", configuration.tarinOutfit)
        .optional("directShortcut", configuration.directShortcut)
        .take();
}

void fromJSON(const JSON& json, Configuration& out) {
    const JSONObjectReader reader(json);
    // Reading into a local leaves `out` as it was when a later key throws.
    Configuration configuration;
    reader.required("character", configuration.character);
    reader.required("size", configuration.size);
    reader.required("animationsEnabled", configuration.animationsEnabled);
    reader.optional("modelChoice", configuration.modelChoice);
    reader.optional("voiceProfileID", configuration.voiceProfileID);
    reader.required("voiceLocaleIdentifier", configuration.voiceLocaleIdentifier);
    reader.required("speaksVoiceReplies", configuration.speaksVoiceReplies);
    reader.required("showsVoiceChatTranscript", configuration.showsVoiceChatTranscript);
    reader.required("dressColour", configuration.dressColour);
    reader.required("tarinOutfit", configuration.tarinOutfit);
    // An absent key leaves the optional empty, which means the character has no direct shortcut
    // and validate() skips the chord test.
    reader.optional("directShortcut", configuration.directShortcut);
    out = std::move(configuration);
}

JSON toJSON(const KORVELCompanionSettingsSnapshot& snapshot) {
    return JSONObjectWriter()
        .field("defaultCharacter", snapshot.defaultCharacter)
        .field("showsSidebarCompanion", snapshot.showsSidebarCompanion)
        .field("characters", snapshot.characters)
        .take();
}

void fromJSON(const JSON& json, KORVELCompanionSettingsSnapshot& out) {
    const JSONObjectReader reader(json);
    // As for a single entry, `out` changes only once every key has been read.
    KORVELCompanionSettingsSnapshot snapshot;
    reader.required("defaultCharacter", snapshot.defaultCharacter);
    reader.required("showsSidebarCompanion", snapshot.showsSidebarCompanion);
    reader.required("characters", snapshot.characters);
    out = std::move(snapshot);
}

}  // namespace korvel
