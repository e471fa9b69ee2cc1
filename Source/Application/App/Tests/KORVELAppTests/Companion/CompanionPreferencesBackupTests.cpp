/*
 * Checks that companion preferences and shortcuts survive a backup, a restore and a reset, using a
 * real defaults file in a temporary folder. A snapshot draws on both the preferences and the
 * shortcut manager, and restoring writes through both and returns warnings for shortcuts that
 * could not be registered. Results are checked in the live objects, in the raw file, and by
 * building new objects over the same file as a next launch would. Reset is split: the preferences
 * clear their own keys, and shortcuts stay until the manager is reset too. Work on the manager
 * that registers or restores shortcuts runs on the fixture's main executor.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELSystemSettingsSnapshot.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/ScriptedHotKeyRegistrar.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::ScriptedHotKeyRegistrar;
using C = CompanionCharacter;
using Target = CompanionShortcutTarget;
using Entry = KORVELCompanionSettingsSnapshot::CharacterConfiguration;

// Passed to the preferences as the locale to use when none is stored, so the tests do not depend
// on the machine's settings.
constexpr const char* localeDefault = "en-GB";
const CompanionShortcut ctrlAltT{17, CompanionShortcut::control | CompanionShortcut::option, "T"};
const CompanionShortcut ctrlAltK{40, CompanionShortcut::control | CompanionShortcut::option, "K"};

std::string key(C character, std::string_view field) { return CompanionPreferences::profileKey(character, field); }

// The preferences and the shortcut manager over one real defaults file, the manager started
// over a scripted hot-key service on a test main executor.
struct BackupFixture {
    // Members are built in this order and destroyed in reverse. The file path needs the folder,
    // the defaults need the path, and the manager at the end needs the executor, store and
    // registrar, so reordering them would break the initialisers.
    TestExecutor main;
    test::TemporaryFolder folder;
    fs::path file = folder / "defaults.json";
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(file);
    std::unique_ptr<CompanionPreferences> preferences = std::make_unique<CompanionPreferences>(defaults, localeDefault);
    std::shared_ptr<CompanionShortcutStore> store = std::make_shared<CompanionShortcutStore>(defaults);
    std::shared_ptr<ScriptedHotKeyRegistrar> registrar = std::make_shared<ScriptedHotKeyRegistrar>();
    CompanionShortcutManager manager{main, store, registrar};

    BackupFixture() {
        onMain([&] { manager.start([] {}, [] {}, [](C) {}); });
    }
    void onMain(const std::function<void()>& job) {
        // The job has finished by the time this returns, because the executor is drained here;
        // that lets callers capture their locals by reference.
        main.post(job);
        main.runUntilIdle();
    }
    // Every key of the file with its JSON value, as the next launch finds it.
    std::map<std::string, std::string> stored() const {
        std::map<std::string, std::string> keys;
        // Reading the file itself, not the defaults object, shows what was really written. Values
        // are kept as JSON text, so a string includes its quotes, as in "\"en-GB\"".
        const JSON contents = readJSON(test::readFile(file));
        for (const auto& [name, value] : contents.items()) keys[name] = value.dump();
        return keys;
    }
};

// The settings a user changed from the defaults, through the preferences and the manager.
void changeEveryCharacter(BackupFixture& f) {
    // The values are picked to differ from the first-start ones, for example large where the size
    // starts as standard, so a lost setting cannot pass for a kept one. Call this on the main
    // executor, since it also configures a shortcut.
    CompanionPreferences& p = *f.preferences;
    p.setDressColour(CompanionDressColour::pink, C::oska);
    p.setSize(CompanionSize::large, C::korvel);
    p.setModelChoice(CompanionModelChoice::local("CM-abc", "main"), C::korvel);
    p.setAnimationsEnabled(false, C::korvel);
    p.setVoiceLocaleIdentifier("de-DE", C::tarin);
    p.setTarinOutfit(CompanionTarinOutfit::white, C::tarin);
    p.setVoiceProfileID(UUID::random(), C::tarin);
    p.setSpeaksVoiceReplies(false, C::oska);
    p.setShowsVoiceChatTranscript(true, C::tarin);
    p.setDefaultCharacter(C::korvel);
    p.setShowsSidebarCompanion(true);
    EXPECT_TRUE(f.manager.configureDirect(ctrlAltT, C::tarin, true));
}

TEST(CompanionPreferencesBackupTests, ASnapshotListsTheCatalogWithEachLookItCanWearAndItsDirectShortcut) {
    BackupFixture f;
    KORVELCompanionSettingsSnapshot snapshot;
    f.onMain([&] {
        // The stored colour stays pink, but the snapshot gives blue for KORVEL, whose look has no
        // colour choice. The raw preference and the snapshot are therefore checked separately.
        f.preferences->setDressColour(CompanionDressColour::pink, C::korvel);
        // An empty shortcut clears the direct one, which the snapshot must keep distinct from the
        // default that the other two characters still have.
        f.manager.configureDirect(std::nullopt, C::tarin, true);
        snapshot = f.preferences->backupSnapshot(f.manager);
    });
    EXPECT_EQ(f.defaults->text(key(C::korvel, "dressColour")), "pink");
    ASSERT_EQ(snapshot.characters.size(), 3u);
    EXPECT_EQ(snapshot.characters[0].character, C::korvel);
    EXPECT_EQ(snapshot.characters[1].character, C::oska);
    EXPECT_EQ(snapshot.characters[2].character, C::tarin);
    EXPECT_EQ(snapshot.characters[0].dressColour, CompanionDressColour::blue);
    EXPECT_EQ(snapshot.characters[0].directShortcut, CompanionShortcut::controlOption0);
    EXPECT_EQ(snapshot.characters[1].directShortcut, CompanionShortcut::controlOption1);
    EXPECT_EQ(snapshot.characters[2].directShortcut, std::nullopt);
    // A cleared shortcut is left out of the JSON altogether, not written as null.
    EXPECT_FALSE(toJSON(snapshot).at("characters")[2].contains("directShortcut"));
    EXPECT_NO_THROW(snapshot.validate());

    // Carried through a System Settings archive unchanged.
    KORVELSystemSettingsSnapshot settings;
    settings.readerVoiceProfiles = std::vector<ReaderVoiceProfile>{};
    settings.companionConfiguration = snapshot;
    KORVELArchiveBackupService::Options options;
    // Both roots point into the temporary folder, so the archive work does not touch the user's
    // real storage.
    options.applicationSupportRootOverride = f.folder / "Storage";
    options.temporaryRootOverride = f.folder / "Temporary";
    KORVELArchiveBackupService service(std::move(options));
    const fs::path archive = f.folder / "Out" / "settings.zip";
    service.createSystemSettingsBackup(settings, archive, KORVELMaintenanceOperation::settingsBackup, {});
    const KORVELValidatedSystemSettingsBackup read =
        service.validateSystemSettingsBackup(archive, KORVELMaintenanceOperation::settingsRestore, std::nullopt, {});
    EXPECT_EQ(read.snapshot.companionConfiguration, snapshot);
    // Validation hands back a temporary directory along with the snapshot, and the caller removes
    // it when done.
    fs::remove_all(read.temporaryDirectory);
}

TEST(CompanionPreferencesBackupTests, ARestoreStoresEveryEntryKeepsTheCurrentCharacterAndReturnsTheShortcutWarnings) {
    BackupFixture f;
    KORVELCompanionSettingsSnapshot snapshot;
    snapshot.defaultCharacter = C::tarin;
    snapshot.showsSidebarCompanion = true;
    const UUID profile = UUID::random();
    const UUID connection = UUID::random();
    // Optional fields are filled in some entries and empty in others, so the comparison at the end
    // covers both storing a value and storing its absence.
    snapshot.characters = {
        Entry{C::korvel, CompanionSize::compact, false, CompanionModelChoice::provider(connection, "gpt-4o"), std::nullopt, "fr-CA", false, true,
              CompanionDressColour::blue, CompanionTarinOutfit::black, ctrlAltK},
        Entry{C::oska, CompanionSize::large, true, std::nullopt, profile, "de-DE", true, true, CompanionDressColour::red, CompanionTarinOutfit::black,
              std::nullopt},
        Entry{C::tarin, CompanionSize::standard, false, CompanionModelChoice::local("CM-abc", "main"), std::nullopt, "es-ES", false, false,
              CompanionDressColour::blue, CompanionTarinOutfit::white, ctrlAltT},
    };
    ASSERT_NO_THROW(snapshot.validate());
    // Makes registration of TARIN's chord, key code 17, fail as if another application held it,
    // while KORVEL's chord on key code 40 still succeeds.
    f.registrar->registerStatusByKeyCode[ctrlAltT.keyCode] = CompanionHotKeyRegistering::chordHeldElsewhere;

    int configurationChanges = 0;
    std::vector<std::string> warnings;
    f.onMain([&] {
        // The subscription is kept in a local so that it lasts through the restore below. Only the
        // didChange phase is counted, so one change is not counted twice.
        const auto subscription = f.preferences->registrar().observe("configurations", [&](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) ++configurationChanges;
        });
        warnings = f.preferences->restoreBackupSnapshot(snapshot, f.manager);
    });
    // A refused chord gives a warning but does not stop the restore: the shortcut stays saved, as
    // the store built later from the file confirms.
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "TARIN: That shortcut is already registered by another application. Choose another shortcut. The shortcut preference was restored."});
    // One change is announced for each of the three entries.
    EXPECT_EQ(configurationChanges, 3);
    // The snapshot sets the default character to tarin, yet the current character stays as it was;
    // the two are stored separately.
    EXPECT_EQ(f.preferences->character(), C::oska);
    EXPECT_EQ(f.defaults->text(CompanionPreferences::defaultCharacterKey), "tarin");
    EXPECT_EQ(f.defaults->integer(CompanionPreferences::profilesVersionKey), 1);
    f.onMain([&] { EXPECT_EQ(f.manager.directActiveShortcuts().at(C::korvel), ctrlAltK); });

    // The next launch reads back every field of every entry, and the saved shortcuts.
    const auto defaults = std::make_shared<JSONFileUserDefaults>(f.file);
    // The fallback locale here differs from every locale in the snapshot, so an entry whose locale
    // had not been stored would come back as "it-IT" and fail the comparison.
    const CompanionPreferences next(defaults, "it-IT");
    const CompanionShortcutStore nextStore(defaults);
    // This manager is not started and has no registrar, so its snapshot can take shortcuts only
    // from what was saved, including the one that could not be registered.
    const CompanionShortcutManager nextManager(std::make_shared<CompanionShortcutStore>(defaults));
    KORVELCompanionSettingsSnapshot again = next.backupSnapshot(nextManager);
    EXPECT_EQ(again.defaultCharacter, C::tarin);
    EXPECT_TRUE(again.showsSidebarCompanion);
    EXPECT_EQ(next.character(), C::oska);
    // Entries come back in catalog order: korvel, oska, tarin, as given.
    EXPECT_EQ(again, snapshot);
    EXPECT_EQ(nextStore.tarinDirectShortcut(), ctrlAltT);
    EXPECT_EQ(nextStore.mireoDirectShortcut(), std::nullopt);
}

TEST(CompanionPreferencesBackupTests, AResetRemovesEveryPreferenceKeyAndLeavesTheShortcutsWindowAndNameAlone) {
    BackupFixture f;
    const std::vector<std::string> retired{"korvel.tessary.companion.enabled", "korvel.tessary.companion.presentation",
                                           "korvel.tessary.companion.position", "korvel.tessary.companion.onTop"};
    const std::string tarinValue = CompanionShortcutStore::keys(Target::character(C::tarin)).value;
    const std::string expanded = "korvel.tessary.companion.desktop.expanded";
    const std::string friendlyName = "korvel.tessary.personalisation.userFriendlyName";
    f.onMain([&] {
        changeEveryCharacter(f);
        f.preferences->setCharacter(C::tarin);
        f.preferences->setEnabled(true);
    });
    // These keys have no setter in use here, so they are planted straight in the defaults to check
    // that a reset clears them as well.
    for (const std::string& name : retired) f.defaults->setBoolean(name, true);
    f.defaults->setText(CompanionPreferences::legacySizeKey, "large");
    f.defaults->setBoolean(expanded, true);
    f.defaults->setText(friendlyName, "Ana");
    const std::map<std::string, std::string> before = f.stored();

    f.onMain([&] { f.preferences->reset(); });
    const std::map<std::string, std::string> after = f.stored();
    for (const auto& [name, value] : after) {
        // Shortcut and desktop keys share the companion prefix, so they are excluded by their
        // longer prefixes. For example "korvel.tessary.companion.onTop" must be gone, while
        // "korvel.tessary.companion.desktop.expanded" may stay.
        const bool preference = name.starts_with("korvel.tessary.companion.") && !name.starts_with("korvel.tessary.companion.shortcut.") &&
                                !name.starts_with("korvel.tessary.companion.desktop.");
        EXPECT_FALSE(preference) << name;
    }
    for (const std::string& untouched : {tarinValue, expanded, friendlyName}) {
        // Checked first so that a key which was not written before the reset fails clearly instead
        // of making the lookup below throw.
        ASSERT_TRUE(before.contains(untouched)) << untouched;
        EXPECT_EQ(after.at(untouched), before.at(untouched)) << untouched;
    }
    // The live object has to return to its defaults too, not just the file, since it goes on being
    // used after a reset.
    const CompanionPreferences& p = *f.preferences;
    EXPECT_FALSE(p.enabled());
    EXPECT_FALSE(p.showsSidebarCompanion());
    EXPECT_EQ(p.character(), C::oska);
    EXPECT_EQ(p.defaultCharacter(), C::oska);
    EXPECT_EQ(p.size(C::korvel), CompanionSize::standard);
    EXPECT_EQ(p.modelChoice(C::korvel), std::nullopt);
    EXPECT_EQ(p.voiceLocaleIdentifier(C::tarin), localeDefault);
    EXPECT_EQ(p.tarinOutfit(C::tarin), CompanionTarinOutfit::black);
    EXPECT_TRUE(p.speaksVoiceReplies(C::oska));

    // The next launch finds no profiles and writes the 23 first-start keys again.
    CompanionPreferences next(std::make_shared<JSONFileUserDefaults>(f.file), localeDefault);
    std::map<std::string, std::string> written;
    for (const auto& [name, value] : f.stored()) {
        // Keys that outlived the reset are skipped, which leaves just those the new preferences
        // object wrote while being built.
        if (!after.contains(name)) written[name] = value;
    }
    EXPECT_EQ(written.size(), 23u);
    EXPECT_EQ(written.at(std::string(CompanionPreferences::profilesVersionKey)), "1");
    EXPECT_EQ(written.at(key(C::tarin, "voiceLocaleIdentifier")), "\"en-GB\"");
}

TEST(CompanionPreferencesBackupTests, ASnapshotRestoredAfterAFactoryResetBringsBackThePreferencesAndTheShortcuts) {
    BackupFixture f;
    KORVELCompanionSettingsSnapshot snapshot;
    f.onMain([&] {
        changeEveryCharacter(f);
        snapshot = f.preferences->backupSnapshot(f.manager);
    });
    // Taken before the reset as the reference for the final comparison of the raw file.
    const std::map<std::string, std::string> changed = f.stored();

    std::vector<std::string> warnings;
    f.onMain([&] {
        f.preferences->reset();
        // The preferences' own reset leaves shortcuts alone, so the manager is reset as well to
        // reach the state of a factory reset.
        f.manager.reset();
        // Shows that the custom chord is really gone before the restore, so finding it again later
        // proves the restore brought it back.
        EXPECT_EQ(f.store->tarinDirectShortcut(), CompanionShortcut::controlOption2);
        warnings = f.preferences->restoreBackupSnapshot(snapshot, f.manager);
    });
    EXPECT_TRUE(warnings.empty());
    f.onMain([&] {
        EXPECT_EQ(f.preferences->backupSnapshot(f.manager), snapshot);
        EXPECT_EQ(f.manager.directActiveShortcuts().at(C::tarin), ctrlAltT);
        EXPECT_EQ(f.manager.statusMessage(Target::character(C::tarin)), "Ctrl+Alt+T opens TARIN while KORVEL is running.");
    });
    // The chord must be held by the hot-key service under the manager's active id, not merely
    // saved as a preference.
    EXPECT_TRUE(f.registrar->held.contains(f.manager.directActiveIDs().at(C::tarin)));
    EXPECT_EQ(f.store->tarinDirectShortcut(), ctrlAltT);
    // Every stored key the user had before the reset is there again with its value; only the
    // current character went back to the first start's.
    std::map<std::string, std::string> restored = f.stored();
    for (const auto& [name, value] : changed) {
        if (name == CompanionPreferences::characterKey) continue;
        // A key missing after the restore is created here as an empty string, which no dumped JSON
        // value equals, so the loss is reported under the key's name.
        EXPECT_EQ(restored[name], value) << name;
    }
}

}  // namespace
}  // namespace korvel
