#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionShortcut.h"
#include "Companion/CompanionSize.h"
#include "Companion/CompanionTarinOutfit.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

// The companion settings of all three characters with their direct shortcuts, as a System
// Settings backup stores them. A plain value; equality covers every field.
struct KORVELCompanionSettingsSnapshot {
    // One character's settings.
    struct CharacterConfiguration {
        KORVELCompanionCharacter character = KORVELCompanionCharacter::oska;
        CompanionSize size = CompanionSize::standard;
        bool animationsEnabled = true;
        std::optional<CompanionModelChoice> modelChoice;
        std::optional<UUID> voiceProfileID;
        std::string voiceLocaleIdentifier = "en-US";
        bool speaksVoiceReplies = true;
        bool showsVoiceChatTranscript = false;
        CompanionDressColour dressColour = CompanionDressColour::blue;
        CompanionTarinOutfit tarinOutfit = CompanionTarinOutfit::black;
        std::optional<CompanionShortcut> directShortcut;

        friend bool operator==(const CharacterConfiguration&, const CharacterConfiguration&) = default;
    };

    KORVELCompanionCharacter defaultCharacter = KORVELCompanionCharacter::oska;
    bool showsSidebarCompanion = false;
    std::vector<CharacterConfiguration> characters;

    // The first rule broken, as KORVELBackupError::invalidManifest: one entry per character
    // ("Companion settings must include one configuration per character."); then per entry in
    // order a valid model choice, a locale of 1 to 100 UTF-8 bytes without white space or control
    // characters, and the look the character can wear ("The saved settings for NAME are
    // invalid."); and a valid direct shortcut whose chord is neither reserved (Control-Option-C
    // and -S) nor taken by an earlier entry ("The saved shortcut for NAME is invalid, reserved or
    // duplicated."). NAME is the character's display name.
    void validate() const;

    friend bool operator==(const KORVELCompanionSettingsSnapshot&, const KORVELCompanionSettingsSnapshot&) = default;
};

// Keys are the field names; `modelChoice`, `voiceProfileID` and `directShortcut` are written
// only when present and may be absent when read, every other key is required. Unknown keys are
// passed over; an unknown raw value fails the decoding.
JSON toJSON(const KORVELCompanionSettingsSnapshot::CharacterConfiguration& configuration);
void fromJSON(const JSON& json, KORVELCompanionSettingsSnapshot::CharacterConfiguration& out);
JSON toJSON(const KORVELCompanionSettingsSnapshot& snapshot);
void fromJSON(const JSON& json, KORVELCompanionSettingsSnapshot& out);

}  // namespace korvel
