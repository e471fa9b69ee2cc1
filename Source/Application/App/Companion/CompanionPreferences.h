#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Application/ChangeNotifier.h"
#include <optional>

#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Companion/KORVELCompanionSettingsSnapshot.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"

namespace korvel {

class CompanionShortcutManager;

// The companion settings the workspace reads: whether companion mode is on, the character the
// panel shows, the default character, whether the sidebar shows the live companion, and each
// character's dress colour and outfit. One shared object serves the application (`shared()`);
// until the companion settings are stored it holds the defaults in memory: off, `oska` both as
// the character and the default, no sidebar companion, a blue dress and the black outfit.
// Every real change is told through `changes()`. Main thread only.
class CompanionPreferences final {
public:
    bool enabled() const { return enabled_; }
    KORVELCompanionCharacter character() const { return character_; }
    KORVELCompanionCharacter defaultCharacter() const { return defaultCharacter_; }
    bool showsSidebarCompanion() const { return showsSidebarCompanion_; }
    CompanionDressColour dressColour(KORVELCompanionCharacter character) const;
    CompanionTarinOutfit tarinOutfit(KORVELCompanionCharacter character) const;
    // The model the character talks through; none until one is chosen.
    std::optional<CompanionModelChoice> modelChoice(KORVELCompanionCharacter character) const;
    // The reader voice profile the character's replies are read with; none: the reader's own
    // settings.
    std::optional<UUID> voiceProfileID(KORVELCompanionCharacter character) const;
    // Whether the reply to a dictated message is spoken.
    bool speaksVoiceReplies(KORVELCompanionCharacter character) const;
    // The locale the character listens in; until one is chosen, the user's current locale with
    // "-" for "_".
    std::string voiceLocaleIdentifier(KORVELCompanionCharacter character) const;
    // Whether a voice chat shows its transcript.
    bool showsVoiceChatTranscript(KORVELCompanionCharacter character) const;

    void setEnabled(bool enabled) { assign(enabled_, enabled); }
    void setCharacter(KORVELCompanionCharacter character) { assign(character_, character); }
    void setDefaultCharacter(KORVELCompanionCharacter character) { assign(defaultCharacter_, character); }
    void setShowsSidebarCompanion(bool shows) { assign(showsSidebarCompanion_, shows); }
    void setDressColour(CompanionDressColour colour, KORVELCompanionCharacter character);
    void setTarinOutfit(CompanionTarinOutfit outfit, KORVELCompanionCharacter character);
    void setModelChoice(std::optional<CompanionModelChoice> choice, KORVELCompanionCharacter character);
    void setVoiceProfileID(std::optional<UUID> profileID, KORVELCompanionCharacter character);
    void setSpeaksVoiceReplies(bool speaks, KORVELCompanionCharacter character);
    void setVoiceLocaleIdentifier(std::string identifier, KORVELCompanionCharacter character);
    void setShowsVoiceChatTranscript(bool shows, KORVELCompanionCharacter character);

    // Every character's configuration with its direct shortcut, as a System Settings backup
    // holds them; until the companion settings exist, each is the default configuration with
    // the character's dress colour and outfit, or the one a restore put back.
    KORVELCompanionSettingsSnapshot backupSnapshot(const CompanionShortcutManager& shortcuts) const;
    // Puts back each character's configuration, the default character and the sidebar flag;
    // returns the warnings of the shortcut restore (none until shortcuts are stored).
    std::vector<std::string> restoreBackupSnapshot(const KORVELCompanionSettingsSnapshot& snapshot, CompanionShortcutManager& shortcuts);

    // Back to the factory settings above, with no model choice or configuration of any character;
    // told once when anything changed.
    void reset();

    ChangeNotifier& changes() { return changes_; }

    // The locale a character without a configuration listens in; the process's default locale
    // unless set.
    void setCurrentLocaleIdentifier(std::string identifier) { currentLocaleIdentifier_ = std::move(identifier); }

    static std::shared_ptr<CompanionPreferences> shared();

private:
    KORVELCompanionSettingsSnapshot::CharacterConfiguration configuration(KORVELCompanionCharacter character) const;
    // Applies one change to the character's configuration (the stored one, else a fresh one in
    // the current locale) and stores it; heard only when it changed something.
    template <class F>
    void updateConfiguration(KORVELCompanionCharacter character, F change);

    template <class T>
    void assign(T& stored, const T& value) {
        if (stored == value) return;
        stored = value;
        changes_.notifyChanged();
    }

    bool enabled_ = false;
    KORVELCompanionCharacter character_ = KORVELCompanionCharacter::oska;
    KORVELCompanionCharacter defaultCharacter_ = KORVELCompanionCharacter::oska;
    bool showsSidebarCompanion_ = false;
    std::map<KORVELCompanionCharacter, CompanionDressColour> dressColours_;
    std::map<KORVELCompanionCharacter, CompanionTarinOutfit> tarinOutfits_;
    std::map<KORVELCompanionCharacter, CompanionModelChoice> modelChoices_;
    std::map<KORVELCompanionCharacter, KORVELCompanionSettingsSnapshot::CharacterConfiguration> configurations_;
    std::string currentLocaleIdentifier_;
    ChangeNotifier changes_;
};

}  // namespace korvel
