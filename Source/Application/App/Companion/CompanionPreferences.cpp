/*
 * Loads the companion settings from the user defaults into observed values once, at construction;
 * after that, reads are answered from memory and changes are written through. The sidebar switch
 * and the two character values are stored by after-write hooks, while a per-character change goes
 * through `update`, which alters the map and then has `persist` write that character's fields.
 * Loading tolerates bad data by falling back field by field. Restoring a backup uses the same
 * `update` and setters, so it is observed and stored like any other change; a reset instead
 * replaces the map directly and then deletes the keys.
 */
#include "Companion/CompanionPreferences.h"

#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionVoiceLocale.h"
#include "Foundation/StandardUserDefaults.h"

namespace korvel {

namespace {

// Gives none both for a missing key and for text that names no character, which leaves the
// fallback to the caller: the constructor uses `oska` for the current character and the current
// character for the default one.
std::optional<CompanionCharacter> storedCharacter(const UserDefaults& defaults, std::string_view key) {
    const std::optional<std::string> raw = defaults.text(key);
    return raw ? enumFromRaw<CompanionCharacter>(*raw) : std::nullopt;
}

// Missing text and text that matches no case of `E` both end in `fallback`, so callers cannot tell
// the two apart.
template <class E>
E storedRaw(const UserDefaults& defaults, std::string_view key, E fallback) {
    const std::optional<std::string> raw = defaults.text(key);
    if (!raw) return fallback;
    return enumFromRaw<E>(*raw).value_or(fallback);
}

// Text that does not parse as a UUID reads the same as no stored voice profile.
std::optional<UUID> storedUUID(const UserDefaults& defaults, std::string_view key) {
    const std::optional<std::string> text = defaults.text(key);
    return text ? UUID::parse(*text) : std::nullopt;
}

// The JSON of a choice that may be stored: valid identifiers, encodable, within the size limit.
std::optional<std::vector<std::uint8_t>> storableChoice(const CompanionModelChoice& choice) {
    if (!choice.isValid()) return std::nullopt;
    std::string text;
    try {
        text = toJSON(choice).dump();
    } catch (const std::exception&) {
        return std::nullopt;  // text that is not UTF-8 cannot be written as JSON
    }
    // `decodedChoice` applies the same limit when reading, so no choice is written that the next
    // load would turn down for its size: 4096 bytes pass, 4097 do not.
    if (text.size() > CompanionPreferences::maximumModelChoiceBytes) return std::nullopt;
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

// The character's raw value is part of the key, so changing a raw value would leave the settings
// already stored for that character unread.
std::string CompanionPreferences::profileKey(CompanionCharacter character, std::string_view field) {
    std::string key = "korvel.tessary.companion.characters.";
    key += rawValue(character);
    key += '.';
    key += field;
    return key;
}

// `voiceLocaleDefault_` has to be set before the body runs, because the profiles built there start
// from `defaultConfiguration()`, which reads it.
CompanionPreferences::CompanionPreferences(std::shared_ptr<UserDefaults> defaults, std::string voiceLocaleIdentifier)
    : defaults_(std::move(defaults)),
      voiceLocaleDefault_(voiceLocaleIdentifier.empty() ? CompanionVoiceLocale::currentDefault() : std::move(voiceLocaleIdentifier)) {
    // Nobody observes yet and no write hook is installed: these sets only take the stored values.
    showsSidebarCompanion_.set(boolean(showsSidebarCompanionKey).value_or(false));
    const CompanionCharacter character = storedCharacter(*defaults_, characterKey).value_or(CompanionCharacter::oska);
    character_.set(character);
    // Without a usable stored default, the current character becomes the default and is written at
    // once. The write is made directly because the hook is not installed yet. With `tarin` current
    // and no default stored, `tarin` is stored as the default, so switching the current character
    // to `korvel` later does not move the default on the next launch.
    const std::optional<CompanionCharacter> storedDefault = storedCharacter(*defaults_, defaultCharacterKey);
    defaultCharacter_.set(storedDefault.value_or(character));
    if (!storedDefault) defaults_->setText(defaultCharacterKey, rawValue(character));

    Configurations configurations;
    // The marker decides between loading the per-character keys and migrating. Without it any
    // per-character values in the store are not read but overwritten by the migration.
    if (defaults_->integer(profilesVersionKey).value_or(0) > 0) {
        for (const CompanionCharacter each : CompanionCharacters::allCases) configurations[each] = loadConfiguration(each);
        configurations_.set(std::move(configurations));
    } else {
        for (const CompanionCharacter each : CompanionCharacters::allCases) configurations[each] = defaultConfiguration();
        // The old single profile passes to the current character alone; the others start from the
        // defaults. With `korvel` current and an old size stored, only `korvel` takes over that
        // size.
        configurations[character] = legacyConfiguration();
        for (const CompanionCharacter each : CompanionCharacters::allCases) persist(configurations[each], each);
        // Written after the profiles, so a start that stops before this point migrates again next
        // time. That works because the migration only reads the old keys and leaves them in place.
        defaults_->setInteger(profilesVersionKey, 1);
        configurations_.set(std::move(configurations));
    }

    // Installed only after the stored values have been taken over; earlier hooks would have
    // written fallbacks over stored values that could not be read. `enabled_` gets no hook, which
    // is what keeps it out of the store.
    showsSidebarCompanion_.setAfterWrite([this] { defaults_->setBoolean(showsSidebarCompanionKey, showsSidebarCompanion_()); });
    character_.setAfterWrite([this] { defaults_->setText(characterKey, rawValue(character_())); });
    defaultCharacter_.setAfterWrite([this] { defaults_->setText(defaultCharacterKey, rawValue(defaultCharacter_())); });
    // The empty name listens to all the properties at once. Only `didChange` is passed on, so a
    // listener that reads back sees the new value. `forwarding_` is declared last and is therefore
    // destroyed first, before the `changes_` and `registrar_` this callback depends on.
    forwarding_ = registrar_.observe("", [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) changes_.notifyChanged();
    });
}

// The instance is built by the first call and belongs to the thread that makes it, so that first
// call has to come from the main thread.
std::shared_ptr<CompanionPreferences> CompanionPreferences::shared() {
    static const std::shared_ptr<CompanionPreferences> preferences = std::make_shared<CompanionPreferences>(standardUserDefaults());
    return preferences;
}

// Starts from the default configuration and replaces fields one at a time, so one unreadable value
// costs only its own field and not the whole profile.
CompanionConfiguration CompanionPreferences::loadConfiguration(CompanionCharacter character) const {
    const UserDefaults& stored = *defaults_;
    const auto key = [&](std::string_view field) { return profileKey(character, field); };
    CompanionConfiguration configuration = defaultConfiguration();
    configuration.size = storedRaw(stored, key("size"), CompanionSize::standard);
    configuration.animationsEnabled = boolean(key("animationsEnabled")).value_or(true);
    configuration.modelChoice = decodedChoice(stored.data(key("modelChoice")));
    configuration.voiceProfileID = storedUUID(stored, key("voiceProfileID"));
    const std::optional<std::string> locale = stored.text(key("voiceLocaleIdentifier"));
    // A stored locale that fails the check leaves the default locale chosen at construction in
    // place. Checking here matters because `update` and `persist` would carry a bad identifier
    // along unquestioned.
    if (locale && CompanionVoiceLocale::isValid(*locale)) configuration.voiceLocaleIdentifier = *locale;
    configuration.dressColour = storedRaw(stored, key("dressColour"), CompanionDressColour::blue);
    // Any text other than "white", and a missing key too, reads as black.
    configuration.tarinOutfit = stored.text(key("tarinOutfit")) == "white" ? CompanionTarinOutfit::white : CompanionTarinOutfit::black;
    configuration.speaksVoiceReplies = boolean(key("speaksVoiceReplies")).value_or(true);
    configuration.showsVoiceChatTranscript = boolean(key("showsVoiceChatTranscript")).value_or(false);
    return configuration;
}

// Only these four fields had single-profile keys. The voice locale, the reply and transcript
// switches, the dress colour and the outfit keep their default values after a migration.
CompanionConfiguration CompanionPreferences::legacyConfiguration() const {
    CompanionConfiguration configuration = defaultConfiguration();
    configuration.size = storedRaw(*defaults_, legacySizeKey, CompanionSize::standard);
    configuration.animationsEnabled = boolean(legacyAnimationsEnabledKey).value_or(true);
    configuration.modelChoice = decodedChoice(defaults_->data(legacyModelChoiceKey));
    configuration.voiceProfileID = storedUUID(*defaults_, legacyVoiceProfileIDKey);
    return configuration;
}

std::optional<CompanionModelChoice> CompanionPreferences::decodedChoice(const std::optional<std::vector<std::uint8_t>>& data) const {
    // The size is checked before parsing, so oversized data never reaches the JSON decoder.
    if (!data || data->size() > maximumModelChoiceBytes) return std::nullopt;
    try {
        CompanionModelChoice choice =
            decodeJSONText<CompanionModelChoice>(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        // JSON can decode without error and still break the identifier rule, so the choice is
        // checked again after decoding.
        if (!choice.isValid()) return std::nullopt;
        return choice;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Writes the whole configuration whichever field changed, so the nine keys of a character match
// one state. A new field needs a line here, one in `loadConfiguration` and an entry in
// `profileFields`, or it would not survive a launch or would outlive a reset.
void CompanionPreferences::persist(const CompanionConfiguration& configuration, CompanionCharacter character) {
    UserDefaults& stored = *defaults_;
    const auto key = [&](std::string_view field) { return profileKey(character, field); };
    stored.setText(key("dressColour"), rawValue(configuration.dressColour));
    stored.setText(key("tarinOutfit"), rawValue(configuration.tarinOutfit));
    stored.setText(key("size"), rawValue(configuration.size));
    stored.setBoolean(key("animationsEnabled"), configuration.animationsEnabled);
    stored.setText(key("voiceLocaleIdentifier"), configuration.voiceLocaleIdentifier);
    stored.setBoolean(key("speaksVoiceReplies"), configuration.speaksVoiceReplies);
    stored.setBoolean(key("showsVoiceChatTranscript"), configuration.showsVoiceChatTranscript);
    const std::optional<std::vector<std::uint8_t>> choice =
        configuration.modelChoice ? storableChoice(*configuration.modelChoice) : std::nullopt;
    // No choice and a choice that cannot be stored both remove the key; leaving it would bring an
    // older choice back at the next launch. A choice over the size limit therefore lasts in memory
    // only until then.
    if (choice) {
        stored.setData(key("modelChoice"), *choice);
    } else {
        stored.remove(key("modelChoice"));
    }
    if (configuration.voiceProfileID) {
        stored.setText(key("voiceProfileID"), configuration.voiceProfileID->uuidString());
    } else {
        stored.remove(key("voiceProfileID"));
    }
}

// The map is changed first, and the copy returned by `modify` is what gets stored, so `persist`
// writes exactly the configuration just put in the map.
void CompanionPreferences::update(CompanionCharacter character, const std::function<void(CompanionConfiguration&)>& change) {
    const CompanionConfiguration changed = configurations_.modify([&](Configurations& configurations) {
        const auto found = configurations.find(character);
        CompanionConfiguration copy = found == configurations.end() ? defaultConfiguration() : found->second;
        // Works on the copy, so if `change` throws, the map entry keeps its former value and
        // `persist` is not reached.
        change(copy);
        configurations[character] = copy;
        return copy;
    });
    persist(changed, character);
}

// Returns a copy, so what a caller holds does not follow later updates. Reading through
// `configurations_()` is what records the access for observers.
CompanionConfiguration CompanionPreferences::configuration(CompanionCharacter character) const {
    const Configurations& configurations = configurations_();
    const auto found = configurations.find(character);
    return found == configurations.end() ? defaultConfiguration() : found->second;
}

CompanionDressColour CompanionPreferences::dressColour(CompanionCharacter character) const {
    // Returning before `configuration` is called is what keeps this answer from being recorded as
    // a read.
    if (character != CompanionCharacter::oska) return CompanionDressColour::blue;
    return configuration(character).dressColour;
}

CompanionTarinOutfit CompanionPreferences::tarinOutfit(CompanionCharacter character) const {
    if (character != CompanionCharacter::tarin) return CompanionTarinOutfit::black;
    return configuration(character).tarinOutfit;
}

CompanionSize CompanionPreferences::size(CompanionCharacter character) const { return configuration(character).size; }

bool CompanionPreferences::animationsEnabled(CompanionCharacter character) const { return configuration(character).animationsEnabled; }

std::optional<CompanionModelChoice> CompanionPreferences::modelChoice(CompanionCharacter character) const {
    return configuration(character).modelChoice;
}

std::optional<UUID> CompanionPreferences::voiceProfileID(CompanionCharacter character) const {
    return configuration(character).voiceProfileID;
}

std::string CompanionPreferences::voiceLocaleIdentifier(CompanionCharacter character) const {
    return configuration(character).voiceLocaleIdentifier;
}

bool CompanionPreferences::speaksVoiceReplies(CompanionCharacter character) const { return configuration(character).speaksVoiceReplies; }

bool CompanionPreferences::showsVoiceChatTranscript(CompanionCharacter character) const {
    return configuration(character).showsVoiceChatTranscript;
}

// Stores the colour for whichever character is given, although `dressColour` reports it for `oska`
// alone. `setTarinOutfit` relates to `tarinOutfit` in the same way.
void CompanionPreferences::setDressColour(CompanionDressColour colour, CompanionCharacter character) {
    update(character, [&](CompanionConfiguration& configuration) { configuration.dressColour = colour; });
}

void CompanionPreferences::setTarinOutfit(CompanionTarinOutfit outfit, CompanionCharacter character) {
    update(character, [&](CompanionConfiguration& configuration) { configuration.tarinOutfit = outfit; });
}

void CompanionPreferences::setSize(CompanionSize size, CompanionCharacter character) {
    update(character, [&](CompanionConfiguration& configuration) { configuration.size = size; });
}

void CompanionPreferences::setAnimationsEnabled(bool enabled, CompanionCharacter character) {
    update(character, [&](CompanionConfiguration& configuration) { configuration.animationsEnabled = enabled; });
}

void CompanionPreferences::setVoiceProfileID(std::optional<UUID> profileID, CompanionCharacter character) {
    update(character, [&](CompanionConfiguration& configuration) { configuration.voiceProfileID = profileID; });
}

void CompanionPreferences::setSpeaksVoiceReplies(bool speaks, CompanionCharacter character) {
    update(character, [&](CompanionConfiguration& configuration) { configuration.speaksVoiceReplies = speaks; });
}

void CompanionPreferences::setShowsVoiceChatTranscript(bool shows, CompanionCharacter character) {
    update(character, [&](CompanionConfiguration& configuration) { configuration.showsVoiceChatTranscript = shows; });
}

void CompanionPreferences::setVoiceLocaleIdentifier(std::string identifier, CompanionCharacter character) {
    // Checked here because `update` accepts whatever it is given.
    if (!CompanionVoiceLocale::isValid(identifier)) return;
    // Moving out of `identifier` relies on `update` running the change just once.
    update(character, [&](CompanionConfiguration& configuration) { configuration.voiceLocaleIdentifier = std::move(identifier); });
}

void CompanionPreferences::setModelChoice(std::optional<CompanionModelChoice> choice, CompanionCharacter character) {
    // None passes this check and reaches `persist`, which then removes the stored key.
    if (choice && !choice->isValid()) return;
    update(character, [&](CompanionConfiguration& configuration) { configuration.modelChoice = std::move(choice); });
}

// Collects the values through the public readers, so a dress colour stored for a character other
// than `oska` goes into the backup as blue, and an outfit for one other than `tarin` as black.
// `enabled` and the current character are not copied.
KORVELCompanionSettingsSnapshot CompanionPreferences::backupSnapshot(const CompanionShortcutManager& shortcuts) const {
    KORVELCompanionSettingsSnapshot snapshot;
    snapshot.defaultCharacter = defaultCharacter();
    snapshot.showsSidebarCompanion = showsSidebarCompanion();
    for (const CompanionCharacter character : CompanionCharacters::catalog) {
        KORVELCompanionSettingsSnapshot::CharacterConfiguration entry;
        entry.character = character;
        entry.size = size(character);
        entry.animationsEnabled = animationsEnabled(character);
        entry.modelChoice = modelChoice(character);
        entry.voiceProfileID = voiceProfileID(character);
        entry.voiceLocaleIdentifier = voiceLocaleIdentifier(character);
        entry.speaksVoiceReplies = speaksVoiceReplies(character);
        entry.showsVoiceChatTranscript = showsVoiceChatTranscript(character);
        entry.dressColour = dressColour(character);
        entry.tarinOutfit = tarinOutfit(character);
        entry.directShortcut = shortcuts.store().shortcut(CompanionShortcutTarget::character(character));
        snapshot.characters.push_back(std::move(entry));
    }
    return snapshot;
}

// Each entry is a separate `update`, so observers hear one change per character. Characters
// without an entry keep their configuration.
std::vector<std::string> CompanionPreferences::restoreBackupSnapshot(const KORVELCompanionSettingsSnapshot& snapshot, CompanionShortcutManager& shortcuts) {
    for (const KORVELCompanionSettingsSnapshot::CharacterConfiguration& entry : snapshot.characters) {
        update(entry.character, [&](CompanionConfiguration& configuration) {
            configuration.size = entry.size;
            configuration.animationsEnabled = entry.animationsEnabled;
            configuration.modelChoice = entry.modelChoice;
            configuration.voiceProfileID = entry.voiceProfileID;
            configuration.voiceLocaleIdentifier = entry.voiceLocaleIdentifier;
            configuration.speaksVoiceReplies = entry.speaksVoiceReplies;
            configuration.showsVoiceChatTranscript = entry.showsVoiceChatTranscript;
            configuration.dressColour = entry.dressColour;
            configuration.tarinOutfit = entry.tarinOutfit;
        });
    }
    // Makes the next launch load these profiles instead of migrating over them. The constructor
    // has already set the marker, but `reset` removes it, so a restore that follows a reset in the
    // same run depends on this line.
    defaults_->setInteger(profilesVersionKey, 1);
    setDefaultCharacter(snapshot.defaultCharacter);
    setShowsSidebarCompanion(snapshot.showsSidebarCompanion);
    return shortcuts.restoreDirectShortcuts(snapshot.characters);
}

// The order matters: the setters store their values through the hooks, so the keys must be removed
// after them or they would be back in the store.
void CompanionPreferences::reset() {
    setEnabled(false);
    setShowsSidebarCompanion(false);
    setCharacter(CompanionCharacter::oska);
    setDefaultCharacter(CompanionCharacter::oska);
    Configurations configurations;
    for (const CompanionCharacter each : CompanionCharacters::allCases) configurations[each] = defaultConfiguration();
    // Set directly and not through `update`, which would write the profile keys again.
    configurations_.set(std::move(configurations));
    for (const CompanionCharacter each : CompanionCharacters::allCases) {
        for (const std::string_view field : profileFields) defaults_->remove(profileKey(each, field));
    }
    // Removes the old single-profile keys as well; left behind, they would be migrated into `oska`
    // at the next start.
    for (const std::string_view name : {"enabled", "presentation", "position", "character", "defaultCharacter", "size", "animationsEnabled",
                                        "modelChoice", "voiceProfileID", "onTop", "showsSidebarCompanion"}) {
        defaults_->remove("korvel.tessary.companion." + std::string(name));
    }
    // With the marker gone the next start takes the migration path, which finds no old values and
    // so writes default profiles.
    defaults_->remove(profilesVersionKey);
}

}  // namespace korvel
