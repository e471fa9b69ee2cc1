#pragma once

#include <optional>
#include <string>

#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionSize.h"
#include "Companion/CompanionTarinOutfit.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The settings of one companion character. The same for every character until changed; it
// carries a dress colour and an outfit for all three, though only `oska` wears the colour and
// only `tarin` the outfit. Not stored as a whole: the preferences keep each field under a key of
// its own.
struct CompanionConfiguration {
    CompanionDressColour dressColour = CompanionDressColour::blue;
    CompanionTarinOutfit tarinOutfit = CompanionTarinOutfit::black;
    CompanionSize size = CompanionSize::standard;
    bool animationsEnabled = true;
    std::optional<CompanionModelChoice> modelChoice;
    // A Reader voice profile.
    std::optional<UUID> voiceProfileID;
    // Always kept valid by CompanionVoiceLocale::isValid.
    std::string voiceLocaleIdentifier;
    bool speaksVoiceReplies = true;
    bool showsVoiceChatTranscript = false;

    // The default configuration, listening in `voiceLocaleIdentifier`.
    static CompanionConfiguration makeDefault(std::string voiceLocaleIdentifier) {
        CompanionConfiguration configuration;
        configuration.voiceLocaleIdentifier = std::move(voiceLocaleIdentifier);
        return configuration;
    }

    friend bool operator==(const CompanionConfiguration&, const CompanionConfiguration&) = default;
};

}  // namespace korvel
