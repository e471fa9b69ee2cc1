/*
 * Exercises the round trip of system settings through a zip archive, the refusal of archives that
 * do not fit, and the validation and decoding of the settings snapshot itself. The fixture keeps
 * storage and work files under one temporary folder and collects progress reports, so a test can
 * tell how far an operation got before it stopped. Archives come from the service's own writer or,
 * for other schemas and altered manifests, from a folder packed by hand with zip. A successful
 * read leaves an extracted directory that the test removes, while a refused read must leave the
 * temporary root empty.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupManifests.h"
#include "Backup/KORVELSystemSettingsSnapshot.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/BackupTestText.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::errorOf;
using test::invalid;
using test::shell;
using test::quoted;
using Character = KORVELCompanionCharacter;
using test::readFile;
using test::writeFile;

// Names come back in the order the archive stores them, one per line from unzip. Directory entries
// end in a slash and are dropped, so `a/` and `a/b.json` give just `a/b.json`.
std::vector<std::string> fileMembers(const fs::path& archive) {
    std::vector<std::string> members;
    const std::string listing = shell("unzip -Z1 " + quoted(archive)).first;
    std::size_t start = 0;
    while (start < listing.size()) {
        const std::size_t end = listing.find('\n', start);
        const std::string line = listing.substr(start, end - start);
        if (!line.empty() && !line.ends_with("/")) members.push_back(line);
        // The last line may lack a newline. The substr above has then already taken the rest of
        // the text, and going on would add one to npos, wrap `start` to 0 and scan the listing
        // again without end.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return members;
}

// The entries are added in a fixed order, and the edits below rely on it: index 1 is oska and
// index 2 is tarin. Validation wants one entry per character, which a later test breaks by popping
// the last one.
KORVELCompanionSettingsSnapshot companionSettings() {
    KORVELCompanionSettingsSnapshot companion;
    companion.defaultCharacter = Character::tarin;
    companion.showsSidebarCompanion = true;
    for (const Character character : {Character::korvel, Character::oska, Character::tarin}) {
        KORVELCompanionSettingsSnapshot::CharacterConfiguration entry;
        entry.character = character;
        companion.characters.push_back(entry);
    }
    companion.characters[1].dressColour = CompanionDressColour::pink;
    companion.characters[1].modelChoice = CompanionModelChoice::local("CM-abc", "main");
    companion.characters[1].directShortcut = CompanionShortcut{18, 6, "1"};
    companion.characters[2].tarinOutfit = CompanionTarinOutfit::white;
    companion.characters[2].size = CompanionSize::large;
    // This ID matches none of the profiles that fullSnapshot adds, yet that snapshot validates, so
    // a companion may point at a profile that is not in the collection. It also differs on each
    // call, so two results of this function are not interchangeable.
    companion.characters[2].voiceProfileID = UUID::random();
    return companion;
}

// The identifier is new on each call, so two profiles share one only when a test copies it across.
ReaderVoiceProfile profile(std::string name) {
    return {UUID::random(), std::move(name), "voice.en", 0.5F, 1.0F, 1.0F};
}

// Every optional field present.
KORVELSystemSettingsSnapshot fullSnapshot() {
    KORVELSystemSettingsSnapshot snapshot;
    snapshot.appearance = "Dark";
    snapshot.interfaceSkinID = "tech-dark";
    snapshot.fontSizeID = "extra-large";
    snapshot.localMemoryGiB = 48;
    snapshot.manualMaximumOutputTokens = 4096;
    snapshot.nemotronThinkingEnabled = false;
    snapshot.readerVoiceIdentifier = "voice.en";
    // This sits just inside the accepted range, since 0.09 is refused. It also has no exact binary
    // form, which lets the round-trip test check how the number is printed.
    snapshot.readerRate = 0.1F;
    snapshot.readerPitch = 1.25F;
    snapshot.readerVolume = 0.7F;
    // The collection and the companion configuration below belong together: validation refuses a
    // configuration without a collection, and schema 10 demands both.
    snapshot.readerVoiceProfiles = std::vector{profile("Evening"), profile("Morning")};
    snapshot.automaticModelCaching = false;
    snapshot.preferredModelID = "CM-abc";
    snapshot.fallbackModelID = "CM-def";
    snapshot.disabledModelIDs = {"CM-old"};
    snapshot.launchDestinationID = "companion";
    snapshot.companionDressColourID = "black";
    snapshot.companionTarinOutfitID = "white";
    snapshot.privateModeEnabled = true;
    snapshot.showsSidebarCompanion = true;
    snapshot.userFriendlyName = "Ana";
    snapshot.companionConfiguration = companionSettings();
    return snapshot;
}

// A new service is built for each call, so nothing passes from one call to the next except files
// on disk. The reports do add up over a test, which is why tests clear them before the call whose
// phases they examine.
class KORVELSystemSettingsBackupTests : public ::testing::Test {
protected:
    // Both roots are overridden to keep the work inside the test's folder. The temporary one is
    // the directory that temporaryIsEmpty inspects, so leftovers of an operation show up there.
    KORVELArchiveBackupService service() {
        KORVELArchiveBackupService::Options options;
        options.applicationSupportRootOverride = folder / "Storage";
        options.temporaryRootOverride = temporary;
        return KORVELArchiveBackupService(std::move(options));
    }
    // The callback appends through `this`, so a context must not outlive the fixture. Here it
    // lives only for the single service call it is passed to.
    KORVELMaintenanceContext context() {
        return {[this](const KORVELMaintenanceProgress& progress) { reports.push_back(progress); }, {}};
    }
    // On success the result names an extracted directory that is still on disk, and the caller has
    // to remove it before temporaryIsEmpty can hold. With no `expected` value there is no outside
    // fingerprint to compare the archive with.
    KORVELValidatedSystemSettingsBackup read(const fs::path& archive, const std::optional<KORVELBackupSetManifest::Archive>& expected = {}) {
        return service().validateSystemSettingsBackup(archive, KORVELMaintenanceOperation::settingsRestore, expected, context());
    }
    void write(const KORVELSystemSettingsSnapshot& snapshot, const fs::path& at) {
        service().createSystemSettingsBackup(snapshot, at, KORVELMaintenanceOperation::settingsBackup, context());
    }
    // An archive as an earlier writer made it, with /usr/bin/zip: `settings` as the settings
    // file and a manifest of `version` (its records changed by `edit`).
    fs::path olderArchive(const std::string& name, std::int64_t version, const JSON& settings,
                          const std::function<void(JSON&)>& edit = {}) {
        // The name selects both the staging folder and the zip file, so names must differ within a
        // test. Given an existing archive, zip adds to it instead of starting afresh.
        const fs::path staging = folder / ("build-" + name);
        const fs::path root = staging / "KORVEL-System-Settings-Backup";
        // Size and hash are computed from the same text that is written to disk, so the manifest
        // agrees with the file until `edit` changes it.
        const std::string text = settings.dump(2);
        writeFile(root / "Settings" / "settings.json", text);
        JSON manifest = {{"schemaVersion", version},
                         {"kind", "KORVEL_SYSTEM_SETTINGS_BACKUP"},
                         {"createdAt", "2025-03-01T10:00:00Z"},
                         {"files", JSON::array({{{"relativePath", "Settings/settings.json"},
                                                 {"byteCount", text.size()},
                                                 {"sha256", SHA256::hex(text)}}})}};
        // Editing after the records are complete lets a test spoil one thing in a manifest that is
        // otherwise consistent.
        if (edit) edit(manifest);
        writeFile(root / "manifest.json", manifest.dump(2));
        const fs::path archive = folder / "In" / (name + ".zip");
        fs::create_directories(archive.parent_path());
        // Changing into the staging folder first makes the member names start at
        // KORVEL-System-Settings-Backup, without the folders above it. The option -r descends into
        // directories and -X leaves out extra file attributes.
        EXPECT_TRUE(shell("cd " + quoted(staging) + " && /usr/bin/zip -q -r -X " + quoted(archive) + " KORVEL-System-Settings-Backup").second);
        return archive;
    }
    // The phase text has to match in full. A negative check means little on its own, since a
    // misspelt phase is also never reported.
    bool reported(const std::string& phase) const {
        return std::any_of(reports.begin(), reports.end(), [&](const auto& r) { return r.phase == phase; });
    }
    // A root that was never created counts as empty, because an operation that stops early may not
    // have made it.
    bool temporaryIsEmpty() const { return !fs::exists(temporary) || fs::is_empty(temporary); }

    // This has to stay above `temporary`, whose initialiser uses it, because members are
    // initialised in the order of their declaration.
    test::TemporaryFolder folder;
    fs::path temporary = folder / "Temporary";
    std::vector<KORVELMaintenanceProgress> reports;
};

TEST_F(KORVELSystemSettingsBackupTests, AWrittenBackupHoldsTwoFilesWithTheSchemaOfItsContentAndReadsBackEqual) {
    struct Case {
        const char* name;
        KORVELSystemSettingsSnapshot snapshot;
        std::int64_t version;
    };
    // The writer chooses the schema from the content: a default snapshot is expected as 9, and one
    // with a companion configuration and voice profiles as 10.
    for (const Case& c : {Case{"plain", KORVELSystemSettingsSnapshot{}, 9}, Case{"full", fullSnapshot(), 10}}) {
        SCOPED_TRACE(c.name);
        reports.clear();
        const fs::path archive = folder / "Out" / (std::string(c.name) + ".zip");
        write(c.snapshot, archive);
        // An ASSERT is used because the lines below index the first two reports, and going on with
        // fewer would read past the end of the vector.
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports[0].phase, "Preparing System Settings backup");
        EXPECT_FALSE(reports[0].detail.has_value());
        EXPECT_EQ(reports[1].phase, "Compressing System Settings archive");
        EXPECT_EQ(reports[1].detail, archive.filename().string());
        // The whole list is compared, so a stray extra file or a changed order fails as well as a
        // missing file.
        EXPECT_EQ(fileMembers(archive), (std::vector<std::string>{"KORVEL-System-Settings-Backup/Settings/settings.json",
                                                                  "KORVEL-System-Settings-Backup/manifest.json"}));

        // The option -p prints the member's bytes unchanged, so the text comparison below covers
        // the formatting and not just the values.
        const std::string settings = shell("unzip -p " + quoted(archive) + " KORVEL-System-Settings-Backup/Settings/settings.json").first;
        const JSON stored = JSON::parse(settings);
        // Parsing the text and dumping it again with an indent of two must give back the same
        // bytes, apart from the one newline the writer puts at the end.
        EXPECT_EQ(settings, stored.dump(2) + "\n") << "pretty, with sorted keys";
        // An optional without a value is left out of the file altogether, while the list of
        // disabled models is written even when it is empty.
        EXPECT_EQ(stored.contains("preferredModelID"), c.snapshot.preferredModelID.has_value());
        EXPECT_EQ(stored.contains("companionConfiguration"), c.snapshot.companionConfiguration.has_value());
        EXPECT_TRUE(stored.contains("disabledModelIDs"));
        // The printed text is compared, not the number. A float 0.1 simply widened to double would
        // print as 0.10000000149011612, so the writer has to shorten it.
        EXPECT_EQ(stored.at("readerRate").dump(), c.version == 10 ? "0.1" : "0.5");
        const JSON manifest = JSON::parse(shell("unzip -p " + quoted(archive) + " KORVEL-System-Settings-Backup/manifest.json").first);
        EXPECT_EQ(manifest.at("schemaVersion"), c.version);
        EXPECT_EQ(manifest.at("kind"), "KORVEL_SYSTEM_SETTINGS_BACKUP");

        reports.clear();
        const KORVELValidatedSystemSettingsBackup validated = read(archive);
        EXPECT_EQ(reports.front().phase, "Inspecting archive");
        EXPECT_EQ(reports.front().detail, archive.filename().string());
        EXPECT_EQ(validated.snapshot, c.snapshot);
        EXPECT_EQ(validated.manifest.schemaVersion, c.version);
        // The extracted directory belongs to the test by now. Whatever remains after its removal
        // would be something the read left behind without handing it over.
        fs::remove_all(validated.temporaryDirectory);
        EXPECT_TRUE(temporaryIsEmpty());
    }
}

// The two refusals come from different causes, bad content and an occupied path, but both must
// leave the disk as it was.
TEST_F(KORVELSystemSettingsBackupTests, AnInvalidSnapshotOrATakenDestinationWritesNothing) {
    const fs::path archive = folder / "Out" / "settings.zip";
    KORVELSystemSettingsSnapshot wrong;
    wrong.appearance = "system";
    EXPECT_EQ(errorOf([&] { write(wrong, archive); }), invalid("The appearance value is unsupported."));
    // The archive must not exist at all here, because the second half of the test puts its own
    // file at this same path.
    EXPECT_FALSE(fs::exists(archive));

    writeFile(archive, "taken");
    EXPECT_EQ(errorOf([&] { write(KORVELSystemSettingsSnapshot{}, archive); }),
              KORVELBackupError::destinationExists(archive.string()).description());
    EXPECT_EQ(readFile(archive), "taken");
    // Exactly one directory entry, the file that was there before, means that no partial archive
    // was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(archive.parent_path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(temporaryIsEmpty());
}

// A key is demanded from the schema named in its message, and an archive of an earlier schema may
// lack it. Schema 5 can omit skin, font size and disabled models and get the defaults, whereas
// schema 6 without a skin is refused. These refusals have their own messages, unlike a key missing
// from the decoder's point of view.
TEST_F(KORVELSystemSettingsBackupTests, OlderSchemasAreReadWithTheKeysTheirVersionRequires) {
    const JSON current = toJSON(KORVELSystemSettingsSnapshot{});
    // Keys are erased from a copy, so `current` stays complete for the cases that follow.
    const auto without = [&](std::initializer_list<const char*> keys) {
        JSON settings = current;
        for (const char* key : keys) settings.erase(key);
        return settings;
    };
    // Only the voice profiles go and the companion configuration stays, so the case shows that one
    // half of the pair is not enough for schema 10.
    JSON schema10 = toJSON(fullSnapshot());
    schema10.erase("readerVoiceProfiles");
    schema10["appearance"] = "system";  // would fail validation, which comes later
    // A skin of the wrong type is treated like an absent one: the number 3 must give the schema 6
    // message and not a decoding error.
    JSON numberedSkin = current;
    numberedSkin["interfaceSkinID"] = 3;
    JSON badList = current;
    // A single element that is not a string spoils the whole list, even though the key is there
    // and holds an array.
    badList["disabledModelIDs"] = JSON::array({"a", 2});
    struct Case {
        const char* name;
        std::int64_t version;
        JSON settings;
        std::string error;
    };
    const std::vector<Case> cases{
        {"v5", 5, without({"interfaceSkinID", "fontSizeID", "disabledModelIDs"}), ""},
        {"v6", 6, without({"interfaceSkinID"}), "Schema 6 System Settings backups must include an interface-skin identifier."},
        {"v6-number", 6, numberedSkin, "Schema 6 System Settings backups must include an interface-skin identifier."},
        {"v7", 7, without({"fontSizeID"}), "Schema 7 System Settings backups must include a font-size identifier."},
        {"v8-empty", 8, current, ""},
        {"v8", 8, without({"disabledModelIDs"}), "Schema 8 System Settings backups must include disabled model identifiers."},
        {"v8-mixed", 8, badList, "Schema 8 System Settings backups must include disabled model identifiers."},
        {"v10", 10, schema10, "Schema 10 System Settings backups must include Companion configurations and Voice Profiles."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = olderArchive(c.name, c.version, c.settings);
        // Both accepted cases end with the same values by different ways: v5 lacks the keys and
        // gets the defaults, while v8-empty carries them in the file.
        if (c.error.empty()) {
            const KORVELValidatedSystemSettingsBackup validated = read(archive);
            EXPECT_EQ(validated.snapshot.interfaceSkinID, "standard");
            EXPECT_EQ(validated.snapshot.fontSizeID, "standard");
            EXPECT_TRUE(validated.snapshot.disabledModelIDs.empty());
            fs::remove_all(validated.temporaryDirectory);
        } else {
            EXPECT_EQ(errorOf([&] { read(archive); }), invalid(c.error));
        }
        EXPECT_TRUE(temporaryIsEmpty());
    }

    // A missing required key is the decoder's error.
    const fs::path noAppearance = olderArchive("no-appearance", 9, without({"appearance"}));
    EXPECT_THROW(read(noAppearance), DecodingError);
    EXPECT_TRUE(temporaryIsEmpty());
}

// The three manifests each differ from a good one in a single respect, and all must give the same
// message. The phase check then shows that the refusal came ahead of the file validation.
TEST_F(KORVELSystemSettingsBackupTests, AForeignManifestIsRefusedBeforeAnyFileIsHashed) {
    const JSON settings = toJSON(KORVELSystemSettingsSnapshot{});
    const std::vector<std::pair<const char*, fs::path>> archives{
        {"second file",
         olderArchive("second", 9, settings,
                      [](JSON& manifest) {
                          // The added record names a file that is not in the archive, yet the
                          // expected error is the one about the inventory and not one about a
                          // missing file.
                          manifest["files"].push_back({{"relativePath", "Settings/other.json"}, {"byteCount", 0}, {"sha256", SHA256::hex("")}});
                      })},
        {"schema 11", olderArchive("eleven", 11, settings)},
        {"kind", olderArchive("kind", 9, settings, [](JSON& manifest) { manifest["kind"] = "KORVEL_DATA_BACKUP"; })},
    };
    for (const auto& [name, path] : archives) {
        SCOPED_TRACE(name);
        // The lambda below captures this plain local. Capturing a structured binding directly is
        // allowed only from C++20 on.
        const fs::path archive = path;
        reports.clear();
        EXPECT_EQ(errorOf([&] { read(archive); }), invalid("Unsupported System Settings backup schema, kind, or inventory."));
        EXPECT_FALSE(reported("Validating files"));
        EXPECT_TRUE(temporaryIsEmpty());
    }
}

// The foreign fingerprint comes from an archive that is valid in itself, so only the mismatch can
// cause the refusal. Reading with the archive's own fingerprint afterwards shows that passing one
// does no harm.
TEST_F(KORVELSystemSettingsBackupTests, AnExpectedFingerprintOfAnotherArchiveStopsTheReadBeforeExtraction) {
    const fs::path archive = folder / "Out" / "settings.zip";
    const fs::path other = folder / "Out" / "other.zip";
    // One copy is kept for the final comparison, since a second call of fullSnapshot would draw
    // other random identifiers.
    const KORVELSystemSettingsSnapshot full = fullSnapshot();
    write(full, archive);
    write(KORVELSystemSettingsSnapshot{}, other);
    const auto foreign = service().fingerprint(other, KORVELBackupSetManifest::Kind::settings);
    reports.clear();
    // The error names the archive being read, settings.zip, and not the one the fingerprint was
    // taken from.
    EXPECT_EQ(errorOf([&] { read(archive, foreign); }), KORVELBackupError::integrityFailure("settings.zip").description());
    EXPECT_FALSE(reported("Extracting archive"));
    EXPECT_TRUE(temporaryIsEmpty());

    const auto own = service().fingerprint(archive, KORVELBackupSetManifest::Kind::settings);
    const KORVELValidatedSystemSettingsBackup validated = read(archive, own);
    EXPECT_EQ(validated.snapshot, full);
    fs::remove_all(validated.temporaryDirectory);
}

// Each case changes a default snapshot, which is valid by itself, and compares the full message.
// Limits are tested from both sides: 2 and 1025 GiB are refused while 3 and 1024 pass, and a name
// may have 80 characters but not 81.
TEST(KORVELSystemSettingsSnapshotTests, ValidationReportsTheFirstRuleBroken) {
    using Edit = std::function<void(KORVELSystemSettingsSnapshot&)>;
    // The list is copied into the returned function, so it is still there when the case runs, long
    // after the table was built.
    const auto profiles = [](std::vector<ReaderVoiceProfile> list) { return Edit([list](auto& s) { s.readerVoiceProfiles = list; }); };
    ReaderVoiceProfile evening = profile("Evening");
    ReaderVoiceProfile twin = profile("Other");
    // The names stay different, so the duplicate rule is shown to go by identifier alone.
    twin.id = evening.id;
    std::vector<std::string> distinct;
    // These 128 distinct identifiers are the longest list the table accepts; adding one more to
    // the copy below makes it 129 and invalid.
    for (int i = 0; i < 128; ++i) distinct.push_back("model-" + std::to_string(i));
    std::vector<std::string> tooMany = distinct;
    tooMany.push_back("model-extra");
    // NaN makes every ordered comparison false, so a check of the form `value < low || value >
    // high` would let it through. The pitch case guards against that.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Edit edit;
        std::string error;  // empty: valid
    };
    const std::vector<Case> cases{
        {"launch", [](auto& s) { s.launchDestinationID = "x"; }, "The startup view is unsupported."},
        {"launch ok", [](auto& s) { s.launchDestinationID = "sessionWindow"; }, ""},
        {"outfit", [](auto& s) { s.companionTarinOutfitID = "red"; }, "The TARIN outfit is unsupported."},
        {"companion without profiles", [](auto& s) { s.companionConfiguration = companionSettings(); },
         "Companion configurations require a saved Voice Profile collection."},
        {"companion's own error",
         [](auto& s) {
             s.companionConfiguration = companionSettings();
             s.companionConfiguration->characters.pop_back();
             // A collection that is present but empty satisfies the rule about voice profiles, so
             // the companion's own error is the one that comes out.
             s.readerVoiceProfiles.emplace();
         },
         "Companion settings must include one configuration per character."},
        {"name with a tab", [](auto& s) { s.userFriendlyName = "Ana\tMaria"; }, "The User Friendly Name is invalid."},
        {"name with a line break", [](auto& s) { s.userFriendlyName = "Ana\nMaria"; }, "The User Friendly Name is invalid."},
        {"name of 81", [](auto& s) { s.userFriendlyName = std::string(81, 'a'); }, "The User Friendly Name is invalid."},
        {"name of 80", [](auto& s) { s.userFriendlyName = std::string(80, 'a'); }, ""},
        {"dress", [](auto& s) { s.companionDressColourID = "green"; }, "The Companion dress colour is unsupported."},
        {"appearance", [](auto& s) { s.appearance = "system"; }, "The appearance value is unsupported."},
        {"appearance ok", [](auto& s) { s.appearance = "Light"; }, ""},
        {"skin", [](auto& s) { s.interfaceSkinID = "x"; }, "The interface-skin identifier is unsupported."},
        {"skin ok", [](auto& s) { s.interfaceSkinID = "business-office"; }, ""},
        {"font", [](auto& s) { s.fontSizeID = "huge"; }, "The font-size identifier is unsupported."},
        {"memory 2", [](auto& s) { s.localMemoryGiB = 2; }, "The Local memory limit is outside the supported range."},
        {"memory 1025", [](auto& s) { s.localMemoryGiB = 1025; }, "The Local memory limit is outside the supported range."},
        {"memory 3", [](auto& s) { s.localMemoryGiB = 3; }, ""},
        {"memory 1024", [](auto& s) { s.localMemoryGiB = 1024; }, ""},
        {"tokens -1", [](auto& s) { s.manualMaximumOutputTokens = -1; }, "The manual output limit is outside the supported range."},
        {"tokens 262145", [](auto& s) { s.manualMaximumOutputTokens = 262145; }, "The manual output limit is outside the supported range."},
        {"tokens 262144", [](auto& s) { s.manualMaximumOutputTokens = 262144; }, ""},
        {"preferred", [](auto& s) { s.preferredModelID = "a b"; }, "The preferred model identifier is invalid."},
        {"fallback", [](auto& s) { s.fallbackModelID = "a b"; }, "The fallback model identifier is invalid."},
        {"fallback empty", [](auto& s) { s.fallbackModelID = ""; }, "The fallback model identifier is invalid."},
        {"129 disabled", [=](auto& s) { s.disabledModelIDs = tooMany; }, "The disabled model identifiers are invalid."},
        {"128 disabled", [=](auto& s) { s.disabledModelIDs = distinct; }, ""},
        {"repeat", [](auto& s) { s.disabledModelIDs = {"a", "b", "a"}; }, "The disabled model identifiers are invalid."},
        {"slash", [](auto& s) { s.disabledModelIDs = {"a/b"}; }, "The disabled model identifiers are invalid."},
        {"accented", [](auto& s) { s.disabledModelIDs = {"modèle-é", "Q_1.5"}; }, ""},
        {"rate 0.09", [](auto& s) { s.readerRate = 0.09F; }, "A Reader playback value is outside the supported range."},
        {"pitch NaN", [=](auto& s) { s.readerPitch = nan; }, "A Reader playback value is outside the supported range."},
        {"volume infinite", [=](auto& s) { s.readerVolume = infinity; }, "A Reader playback value is outside the supported range."},
        {"rate 0.1, volume -0", [](auto& s) {
             s.readerRate = 0.1F;
             // Minus zero compares equal to zero, so it passes a range check that admits zero.
             s.readerVolume = -0.0F;
         }, ""},
        {"shared profile id", profiles({evening, twin}),
         "The saved Voice Profile collection is invalid: The Voice Profile collection contains a duplicate identifier."},
        {"blank profile name", profiles({profile("  ")}),
         "The saved Voice Profile collection is invalid: Profile names must contain 1–80 characters and no control characters."},
        {"empty profiles", profiles({}), ""},
        // The earlier rule wins: a bad launch destination beside a bad appearance.
        {"order", [](auto& s) {
             s.appearance = "dark";
             s.launchDestinationID = "x";
         }, "The startup view is unsupported."},
    };
    // A fresh snapshot for each case keeps the edits from adding up. Failures are labelled with
    // the case name, as the loop goes on after one.
    for (const Case& c : cases) {
        KORVELSystemSettingsSnapshot snapshot;
        c.edit(snapshot);
        // An empty string from errorOf stands for no error, which is how the valid cases are told
        // apart.
        EXPECT_EQ(errorOf([&] { snapshot.validate(); }), c.error.empty() ? "" : invalid(c.error)) << c.name;
    }
    // The backup tests write this snapshot to disk, so it must stay valid for them to get past the
    // writer.
    EXPECT_EQ(errorOf([] { fullSnapshot().validate(); }), "");
}

TEST(KORVELSystemSettingsSnapshotTests, DecodingFillsTheDefaultsOfAbsentKeysAndRefusesMissingRequiredOnes) {
    // The keys whose defaults are checked below are left out. The whole numbers for pitch and
    // volume show that integers are accepted for float fields, and the unknown last key that extra
    // keys are ignored.
    const JSON minimal = {{"appearance", "Light"},
                          {"localMemoryGiB", 8},
                          {"manualMaximumOutputTokens", 0},
                          {"separatesModelReasoning", false},
                          {"reasoningPanelExpanded", true},
                          {"includeReasoningInExports", false},
                          {"retainRawModelStreamForDiagnostics", false},
                          {"readerVoiceIdentifier", ""},
                          {"readerRate", 0.5},
                          {"readerPitch", 1},
                          {"readerVolume", 1},
                          {"automaticallyResumesInterruptedDownloads", false},
                          {"unknownFutureKey", {1, 2}}};
    const auto snapshot = decodeJSON<KORVELSystemSettingsSnapshot>(minimal);
    EXPECT_EQ(snapshot.interfaceSkinID, "standard");
    EXPECT_EQ(snapshot.fontSizeID, "standard");
    EXPECT_TRUE(snapshot.automaticModelCaching);
    EXPECT_TRUE(snapshot.disabledModelIDs.empty());
    EXPECT_FALSE(snapshot.readerVoiceProfiles.has_value());
    EXPECT_FALSE(snapshot.companionConfiguration.has_value());
    // Writing back makes the defaults explicit but keeps unset optionals out, so an old file that
    // is read and rewritten gains keys.
    const JSON written = toJSON(snapshot);
    for (const char* key : {"interfaceSkinID", "fontSizeID", "automaticModelCaching", "disabledModelIDs"}) EXPECT_TRUE(written.contains(key)) << key;
    for (const char* key : {"nemotronThinkingEnabled", "preferredModelID", "userFriendlyName", "readerVoiceProfiles"}) {
        EXPECT_FALSE(written.contains(key)) << key;
    }

    // Each pass removes one key from a new copy, so the error can only come from that key.
    for (const char* key : {"appearance", "readerVolume", "automaticallyResumesInterruptedDownloads"}) {
        JSON missing = minimal;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<KORVELSystemSettingsSnapshot>(missing), DecodingError) << key;
    }
    JSON wrongType = minimal;
    // A number inside a string is not converted; the decoder insists on the JSON type.
    wrongType["localMemoryGiB"] = "8";
    EXPECT_THROW(decodeJSON<KORVELSystemSettingsSnapshot>(wrongType), DecodingError);
    // A Reader value beyond the float range reads as infinite and fails validation.
    JSON huge = minimal;
    // The value fits a double but exceeds the largest float, about 3.4e38. Decoding does not
    // throw, so it is left to validate() to refuse the infinity.
    huge["readerPitch"] = 1e300;
    const auto far = decodeJSON<KORVELSystemSettingsSnapshot>(huge);
    EXPECT_TRUE(std::isinf(far.readerPitch));
    EXPECT_EQ(errorOf([&] { far.validate(); }), invalid("A Reader playback value is outside the supported range."));
}

}  // namespace
}  // namespace korvel
