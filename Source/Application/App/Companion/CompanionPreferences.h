#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Companion/CompanionCharacter.h"
#include "Companion/CompanionConfiguration.h"
#include "Companion/CompanionDressColour.h"
#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionSize.h"
#include "Companion/CompanionTarinOutfit.h"
#include "Companion/KORVELCompanionSettingsSnapshot.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

class CompanionShortcutManager;

// Every companion setting, read and written through this one object: the in-memory companion
// mode flag `enabled` (false at every launch, never stored), the sidebar switch, the current and
// the default character, and each character's configuration. Everything but `enabled` lives in
// the user defaults, one key per value; creation reads it (migrating the single-profile keys of
// older versions once) and every write stores what it changed. Stored values that are absent, of
// the wrong type or out of range read as their defaults and are left as they are.
//
// Observation: the registrar's properties are "enabled", "showsSidebarCompanion", "character",
// "defaultCharacter" and "configurations". The first four are heard only when they change (the
// last three are stored on every write all the same); "configurations" is heard on every
// `update`, whatever it changed, and every per-character reader records a read of it except the
// two that answer without looking (`dressColour` of a character other than `oska`, `tarinOutfit`
// of one other than `tarin`). `changes()` is told after each change the registrar tells.
//
// Confined to the thread that made it, the main thread; `shared()` is the application's one
// instance over the standard user defaults.
class CompanionPreferences final {
public:
    static constexpr std::string_view characterKey = "korvel.tessary.companion.character";
    static constexpr std::string_view defaultCharacterKey = "korvel.tessary.companion.defaultCharacter";
    static constexpr std::string_view showsSidebarCompanionKey = "korvel.tessary.companion.showsSidebarCompanion";
    // 1 once the per-character keys exist; a missing key reads as 0.
    static constexpr std::string_view profilesVersionKey = "korvel.tessary.companion.characterProfilesVersion";
    // The single-profile keys of older versions, read only by the migration.
    static constexpr std::string_view legacySizeKey = "korvel.tessary.companion.size";
    static constexpr std::string_view legacyAnimationsEnabledKey = "korvel.tessary.companion.animationsEnabled";
    static constexpr std::string_view legacyModelChoiceKey = "korvel.tessary.companion.modelChoice";
    static constexpr std::string_view legacyVoiceProfileIDKey = "korvel.tessary.companion.voiceProfileID";
    // The largest stored model choice, in bytes of JSON.
    static constexpr std::size_t maximumModelChoiceBytes = 4096;

    // The per-character field names, in the order a reset removes them.
    static constexpr std::array<std::string_view, 9> profileFields{
        "size", "animationsEnabled", "modelChoice", "voiceProfileID", "voiceLocaleIdentifier",
        "speaksVoiceReplies", "showsVoiceChatTranscript", "dressColour", "tarinOutfit"};
    // "korvel.tessary.companion.characters.<raw value>.<field>".
    static std::string profileKey(CompanionCharacter character, std::string_view field);

    // Reads the stored settings and migrates the single-profile ones when the profile marker is
    // missing. `voiceLocaleIdentifier` is the locale a default configuration listens in; empty
    // means CompanionVoiceLocale::currentDefault() (tests pass one so that nothing depends on the
    // machine's locale).
    explicit CompanionPreferences(std::shared_ptr<UserDefaults> defaults, std::string voiceLocaleIdentifier = {});
    CompanionPreferences(const CompanionPreferences&) = delete;
    CompanionPreferences& operator=(const CompanionPreferences&) = delete;

    static std::shared_ptr<CompanionPreferences> shared();

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    ObservationRegistrar& registrar() { return registrar_; }
    ChangeNotifier& changes() { return changes_; }

    bool enabled() const { return enabled_(); }
    bool showsSidebarCompanion() const { return showsSidebarCompanion_(); }
    CompanionCharacter character() const { return character_(); }
    CompanionCharacter defaultCharacter() const { return defaultCharacter_(); }

    void setEnabled(bool enabled) { enabled_.set(enabled); }
    void setShowsSidebarCompanion(bool shows) { showsSidebarCompanion_.set(shows); }
    void setCharacter(CompanionCharacter character) { character_.set(character); }
    void setDefaultCharacter(CompanionCharacter character) { defaultCharacter_.set(character); }

    // `blue` for every character but `oska`, without looking.
    CompanionDressColour dressColour(CompanionCharacter character) const;
    // `black` for every character but `tarin`, without looking.
    CompanionTarinOutfit tarinOutfit(CompanionCharacter character) const;
    CompanionSize size(CompanionCharacter character) const;
    bool animationsEnabled(CompanionCharacter character) const;
    std::optional<CompanionModelChoice> modelChoice(CompanionCharacter character) const;
    std::optional<UUID> voiceProfileID(CompanionCharacter character) const;
    std::string voiceLocaleIdentifier(CompanionCharacter character) const;
    bool speaksVoiceReplies(CompanionCharacter character) const;
    bool showsVoiceChatTranscript(CompanionCharacter character) const;

    void setDressColour(CompanionDressColour colour, CompanionCharacter character);
    void setTarinOutfit(CompanionTarinOutfit outfit, CompanionCharacter character);
    void setSize(CompanionSize size, CompanionCharacter character);
    void setAnimationsEnabled(bool enabled, CompanionCharacter character);
    void setVoiceProfileID(std::optional<UUID> profileID, CompanionCharacter character);
    void setSpeaksVoiceReplies(bool speaks, CompanionCharacter character);
    void setShowsVoiceChatTranscript(bool shows, CompanionCharacter character);
    // Ignored, nothing stored, unless CompanionVoiceLocale::isValid holds.
    void setVoiceLocaleIdentifier(std::string identifier, CompanionCharacter character);
    // None clears the choice; a choice breaking the identifier rule is ignored, nothing stored.
    void setModelChoice(std::optional<CompanionModelChoice> choice, CompanionCharacter character);
    // The model choice of the current character, by the same rule.
    void setModelChoice(std::optional<CompanionModelChoice> choice) { setModelChoice(std::move(choice), character()); }

    // Applies `change` to a copy of the character's configuration, keeps the copy (heard once,
    // even when nothing changed) and stores every field of it. Checks nothing: callers keep the
    // locale and the model choice valid.
    void update(CompanionCharacter character, const std::function<void(CompanionConfiguration&)>& change);

    // Every character's configuration in catalog order with its direct shortcut from the
    // manager's store, the default character and the sidebar switch, as a System Settings backup
    // holds them.
    KORVELCompanionSettingsSnapshot backupSnapshot(const CompanionShortcutManager& shortcuts) const;
    // Puts back each entry's configuration (stored, the profile marker set), then the default
    // character and the sidebar switch; the current character stays. Then the manager restores
    // the direct shortcuts; its warnings are returned. The caller validated the snapshot.
    std::vector<std::string> restoreBackupSnapshot(const KORVELCompanionSettingsSnapshot& snapshot, CompanionShortcutManager& shortcuts);
    // Back to the defaults in memory, with every key of these settings removed from the store, so
    // the next start rebuilds the default profiles.
    void reset();

private:
    using Configurations = std::map<CompanionCharacter, CompanionConfiguration>;

    CompanionConfiguration defaultConfiguration() const { return CompanionConfiguration::makeDefault(voiceLocaleDefault_); }
    // The character's configuration, recording the read; the default one when the map has none.
    CompanionConfiguration configuration(CompanionCharacter character) const;
    CompanionConfiguration loadConfiguration(CompanionCharacter character) const;
    CompanionConfiguration legacyConfiguration() const;
    void persist(const CompanionConfiguration& configuration, CompanionCharacter character);
    std::optional<CompanionModelChoice> decodedChoice(const std::optional<std::vector<std::uint8_t>>& data) const;
    // The stored object under `key` when it is a Boolean; an integer 0 or 1 is none.
    std::optional<bool> boolean(std::string_view key) const { return defaults_->boolean(key); }

    std::shared_ptr<UserDefaults> defaults_;
    std::string voiceLocaleDefault_;
    OwningThreadExecutor thread_;  // the registrar's: the owning thread; it runs no jobs
    ObservationRegistrar registrar_{thread_};
    Observed<bool> enabled_{registrar_, "enabled", false};
    Observed<bool> showsSidebarCompanion_{registrar_, "showsSidebarCompanion", false};
    Observed<CompanionCharacter> character_{registrar_, "character", CompanionCharacter::oska};
    Observed<CompanionCharacter> defaultCharacter_{registrar_, "defaultCharacter", CompanionCharacter::oska};
    Observed<Configurations, ObservedWrites::alwaysNotify> configurations_{registrar_, "configurations"};
    ChangeNotifier changes_;
    ObservationRegistrar::Subscription forwarding_;
};

}  // namespace korvel
