#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

class CompanionPreferences;
class ReaderService;

// A companion character's Reader voice profile choice: "Use Reader settings" (none), the saved
// profiles in the Reader's name order (" — voice unavailable" after one whose voice is missing),
// and, only while the stored profile no longer exists, a disabled "Saved Voice Profile
// unavailable" standing for it. Holds nothing of its own; every answer reads the Reader and the
// preferences again. Main thread only; both must outlive it.
class CompanionVoiceSettingsModel {
public:
    struct Entry {
        std::string title;
        std::optional<UUID> profileID;
        bool enabled = true;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    static constexpr const char* pickerTitle = "Voice Profile";
    static constexpr const char* readerUnavailableCaption = "Reader is unavailable in the current configuration.";
    static constexpr const char* manageTitle = "Manage Voice Profiles";

    CompanionVoiceSettingsModel(ReaderService& reader, CompanionPreferences& preferences, KORVELCompanionCharacter character,
                                bool readerEnabled);

    KORVELCompanionCharacter character() const { return character_; }
    bool pickerEnabled() const { return readerEnabled_; }
    std::vector<Entry> entries() const;
    // The entry of the stored choice.
    int selectedIndex() const;
    // Stores the entry's profile (none for the first) for the character.
    void choose(const std::optional<UUID>& profileID);
    // The Reader's notice for the stored profile, if any.
    std::optional<std::string> issue() const;
    std::string explanation() const;
    // Only without any saved profile.
    std::optional<std::string> noProfilesCaption() const;
    bool showsReaderUnavailable() const { return !readerEnabled_; }

private:
    ReaderService& reader_;
    CompanionPreferences& preferences_;
    KORVELCompanionCharacter character_;
    bool readerEnabled_;
};

}  // namespace korvel
