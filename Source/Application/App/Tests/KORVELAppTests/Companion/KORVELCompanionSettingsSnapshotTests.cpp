/*
 * Checks the rules a companion settings snapshot must pass, and the JSON forms of the snapshot,
 * its shortcuts and its model choices. Validation runs from a table: each case edits a fresh
 * snapshot that is valid to begin with, and the error text is compared, an empty text standing for
 * success. The JSON tests encode a value, look at single keys and decode it back, then alter
 * copies of that JSON to show which differences are passed over and which throw DecodingError.
 * Everything is built in memory, so no case depends on another.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Companion/KORVELCompanionSettingsSnapshot.h"
#include "Foundation/KORVELBackupError.h"
#include "Support/BackupTestText.h"

namespace korvel {
namespace {
using test::errorOf;
using test::invalid;

using Character = KORVELCompanionCharacter;
using Entry = KORVELCompanionSettingsSnapshot::CharacterConfiguration;

// Builds the baseline that the tests edit: one entry per character, in the order korvel, oska,
// tarin. Edits below rely on that order when they use index 0, 1 or 2. Fields other than the
// character keep their defaults, so a case that expects no error after one small edit also shows
// that the defaults themselves validate.
KORVELCompanionSettingsSnapshot threeCharacters() {
    KORVELCompanionSettingsSnapshot snapshot;
    for (const Character character : {Character::korvel, Character::oska, Character::tarin}) {
        Entry entry;
        entry.character = character;
        snapshot.characters.push_back(entry);
    }
    return snapshot;
}

TEST(KORVELCompanionSettingsSnapshotTests, ValidationNamesTheCharacterOfTheFirstBadEntry) {
    using Edit = std::function<void(KORVELCompanionSettingsSnapshot&)>;
    // Turns a change to one entry into a change to the whole snapshot, finding the entry by
    // character instead of by index. The inner lambda captures by copy because the Edit is stored
    // in the table and runs long after this call has returned; references to the parameters would
    // dangle.
    const auto entry = [](Character character, std::function<void(Entry&)> change) {
        return Edit([=](KORVELCompanionSettingsSnapshot& s) {
            for (Entry& e : s.characters) {
                if (e.character == character) change(e);
            }
        });
    };
    // The refusal of this chord comes from its being reserved, not from its form: the shortcut
    // test below accepts key code 8 with modifiers 6 as valid.
    const CompanionShortcut controlOptionC{8, 6, "C"};
    const CompanionShortcut controlOptionS{1, 6, "S"};
    const CompanionShortcut sevenKey{26, 6, "7"};
    const std::string settingsOf = "The saved settings for ";
    // The error holds only the message; invalid() is applied to it at the comparison. An empty
    // error means that validate() must not complain.
    struct Case {
        const char* name;
        Edit edit;
        std::string error;
    };
    // Three entries are not enough by themselves: turning entry 0 into oska keeps the count but
    // leaves korvel without a configuration, and gives the same error as two or four entries. In
    // the other messages Character::oska appears as NYLA. Colours and outfits are checked against
    // the character, so red passes for NYLA while pink fails for KORVEL. The locale limit lies
    // between 100 and 101 bytes.
    const std::vector<Case> cases{
        {"two entries", [](auto& s) { s.characters.pop_back(); }, "Companion settings must include one configuration per character."},
        {"two NYLA", [](auto& s) { s.characters[0].character = Character::oska; },
         "Companion settings must include one configuration per character."},
        {"four entries", [](auto& s) { s.characters.push_back(s.characters[0]); },
         "Companion settings must include one configuration per character."},
        {"KORVEL in pink", entry(Character::korvel, [](Entry& e) { e.dressColour = CompanionDressColour::pink; }),
         "The saved settings for KORVEL are invalid."},
        {"NYLA in white", entry(Character::oska, [](Entry& e) { e.tarinOutfit = CompanionTarinOutfit::white; }),
         "The saved settings for NYLA are invalid."},
        {"NYLA in red", entry(Character::oska, [](Entry& e) { e.dressColour = CompanionDressColour::red; }), ""},
        {"TARIN in white", entry(Character::tarin, [](Entry& e) { e.tarinOutfit = CompanionTarinOutfit::white; }), ""},
        {"TARIN in black dress", entry(Character::tarin, [](Entry& e) { e.dressColour = CompanionDressColour::black; }),
         "The saved settings for TARIN are invalid."},
        {"empty locale", entry(Character::tarin, [](Entry& e) { e.voiceLocaleIdentifier = ""; }), "The saved settings for TARIN are invalid."},
        {"locale with a space", entry(Character::oska, [](Entry& e) { e.voiceLocaleIdentifier = "en US"; }),
         "The saved settings for NYLA are invalid."},
        {"locale of 101", entry(Character::korvel, [](Entry& e) { e.voiceLocaleIdentifier = std::string(101, 'a'); }),
         "The saved settings for KORVEL are invalid."},
        {"locale of 100", entry(Character::korvel, [](Entry& e) { e.voiceLocaleIdentifier = std::string(100, 'a'); }), ""},
        // 100 characters, but 200 bytes.
        {"locale of 100 accented", entry(Character::korvel, [](Entry& e) {
             // Cleared first because the default locale is not empty (an empty one is refused),
             // and appending to it would give more than the 100 characters this case is about.
             e.voiceLocaleIdentifier.clear();
             for (int i = 0; i < 100; ++i) e.voiceLocaleIdentifier += "é";
         }), "The saved settings for KORVEL are invalid."},
        {"blank model", entry(Character::oska, [](Entry& e) { e.modelChoice = CompanionModelChoice::local("CM-abc", "  "); }),
         "The saved settings for NYLA are invalid."},
        {"client model", entry(Character::oska, [](Entry& e) { e.modelChoice = CompanionModelChoice::provider(UUID::random(), "gpt"); }), ""},
        {"reserved C", entry(Character::tarin, [=](Entry& e) { e.directShortcut = controlOptionC; }),
         "The saved shortcut for TARIN is invalid, reserved or duplicated."},
        {"reserved S", entry(Character::korvel, [=](Entry& e) { e.directShortcut = controlOptionS; }),
         "The saved shortcut for KORVEL is invalid, reserved or duplicated."},
        {"invalid shortcut", entry(Character::korvel, [](Entry& e) { e.directShortcut = CompanionShortcut{12, 8, "Q"}; }),
         "The saved shortcut for KORVEL is invalid, reserved or duplicated."},
        {"one chord twice",
         [=](auto& s) {
             // Both entries get key code 26 with modifiers 6 and differ only in the label, which
             // does not make them distinct. The error names TARIN, the later of the two, so the
             // entry that comes first keeps its claim to the chord.
             s.characters[1].directShortcut = sevenKey;
             s.characters[2].directShortcut = CompanionShortcut{26, 6, "Seven"};
         },
         "The saved shortcut for TARIN is invalid, reserved or duplicated."},
        {"three defaults",
         [](auto& s) {
             // Sharing modifiers 6 is no clash: the key codes 29, 18 and 19 differ, so the three
             // chords do too.
             s.characters[0].directShortcut = CompanionShortcut{29, 6, "0"};
             s.characters[1].directShortcut = CompanionShortcut{18, 6, "1"};
             s.characters[2].directShortcut = CompanionShortcut{19, 6, "2"};
         },
         ""},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that an edit cannot leak into the next one.
        KORVELCompanionSettingsSnapshot snapshot = threeCharacters();
        c.edit(snapshot);
        EXPECT_EQ(errorOf([&] { snapshot.validate(); }), c.error.empty() ? "" : invalid(c.error)) << c.name;
    }
}

// The three entries are filled differently so that one JSON value shows both presence and absence:
// entry 0 leaves its optionals empty, entry 1 sets a model, a voice profile and a shortcut, and
// entry 2 changes its size.
TEST(KORVELCompanionSettingsSnapshotTests, TheJSONFormOmitsAbsentOptionalsAndRefusesUnknownRawValues) {
    KORVELCompanionSettingsSnapshot snapshot = threeCharacters();
    snapshot.defaultCharacter = Character::tarin;
    snapshot.characters[1].modelChoice = CompanionModelChoice::provider(UUID::random(), "gpt-x");
    snapshot.characters[1].voiceProfileID = UUID::random();
    snapshot.characters[1].directShortcut = CompanionShortcut{18, 6, "1"};
    snapshot.characters[2].size = CompanionSize::compact;
    const JSON json = toJSON(snapshot);
    EXPECT_EQ(json.at("defaultCharacter"), "tarin");
    // An absent optional must leave no key at all; a key holding null would still count as
    // contained and fail here.
    EXPECT_FALSE(json.at("characters")[0].contains("modelChoice"));
    EXPECT_FALSE(json.at("characters")[0].contains("directShortcut"));
    EXPECT_EQ(json.at("characters")[1].at("directShortcut"), (JSON{{"keyCode", 18}, {"modifiers", 6}, {"keyLabel", "1"}}));
    EXPECT_EQ(json.at("characters")[2].at("size"), "compact");
    // The round trip also covers the two random identifiers, since the decoded value is compared
    // with the very snapshot that was encoded.
    EXPECT_EQ(decodeJSON<KORVELCompanionSettingsSnapshot>(json), snapshot);

    // Unknown keys are added at both levels, inside an entry and beside the entry list. Decoding
    // must neither throw nor let them alter the result.
    JSON later = json;
    later["characters"][1]["pose"] = "wave";
    later["companionTheme"] = 2;
    EXPECT_EQ(decodeJSON<KORVELCompanionSettingsSnapshot>(later), snapshot) << "keys the records do not define are passed over";

    // Each altered copy starts from the intact JSON, so just one thing is wrong in it. An unknown
    // raw value must throw and not fall back to a default colour.
    JSON pink = json;
    pink["characters"][0]["dressColour"] = "green";
    EXPECT_THROW(decodeJSON<KORVELCompanionSettingsSnapshot>(pink), DecodingError);
    JSON stranger = json;
    stranger["characters"][2]["character"] = "mireo";
    EXPECT_THROW(decodeJSON<KORVELCompanionSettingsSnapshot>(stranger), DecodingError);
    // Unlike the optionals above, the locale is a required key: leaving it out is an error and
    // does not bring back the default.
    JSON missing = json;
    missing["characters"][0].erase("voiceLocaleIdentifier");
    EXPECT_THROW(decodeJSON<KORVELCompanionSettingsSnapshot>(missing), DecodingError);
    EXPECT_EQ(enumFromRaw<CompanionDressColour>("pink"), CompanionDressColour::pink);
    // Raw values are matched with their case, so a capital letter is enough to give no value.
    EXPECT_FALSE(enumFromRaw<CompanionDressColour>("Pink").has_value());
}

// Rows come in pairs around a limit. Key code 127 passes and 128 fails; 63 fails and 64 passes.
// Modifiers 4 suffice alone, 8 does not, but 9 (8 and 1) does, and 20 (16 and 4) fails although 4
// alone is enough. Labels need 1 to 20 characters, and a tab or a zero-width space spoils one.
TEST(CompanionShortcutTests, ValidityFollowsTheKeyModifierAndLabelRules) {
    struct Case {
        CompanionShortcut shortcut;
        bool valid;
    };
    const std::vector<Case> cases{
        {{127, 4, "X"}, true},          {{128, 4, "X"}, false},     {{52, 4, "X"}, true},         {{53, 4, "Esc"}, false},
        {{63, 4, "X"}, false},          {{64, 4, "F17"}, true},     {{8, 20, "C"}, false},        {{8, 8, "C"}, false},
        {{8, 9, "C"}, true},            {{8, 6, ""}, false},        {{8, 6, std::string(20, 'K')}, true},
        {{8, 6, std::string(21, 'K')}, false},                      {{8, 6, "C\t"}, false},       {{8, 6, "C\u200B"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.shortcut.isValid(), c.valid) << c.shortcut.keyCode << "/" << c.shortcut.modifiers << "/" << c.shortcut.keyLabel;
    }
    // A chord leaves the label out, while equality of shortcuts includes it. Comparing whole
    // shortcuts would therefore miss two entries that use the same keys under different labels.
    EXPECT_EQ((CompanionShortcut{8, 6, "C"}.chord()), (CompanionShortcut{8, 6, "c"}.chord()));
    EXPECT_NE((CompanionShortcut{8, 6, "C"}), (CompanionShortcut{8, 6, "c"}));

    // Key order and an extra key do not matter, but a missing label or a key code given as the
    // text "8" throws: numbers are not converted from strings.
    const JSON stored = {{"modifiers", 6}, {"keyLabel", "C"}, {"keyCode", 8}, {"extra", true}};
    EXPECT_EQ(decodeJSON<CompanionShortcut>(stored), (CompanionShortcut{8, 6, "C"}));
    EXPECT_THROW(decodeJSON<CompanionShortcut>(JSON{{"keyCode", 8}, {"modifiers", 6}}), DecodingError);
    EXPECT_THROW(decodeJSON<CompanionShortcut>(JSON{{"keyCode", "8"}, {"modifiers", 6}, {"keyLabel", "C"}}), DecodingError);
}

TEST(CompanionModelChoiceTests, TheJSONFormHasOneKeyNamingTheCase) {
    const UUID connection = UUID::random();
    const CompanionModelChoice local = CompanionModelChoice::local("CM-abc", "main");
    const CompanionModelChoice client = CompanionModelChoice::provider(connection, "gpt-x");
    EXPECT_EQ(toJSON(local), (JSON{{"local", {{"id", "CM-abc"}, {"revision", "main"}}}}));
    EXPECT_EQ(toJSON(client), (JSON{{"provider", {{"connectionID", connection.uuidString()}, {"modelID", "gpt-x"}}}}));
    EXPECT_EQ(decodeJSON<CompanionModelChoice>(toJSON(client)), client);
    // Unknown keys are ignored inside the payload and beside it, so "other" does not count towards
    // the one key expected.
    EXPECT_EQ(decodeJSON<CompanionModelChoice>(JSON{{"local", {{"id", "CM-abc"}, {"revision", "main"}, {"x", 1}}}, {"other", 2}}), local);

    // Neither case key, then both. The provider payload in the second value also lacks its
    // connectionID, yet the expected error is the one about the number of keys, so that check has
    // to come before the payload is read.
    for (const JSON& wrong : {JSON::object(), JSON{{"local", {{"id", "a"}, {"revision", "b"}}}, {"provider", {{"modelID", "m"}}}}}) {
        try {
            decodeJSON<CompanionModelChoice>(wrong);
            ADD_FAILURE() << wrong.dump();
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
            EXPECT_NE(error.debugDescription().find("Invalid number of keys found, expected one."), std::string::npos);
        }
    }
    // With the right single key, the payload must still be complete: a local model without its
    // revision is refused.
    EXPECT_THROW(decodeJSON<CompanionModelChoice>(JSON{{"local", {{"id", "CM-abc"}}}}), DecodingError);
}

}  // namespace
}  // namespace korvel
