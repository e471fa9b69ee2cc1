#include "Companion/CompanionPreferences.h"

#include <algorithm>

#include <unicode/locid.h>

namespace korvel {

CompanionDressColour CompanionPreferences::dressColour(KORVELCompanionCharacter character) const {
    const auto found = dressColours_.find(character);
    return found == dressColours_.end() ? CompanionDressColour::blue : found->second;
}

CompanionTarinOutfit CompanionPreferences::tarinOutfit(KORVELCompanionCharacter character) const {
    const auto found = tarinOutfits_.find(character);
    return found == tarinOutfits_.end() ? CompanionTarinOutfit::black : found->second;
}

void CompanionPreferences::setDressColour(CompanionDressColour colour, KORVELCompanionCharacter character) {
    if (dressColour(character) == colour) return;
    dressColours_[character] = colour;
    changes_.notifyChanged();
}

void CompanionPreferences::setTarinOutfit(CompanionTarinOutfit outfit, KORVELCompanionCharacter character) {
    if (tarinOutfit(character) == outfit) return;
    tarinOutfits_[character] = outfit;
    changes_.notifyChanged();
}

std::optional<CompanionModelChoice> CompanionPreferences::modelChoice(KORVELCompanionCharacter character) const {
    const auto found = modelChoices_.find(character);
    if (found == modelChoices_.end()) return std::nullopt;
    return found->second;
}

void CompanionPreferences::setModelChoice(std::optional<CompanionModelChoice> choice, KORVELCompanionCharacter character) {
    if (modelChoice(character) == choice) return;
    if (choice) {
        modelChoices_[character] = std::move(*choice);
    } else {
        modelChoices_.erase(character);
    }
    changes_.notifyChanged();
}

KORVELCompanionSettingsSnapshot::CharacterConfiguration CompanionPreferences::configuration(KORVELCompanionCharacter character) const {
    const auto stored = configurations_.find(character);
    if (stored != configurations_.end()) return stored->second;
    KORVELCompanionSettingsSnapshot::CharacterConfiguration fresh;
    fresh.character = character;
    std::string locale = currentLocaleIdentifier_;
    if (locale.empty()) {
        // Language and region only: the C locale's default is "en_US_POSIX".
        const icu::Locale& current = icu::Locale::getDefault();
        locale = current.getLanguage();
        if (!locale.empty() && *current.getCountry() != '\0') locale += std::string("_") + current.getCountry();
    }
    std::replace(locale.begin(), locale.end(), '_', '-');
    if (!locale.empty()) fresh.voiceLocaleIdentifier = std::move(locale);
    return fresh;
}

template <class F>
void CompanionPreferences::updateConfiguration(KORVELCompanionCharacter character, F change) {
    const KORVELCompanionSettingsSnapshot::CharacterConfiguration before = configuration(character);
    KORVELCompanionSettingsSnapshot::CharacterConfiguration changed = before;
    changed.character = character;
    change(changed);
    const bool stored = configurations_.count(character) != 0;
    configurations_[character] = changed;
    if (!stored || !(changed == before)) changes_.notifyChanged();
}

void CompanionPreferences::attachDefaults(std::shared_ptr<UserDefaults> defaults) {
    defaults_ = std::move(defaults);
    if (!defaults_) return;
    const auto read = [&](std::string_view key) -> std::optional<KORVELCompanionCharacter> {
        const std::optional<std::string> raw = defaults_->text(key);
        if (!raw) return std::nullopt;
        for (const auto& [character, name] : EnumCoding<KORVELCompanionCharacter>::cases) {
            if (name == *raw) return character;
        }
        return std::nullopt;
    };
    const KORVELCompanionCharacter character = read(characterKey).value_or(KORVELCompanionCharacter::oska);
    const std::optional<KORVELCompanionCharacter> storedDefault = read(defaultCharacterKey);
    const bool shows = defaults_->boolean(showsSidebarCompanionKey).value_or(false);
    const bool changed = character != character_ || storedDefault.value_or(character) != defaultCharacter_ || shows != showsSidebarCompanion_;
    character_ = character;
    defaultCharacter_ = storedDefault.value_or(character);
    showsSidebarCompanion_ = shows;
    if (!storedDefault) defaults_->setText(defaultCharacterKey, rawValue(defaultCharacter_));
    if (changed) changes_.notifyChanged();
}

void CompanionPreferences::store() {
    if (!defaults_) return;
    defaults_->setText(characterKey, rawValue(character_));
    defaults_->setText(defaultCharacterKey, rawValue(defaultCharacter_));
    defaults_->setBoolean(showsSidebarCompanionKey, showsSidebarCompanion_);
}

void CompanionPreferences::setCharacter(KORVELCompanionCharacter character) {
    if (assign(character_, character) && defaults_) defaults_->setText(characterKey, rawValue(character));
}

void CompanionPreferences::setDefaultCharacter(KORVELCompanionCharacter character) {
    if (assign(defaultCharacter_, character) && defaults_) defaults_->setText(defaultCharacterKey, rawValue(character));
}

void CompanionPreferences::setShowsSidebarCompanion(bool shows) {
    if (assign(showsSidebarCompanion_, shows) && defaults_) defaults_->setBoolean(showsSidebarCompanionKey, shows);
}

CompanionSize CompanionPreferences::size(KORVELCompanionCharacter character) const { return configuration(character).size; }

bool CompanionPreferences::animationsEnabled(KORVELCompanionCharacter character) const {
    return configuration(character).animationsEnabled;
}

void CompanionPreferences::setSize(CompanionSize size, KORVELCompanionCharacter character) {
    if (this->size(character) == size) return;
    updateConfiguration(character, [&](auto& configuration) { configuration.size = size; });
}

void CompanionPreferences::setAnimationsEnabled(bool enabled, KORVELCompanionCharacter character) {
    if (animationsEnabled(character) == enabled) return;
    updateConfiguration(character, [&](auto& configuration) { configuration.animationsEnabled = enabled; });
}

std::optional<UUID> CompanionPreferences::voiceProfileID(KORVELCompanionCharacter character) const {
    return configuration(character).voiceProfileID;
}

bool CompanionPreferences::speaksVoiceReplies(KORVELCompanionCharacter character) const {
    return configuration(character).speaksVoiceReplies;
}

std::string CompanionPreferences::voiceLocaleIdentifier(KORVELCompanionCharacter character) const {
    return configuration(character).voiceLocaleIdentifier;
}

bool CompanionPreferences::showsVoiceChatTranscript(KORVELCompanionCharacter character) const {
    return configuration(character).showsVoiceChatTranscript;
}

void CompanionPreferences::setVoiceProfileID(std::optional<UUID> profileID, KORVELCompanionCharacter character) {
    if (voiceProfileID(character) == profileID) return;
    updateConfiguration(character, [&](auto& configuration) { configuration.voiceProfileID = profileID; });
}

void CompanionPreferences::setSpeaksVoiceReplies(bool speaks, KORVELCompanionCharacter character) {
    if (speaksVoiceReplies(character) == speaks) return;
    updateConfiguration(character, [&](auto& configuration) { configuration.speaksVoiceReplies = speaks; });
}

void CompanionPreferences::setVoiceLocaleIdentifier(std::string identifier, KORVELCompanionCharacter character) {
    updateConfiguration(character, [&](auto& configuration) { configuration.voiceLocaleIdentifier = std::move(identifier); });
}

void CompanionPreferences::setShowsVoiceChatTranscript(bool shows, KORVELCompanionCharacter character) {
    updateConfiguration(character, [&](auto& configuration) { configuration.showsVoiceChatTranscript = shows; });
}

KORVELCompanionSettingsSnapshot CompanionPreferences::backupSnapshot(const CompanionShortcutManager&) const {
    KORVELCompanionSettingsSnapshot snapshot;
    snapshot.defaultCharacter = defaultCharacter_;
    snapshot.showsSidebarCompanion = showsSidebarCompanion_;
    for (const auto& [character, raw] : EnumCoding<KORVELCompanionCharacter>::cases) {
        (void)raw;
        const auto stored = configurations_.find(character);
        KORVELCompanionSettingsSnapshot::CharacterConfiguration configuration =
            stored == configurations_.end() ? KORVELCompanionSettingsSnapshot::CharacterConfiguration{} : stored->second;
        configuration.character = character;
        configuration.dressColour = dressColour(character);
        configuration.tarinOutfit = tarinOutfit(character);
        snapshot.characters.push_back(configuration);
    }
    return snapshot;
}

std::vector<std::string> CompanionPreferences::restoreBackupSnapshot(const KORVELCompanionSettingsSnapshot& snapshot, CompanionShortcutManager&) {
    for (const KORVELCompanionSettingsSnapshot::CharacterConfiguration& configuration : snapshot.characters) {
        configurations_[configuration.character] = configuration;
        dressColours_[configuration.character] = configuration.dressColour;
        tarinOutfits_[configuration.character] = configuration.tarinOutfit;
    }
    defaultCharacter_ = snapshot.defaultCharacter;
    showsSidebarCompanion_ = snapshot.showsSidebarCompanion;
    store();
    changes_.notifyChanged();
    return {};
}

void CompanionPreferences::reset() {
    const bool changed = enabled_ || character_ != KORVELCompanionCharacter::oska || defaultCharacter_ != KORVELCompanionCharacter::oska ||
                         showsSidebarCompanion_ || !dressColours_.empty() || !tarinOutfits_.empty() || !modelChoices_.empty() ||
                         !configurations_.empty();
    enabled_ = false;
    character_ = KORVELCompanionCharacter::oska;
    defaultCharacter_ = KORVELCompanionCharacter::oska;
    showsSidebarCompanion_ = false;
    dressColours_.clear();
    tarinOutfits_.clear();
    modelChoices_.clear();
    configurations_.clear();
    store();
    if (changed) changes_.notifyChanged();
}

std::shared_ptr<CompanionPreferences> CompanionPreferences::shared() {
    static const std::shared_ptr<CompanionPreferences> preferences = std::make_shared<CompanionPreferences>();
    return preferences;
}

}  // namespace korvel
