#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/ChangeNotifier.h"
#include <optional>

#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionSize.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Companion/KORVELCompanionSettingsSnapshot.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

class CompanionShortcutManager;

// The companion settings the workspace reads: whether companion mode is on, the character the
// panel shows, the default character, whether the sidebar shows the live companion, and each
// character's dress colour and outfit. One shared object serves the application (`shared()`);
// until the companion settings are stored it holds the defaults in memory: off, `oska` both as
// the character and the default, no sidebar companion, a blue dress and the black outfit.
// Once given the user defaults (`attachDefaults`), the character, the default character and the
// sidebar flag are read from and written to their keys there; the per-character configurations
// stay in memory until their storage exists. Every real change is told through `changes()`.
// Main thread only.
class CompanionPreferences final {
public:
    static constexpr std::string_view characterKey = "korvel.tessary.companion.character";
    static constexpr std::string_view defaultCharacterKey = "korvel.tessary.companion.defaultCharacter";
    static constexpr std::string_view showsSidebarCompanionKey = "korvel.tessary.companion.showsSidebarCompanion";

    // Reads the stored character (`oska` without a valid raw value), default character (the
    // character, written back, without a valid one) and sidebar flag (false without a Boolean),
    // and stores every later change of them there. Told once when anything changed.
    void attachDefaults(std::shared_ptr<UserDefaults> defaults);

    bool enabled() const { return enabled_; }
    KORVELCompanionCharacter character() const { return character_; }
    KORVELCompanionCharacter defaultCharacter() const { return defaultCharacter_; }
    bool showsSidebarCompanion() const { return showsSidebarCompanion_; }
    CompanionDressColour dressColour(KORVELCompanionCharacter character) const;
    CompanionTarinOutfit tarinOutfit(KORVELCompanionCharacter character) const;
    // How large the character's window is drawn, and whether it moves.
    CompanionSize size(KORVELCompanionCharacter character) const;
    bool animationsEnabled(KORVELCompanionCharacter character) const;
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
    void setCharacter(KORVELCompanionCharacter character);
    void setDefaultCharacter(KORVELCompanionCharacter character);
    void setShowsSidebarCompanion(bool shows);
    void setSize(CompanionSize size, KORVELCompanionCharacter character);
    void setAnimationsEnabled(bool enabled, KORVELCompanionCharacter character);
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
    bool assign(T& stored, const T& value) {
        if (stored == value) return false;
        stored = value;
        changes_.notifyChanged();
        return true;
    }
    // Writes the three stored values to the attached defaults.
    void store();

    bool enabled_ = false;
    KORVELCompanionCharacter character_ = KORVELCompanionCharacter::oska;
    KORVELCompanionCharacter defaultCharacter_ = KORVELCompanionCharacter::oska;
    bool showsSidebarCompanion_ = false;
    std::map<KORVELCompanionCharacter, CompanionDressColour> dressColours_;
    std::map<KORVELCompanionCharacter, CompanionTarinOutfit> tarinOutfits_;
    std::map<KORVELCompanionCharacter, CompanionModelChoice> modelChoices_;
    std::map<KORVELCompanionCharacter, KORVELCompanionSettingsSnapshot::CharacterConfiguration> configurations_;
    std::string currentLocaleIdentifier_;
    std::shared_ptr<UserDefaults> defaults_;
    ChangeNotifier changes_;
};

}  // namespace korvel
