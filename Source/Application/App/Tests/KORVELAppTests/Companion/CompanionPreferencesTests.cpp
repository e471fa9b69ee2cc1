/*
 * Checks how companion preferences are created, migrated, read, written and observed, using a
 * recording defaults store backed by a JSON file. Tests put raw values under the stored keys or
 * call the setters, then compare three views of the result: the getters, the JSON on disk and the
 * store's list of written keys. Creating the preferences can itself write, since it lays down
 * default profiles and carries older keys over, so tests clear that list or reopen the store
 * before counting. The fixture shares one store between the test body and the preferences it
 * creates, which lets a test alter a value behind the preferences and create them again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionShortcutManager.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/RecordingUserDefaults.h"

namespace korvel {
namespace {

using test::RecordingUserDefaults;
using test::repeated;
using C = CompanionCharacter;

// The locale given at creation. It doubles as the expected result wherever a stored locale is
// refused, so rows that expect a fallback compare with this constant.
constexpr const char* localeDefault = "en-GB";

// Keys come from the class's own function, so these tests follow a change in the key layout
// instead of pinning its spelling.
std::string key(C character, std::string_view field) { return CompanionPreferences::profileKey(character, field); }

// Copies the characters without a terminating zero, so the byte count equals the text length. The
// 4096 and 4097 byte cases depend on that.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// One defaults file in a temporary folder; `reopen` lets the store go and reads the file anew,
// as the next launch would.
struct CompanionPreferencesTest : ::testing::Test {
    // Must stay declared before `defaults`: members are initialised in order, and the store's path
    // is built from this folder. Destruction runs the other way, so the fixture lets go of the
    // store before the folder goes.
    test::TemporaryFolder folder;
    std::shared_ptr<RecordingUserDefaults> defaults = std::make_shared<RecordingUserDefaults>(folder / "defaults.json");

    // Each call runs creation again over the same store, including any migration or writing of
    // defaults. Calling it and dropping the result is therefore a way to prepare the file.
    std::unique_ptr<CompanionPreferences> make() { return std::make_unique<CompanionPreferences>(defaults, localeDefault); }
    void reopen() {
        // Lets go of the old store before the same path is opened again. The new store starts with
        // an empty `writes` list, so writes counted after this belong to what follows.
        defaults.reset();
        defaults = std::make_shared<RecordingUserDefaults>(folder / "defaults.json");
    }
    // Every key of the file with its JSON value.
    std::map<std::string, std::string> file() const {
        // Reads the disk, not the store's memory, so a value counts only once it has been saved.
        // Tests call this straight after a write, with no separate save step.
        std::map<std::string, std::string> keys;
        const JSON stored = readJSON(test::readFile(folder / "defaults.json"));
        // `dump` keeps the JSON type visible: text comes back with its quotes, and `false` differs
        // from `0`. Comparing these strings therefore checks the type as well as the value.
        for (const auto& [name, value] : stored.items()) keys[name] = value.dump();
        return keys;
    }
};

// Creation over an empty store writes complete profiles, but no key for the current character, a
// model choice or a voice profile. The exact comparison of the file would fail on any extra key.
TEST_F(CompanionPreferencesTest, AnEmptyStoreGetsThreeDefaultProfilesAndTheMarkerOnce) {
    const auto preferences = make();
    EXPECT_EQ(preferences->character(), C::oska);
    EXPECT_EQ(preferences->defaultCharacter(), C::oska);
    EXPECT_FALSE(preferences->enabled());

    std::map<std::string, std::string> expected{{"korvel.tessary.companion.defaultCharacter", "\"oska\""},
                                                {"korvel.tessary.companion.characterProfilesVersion", "1"}};
    // Both look fields are stored for all three characters, even though a character may not use
    // one of them.
    for (const C character : {C::oska, C::korvel, C::tarin}) {
        expected[key(character, "dressColour")] = "\"blue\"";
        expected[key(character, "tarinOutfit")] = "\"black\"";
        expected[key(character, "size")] = "\"standard\"";
        expected[key(character, "animationsEnabled")] = "true";
        expected[key(character, "voiceLocaleIdentifier")] = "\"en-GB\"";
        expected[key(character, "speaksVoiceReplies")] = "true";
        expected[key(character, "showsVoiceChatTranscript")] = "false";
    }
    EXPECT_EQ(file(), expected);
    // Seven fields for three characters make 21 keys, and the default character and the marker
    // bring that to 23. The count is not redundant: if two characters shared a key, `expected`
    // would collapse in the same way and the comparison above would still pass.
    EXPECT_EQ(file().size(), 23U);

    reopen();
    const auto again = make();
    // The second creation finds the profiles and the marker in the file, so it has nothing to
    // write. Without this, each launch could overwrite the user's settings with defaults.
    EXPECT_EQ(defaults->writes, std::vector<std::string>{});
    EXPECT_EQ(again->voiceLocaleIdentifier(C::tarin), "en-GB");
}

// The old layout had one unprefixed set of values. They go to the character that was current, here
// tarin, while the other two start from the defaults.
TEST_F(CompanionPreferencesTest, MigratesTheSingleProfileKeysIntoTheCurrentCharacterAndLeavesThemInPlace) {
    const std::string choice = R"({"local":{"id":"CM-abc","revision":"main"}})";
    defaults->setText("korvel.tessary.companion.character", "tarin");
    defaults->setText("korvel.tessary.companion.size", "large");
    defaults->setData("korvel.tessary.companion.modelChoice", bytes(choice));
    defaults->setBoolean("korvel.tessary.companion.animationsEnabled", false);
    defaults->setText("korvel.tessary.companion.voiceProfileID", "0f8e6a2c-3b1d-4e5f-9a7b-c6d5e4f3a2b1");
    // Taken before creation, so the final loop can compare the old keys with what they held before
    // the migration.
    const std::map<std::string, std::string> legacy = file();

    const auto preferences = make();
    EXPECT_EQ(preferences->character(), C::tarin);
    // No default character was stored, so it follows the current one: tarin, not oska as in an
    // empty store.
    EXPECT_EQ(preferences->defaultCharacter(), C::tarin);
    EXPECT_EQ(preferences->size(C::tarin), CompanionSize::large);
    EXPECT_EQ(preferences->modelChoice(C::tarin), CompanionModelChoice::local("CM-abc", "main"));
    EXPECT_FALSE(preferences->animationsEnabled(C::tarin));
    EXPECT_EQ(preferences->voiceProfileID(C::tarin), UUID::parse("0F8E6A2C-3B1D-4E5F-9A7B-C6D5E4F3A2B1"));
    for (const C other : {C::oska, C::korvel}) {
        EXPECT_EQ(preferences->size(other), CompanionSize::standard);
        EXPECT_EQ(preferences->modelChoice(other), std::nullopt);
        EXPECT_TRUE(preferences->animationsEnabled(other));
        EXPECT_EQ(preferences->voiceProfileID(other), std::nullopt);
    }

    const std::map<std::string, std::string> stored = file();
    EXPECT_EQ(stored.at("korvel.tessary.companion.characterProfilesVersion"), "1");
    EXPECT_EQ(stored.at(key(C::tarin, "size")), "\"large\"");
    // The migrated model choice must match the old text exactly, not merely decode to an equal
    // choice.
    EXPECT_EQ(defaults->dataText(key(C::tarin, "modelChoice")), choice);
    // The identifier was stored in lower case under the old key and is written in upper case under
    // the new one. The old key keeps its lower-case text, as the loop below confirms.
    EXPECT_EQ(stored.at(key(C::tarin, "voiceProfileID")), "\"0F8E6A2C-3B1D-4E5F-9A7B-C6D5E4F3A2B1\"");
    EXPECT_EQ(stored.count(key(C::oska, "modelChoice")), 0U);
    EXPECT_EQ(stored.at(key(C::korvel, "size")), "\"standard\"");
    // `at` throws when a key is missing, so this catches an old key that was removed as well as
    // one whose value changed.
    for (const auto& [name, value] : legacy) EXPECT_EQ(stored.at(name), value) << name;
}

// Over a store that already has its profiles: one stored value is spoiled, the next creation
// reads its default and writes nothing.
TEST_F(CompanionPreferencesTest, EachStoredFieldFallsBackOnItsOwnWithoutBeingRewritten) {
    // Leaves complete profiles and the marker in the file. The cases below then test the reading
    // of existing profiles, not their first creation.
    make();
    const std::string validChoice = R"({"local":{"id":"a","revision":"b"}})";
    std::string hundredAccents;
    // Each accent takes two bytes in UTF-8, so this text has 100 characters but 200 bytes. It is
    // refused although 100 plain letters are accepted, so a count of characters alone would not be
    // enough.
    for (int i = 0; i < 100; ++i) hundredAccents += "\u00E9";
    // `spoil` changes the raw store, `check` looks at the preferences created afterwards, and
    // `writes` lists the keys that creation may write. Leaving `writes` out means none. Only the
    // unknown default character fills it in, because that value is repaired at creation.
    struct Case {
        const char* name;
        std::function<void(UserDefaults&)> spoil;
        std::function<void(const CompanionPreferences&)> check;
        std::vector<std::string> writes = {};
    };
    // Limits are tested from both sides. `validChoice` is 35 bytes long, so 4061 spaces bring it
    // to 4096 bytes, which is accepted, and 4062 bring it to 4097, which is refused. Trailing
    // spaces are legal JSON, so only the length decides. Locales pass at 100 letters and fail at
    // 101. The integer rows use 0 where the default is true and 1 where it is false, so treating a
    // number as a Boolean would give the wrong answer. A model choice must also be stored as data:
    // the same JSON stored as text is ignored.
    const std::vector<Case> cases{
        {"unknown character", [](auto& d) { d.setText("korvel.tessary.companion.character", "nobody"); },
         [](const auto& p) { EXPECT_EQ(p.character(), C::oska); }},
        {"unknown default",
         [](auto& d) {
             // The current character is set to korvel so that the source of the fallback shows. An
             // unknown default takes the current character, and a fixed fallback to oska would
             // fail here.
             d.setText("korvel.tessary.companion.character", "korvel");
             d.setText("korvel.tessary.companion.defaultCharacter", "nobody");
         },
         [](const auto& p) { EXPECT_EQ(p.defaultCharacter(), C::korvel); }, {"korvel.tessary.companion.defaultCharacter"}},
        {"missing size", [](auto& d) { d.remove(key(C::korvel, "size")); },
         [](const auto& p) { EXPECT_EQ(p.size(C::korvel), CompanionSize::standard); }},
        {"animations as integer 0", [](auto& d) { d.setInteger(key(C::oska, "animationsEnabled"), 0); },
         [](const auto& p) { EXPECT_TRUE(p.animationsEnabled(C::oska)); }},
        {"animations false", [](auto& d) { d.setBoolean(key(C::oska, "animationsEnabled"), false); },
         [](const auto& p) { EXPECT_FALSE(p.animationsEnabled(C::oska)); }},
        {"transcript as integer 1", [](auto& d) { d.setInteger(key(C::tarin, "showsVoiceChatTranscript"), 1); },
         [](const auto& p) { EXPECT_FALSE(p.showsVoiceChatTranscript(C::tarin)); }},
        {"empty locale", [](auto& d) { d.setText(key(C::tarin, "voiceLocaleIdentifier"), ""); },
         [](const auto& p) { EXPECT_EQ(p.voiceLocaleIdentifier(C::tarin), localeDefault); }},
        {"locale of 101", [](auto& d) { d.setText(key(C::tarin, "voiceLocaleIdentifier"), repeated("a", 101)); },
         [](const auto& p) { EXPECT_EQ(p.voiceLocaleIdentifier(C::tarin), localeDefault); }},
        {"locale with a space", [](auto& d) { d.setText(key(C::tarin, "voiceLocaleIdentifier"), "en US"); },
         [](const auto& p) { EXPECT_EQ(p.voiceLocaleIdentifier(C::tarin), localeDefault); }},
        {"locale of 100 accents", [&](auto& d) { d.setText(key(C::tarin, "voiceLocaleIdentifier"), hundredAccents); },
         [](const auto& p) { EXPECT_EQ(p.voiceLocaleIdentifier(C::tarin), localeDefault); }},
        {"locale of 100 letters", [](auto& d) { d.setText(key(C::tarin, "voiceLocaleIdentifier"), repeated("a", 100)); },
         [](const auto& p) { EXPECT_EQ(p.voiceLocaleIdentifier(C::tarin), repeated("a", 100)); }},
        {"choice of 4096 bytes", [&](auto& d) { d.setData(key(C::oska, "modelChoice"), bytes(validChoice + repeated(" ", 4096 - validChoice.size()))); },
         [](const auto& p) { EXPECT_EQ(p.modelChoice(C::oska), CompanionModelChoice::local("a", "b")); }},
        {"choice of 4097 bytes", [&](auto& d) { d.setData(key(C::oska, "modelChoice"), bytes(validChoice + repeated(" ", 4097 - validChoice.size()))); },
         [](const auto& p) { EXPECT_EQ(p.modelChoice(C::oska), std::nullopt); }},
        {"choice not JSON", [](auto& d) { d.setData(key(C::oska, "modelChoice"), bytes("{local")); },
         [](const auto& p) { EXPECT_EQ(p.modelChoice(C::oska), std::nullopt); }},
        {"choice as text", [&](auto& d) { d.setText(key(C::oska, "modelChoice"), validChoice); },
         [](const auto& p) { EXPECT_EQ(p.modelChoice(C::oska), std::nullopt); }},
        {"choice breaking the rule", [](auto& d) { d.setData(key(C::oska, "modelChoice"), bytes(R"({"local":{"id":"a\u200Bb","revision":"b"}})")); },
         [](const auto& p) { EXPECT_EQ(p.modelChoice(C::oska), std::nullopt); }},
        {"lower-case profile", [](auto& d) { d.setText(key(C::korvel, "voiceProfileID"), "0f8e6a2c-3b1d-4e5f-9a7b-c6d5e4f3a2b1"); },
         [](const auto& p) { EXPECT_EQ(p.voiceProfileID(C::korvel), UUID::parse("0F8E6A2C-3B1D-4E5F-9A7B-C6D5E4F3A2B1")); }},
        {"profile not a UUID", [](auto& d) { d.setText(key(C::korvel, "voiceProfileID"), "Zoe"); },
         [](const auto& p) { EXPECT_EQ(p.voiceProfileID(C::korvel), std::nullopt); }},
        {"KORVEL's dress and NYLA's outfit", [](auto& d) {
             // Both values are valid ones, but stored for characters that do not use them. Only
             // oska's dress and tarin's outfit follow the store.
             d.setText(key(C::korvel, "dressColour"), "pink");
             d.setText(key(C::oska, "tarinOutfit"), "white");
         },
         [](const auto& p) {
             EXPECT_EQ(p.dressColour(C::korvel), CompanionDressColour::blue);
             EXPECT_EQ(p.tarinOutfit(C::oska), CompanionTarinOutfit::black);
         }},
        {"unknown colour and outfit", [](auto& d) {
             // `green` is no known colour, and `White` differs from the accepted `white` only in
             // its capital, so stored names are matched by case.
             d.setText(key(C::oska, "dressColour"), "green");
             d.setText(key(C::tarin, "tarinOutfit"), "White");
         },
         [](const auto& p) {
             EXPECT_EQ(p.dressColour(C::oska), CompanionDressColour::blue);
             EXPECT_EQ(p.tarinOutfit(C::tarin), CompanionTarinOutfit::black);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        // Both character keys are put back to a known start, because an earlier case may have
        // changed them. This must come before `spoil`, or it would undo the cases that spoil these
        // same keys.
        defaults->remove("korvel.tessary.companion.character");
        defaults->setText("korvel.tessary.companion.defaultCharacter", "oska");
        c.spoil(*defaults);
        const std::map<std::string, std::string> before = file();
        // The set-up above has written keys too. Clearing the list here leaves only the writes
        // made by the creation under test.
        defaults->writes.clear();
        const auto preferences = make();
        c.check(*preferences);
        EXPECT_EQ(defaults->writes, c.writes);
        if (c.writes.empty()) {
            // Compares content as well as the write list. The repairing case is left out, since
            // its file is meant to change.
            EXPECT_EQ(file(), before);
        }
        // Put the spoiled profile right for the next case.
        preferences->reset();
        make();
    }
}

// Setters apply the same limits as reading does. A refused value must leave the stored value, the
// value in memory and the listeners untouched.
TEST_F(CompanionPreferencesTest, WritesStoreTheirFieldAndRefusedValuesChangeNothing) {
    const auto preferences = make();
    int heard = 0;
    const auto listening = preferences->changes().observe([&] { ++heard; });
    const CompanionModelChoice choice = CompanionModelChoice::local("CM-abc", "main");

    preferences->setModelChoice(choice, C::korvel);
    EXPECT_EQ(defaults->dataText(key(C::korvel, "modelChoice")), R"({"local":{"id":"CM-abc","revision":"main"}})");
    preferences->setModelChoice(std::nullopt, C::korvel);
    // Setting no choice removes the key instead of storing an empty value, so the profile looks as
    // if a choice had never been made.
    EXPECT_EQ(defaults->data(key(C::korvel, "modelChoice")), std::nullopt);
    // One notice for setting the choice and one for clearing it.
    EXPECT_EQ(heard, 2);

    // The current character's, by the same rule.
    preferences->setCharacter(C::tarin);
    // Without a character argument the setter acts on the current character, which has just become
    // tarin.
    preferences->setModelChoice(choice);
    EXPECT_EQ(preferences->modelChoice(C::tarin), choice);

    // Both records start again at zero, so a single write or notice from the five refused calls
    // below would show.
    heard = 0;
    defaults->writes.clear();
    // The refusals cover a tab inside an identifier, a model name of spaces only, and a locale
    // that has a space, is empty or is one letter too long.
    preferences->setModelChoice(CompanionModelChoice::local("CM\tabc", "main"), C::tarin);
    preferences->setModelChoice(CompanionModelChoice::provider(UUID::random(), "  "), C::tarin);
    preferences->setVoiceLocaleIdentifier("en US", C::tarin);
    preferences->setVoiceLocaleIdentifier("", C::tarin);
    preferences->setVoiceLocaleIdentifier(repeated("a", 101), C::tarin);
    EXPECT_EQ(defaults->writes, std::vector<std::string>{});
    EXPECT_EQ(heard, 0);
    // The earlier choice is still there: a refused value is ignored, not treated as a request to
    // clear.
    EXPECT_EQ(preferences->modelChoice(C::tarin), choice);
    EXPECT_EQ(preferences->voiceLocaleIdentifier(C::tarin), localeDefault);

    preferences->setVoiceProfileID(UUID::parse("0f8e6a2c-3b1d-4e5f-9a7b-c6d5e4f3a2b1"), C::oska);
    // Text parsed from lower case is stored in upper case, the same form the migration writes.
    EXPECT_EQ(defaults->text(key(C::oska, "voiceProfileID")), "0F8E6A2C-3B1D-4E5F-9A7B-C6D5E4F3A2B1");
    preferences->setVoiceProfileID(std::nullopt, C::oska);
    EXPECT_EQ(defaults->text(key(C::oska, "voiceProfileID")), std::nullopt);
}

TEST_F(CompanionPreferencesTest, SimplePropertiesAreStoredOnEveryWriteAndHeardOnlyWhenTheyChange) {
    const auto preferences = make();
    std::vector<std::string> heard;
    const auto observing = preferences->registrar().observe("", [&](std::string_view property, ObservationPhase phase) {
        // The callback is also told the phase. Keeping only `didChange` gives one entry for each
        // change.
        if (phase == ObservationPhase::didChange) heard.emplace_back(property);
    });

    defaults->writes.clear();
    // These four calls repeat the values already in force. Three still write their key, which
    // matters because creation reads oska as the current character without storing it. `enabled`
    // writes nothing.
    preferences->setCharacter(C::oska);
    preferences->setDefaultCharacter(C::oska);
    preferences->setShowsSidebarCompanion(false);
    preferences->setEnabled(false);
    EXPECT_EQ(defaults->writes, (std::vector<std::string>{"korvel.tessary.companion.character", "korvel.tessary.companion.defaultCharacter",
                                                          "korvel.tessary.companion.showsSidebarCompanion"}));
    EXPECT_EQ(heard, std::vector<std::string>{});

    defaults->writes.clear();
    preferences->setCharacter(C::korvel);
    preferences->setEnabled(true);
    // Two properties changed but only one key was written, while both were heard, in the order of
    // the calls.
    EXPECT_EQ(defaults->writes, std::vector<std::string>{"korvel.tessary.companion.character"});
    EXPECT_EQ(heard, (std::vector<std::string>{"character", "enabled"}));
    EXPECT_EQ(defaults->text("korvel.tessary.companion.character"), "korvel");

    // A configuration write is heard even when it changes nothing.
    heard.clear();
    // The empty updater and the unchanged size each give a notice, unlike the simple properties
    // above. Listeners to `configurations` therefore cannot take a notice as proof of a new value.
    preferences->update(C::tarin, [](CompanionConfiguration&) {});
    preferences->setSize(CompanionSize::standard, C::tarin);
    EXPECT_EQ(heard, (std::vector<std::string>{"configurations", "configurations"}));

    // `enabled` lives in memory only.
    reopen();
    // It was set to true above, so false here shows that the value was not carried through the
    // file.
    EXPECT_FALSE(make()->enabled());
}

TEST_F(CompanionPreferencesTest, PerCharacterReadersHearAnyCharactersChangeExceptTheLooksThatAnswerAtOnce) {
    const auto preferences = make();
    // The tracking object must exist before `read` runs, since it gathers the properties read
    // during its lifetime. Each call has its own, so one reader's result cannot leak into the
    // next.
    const auto readsOf = [&](const std::function<void()>& read) {
        ObservationTracking tracking;
        read();
        return tracking.accessedProperties();
    };
    // The configurations of all three characters are tracked as one property. Reading korvel's
    // size therefore also hears a change to oska's dress.
    const std::set<std::string_view> configurations{"configurations"};
    EXPECT_EQ(readsOf([&] { preferences->size(C::korvel); }), configurations);
    EXPECT_EQ(readsOf([&] { preferences->voiceLocaleIdentifier(C::oska); }), configurations);
    EXPECT_EQ(readsOf([&] { preferences->dressColour(C::oska); }), configurations);
    EXPECT_EQ(readsOf([&] { preferences->tarinOutfit(C::tarin); }), configurations);
    // The result is fixed for this character, blue whatever is stored, so nothing tracked is read
    // and a configuration change does not wake the reader.
    EXPECT_EQ(readsOf([&] { preferences->dressColour(C::korvel); }), std::set<std::string_view>{});
    EXPECT_EQ(readsOf([&] { preferences->tarinOutfit(C::oska); }), std::set<std::string_view>{});

    int heard = 0;
    const auto observing = preferences->registrar().observe("configurations", [&](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) ++heard;
    });
    preferences->setDressColour(CompanionDressColour::pink, C::oska);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(preferences->dressColour(C::oska), CompanionDressColour::pink);
}

TEST_F(CompanionPreferencesTest, EveryFieldSurvivesTheNextLaunch) {
    const UUID connection = UUID::random();
    const UUID profile = UUID::random();
    {
        // The inner scope ends before the store is reopened, so these preferences are gone and the
        // values below can only come from the file.
        const auto preferences = make();
        preferences->setCharacter(C::tarin);
        preferences->setDefaultCharacter(C::korvel);
        preferences->setShowsSidebarCompanion(true);
        preferences->setDressColour(CompanionDressColour::red, C::oska);
        preferences->setTarinOutfit(CompanionTarinOutfit::white, C::tarin);
        preferences->setSize(CompanionSize::large, C::tarin);
        preferences->setSize(CompanionSize::compact, C::oska);
        preferences->setAnimationsEnabled(false, C::korvel);
        preferences->setModelChoice(CompanionModelChoice::provider(connection, "gpt-4o"), C::korvel);
        preferences->setModelChoice(CompanionModelChoice::local("CM-abc", "main"), C::tarin);
        preferences->setVoiceProfileID(profile, C::tarin);
        preferences->setVoiceLocaleIdentifier("fr-CA", C::oska);
        preferences->setSpeaksVoiceReplies(false, C::oska);
        preferences->setShowsVoiceChatTranscript(true, C::korvel);
    }
    reopen();
    // Created with another locale on purpose. If a stored locale were lost, the result would be
    // `de-DE` and not the expected text.
    const auto preferences = std::make_unique<CompanionPreferences>(defaults, "de-DE");
    EXPECT_EQ(defaults->writes, std::vector<std::string>{});
    EXPECT_EQ(defaults->text(key(C::tarin, "size")), "large");
    EXPECT_EQ(preferences->character(), C::tarin);
    EXPECT_EQ(preferences->defaultCharacter(), C::korvel);
    EXPECT_TRUE(preferences->showsSidebarCompanion());
    EXPECT_EQ(preferences->dressColour(C::oska), CompanionDressColour::red);
    EXPECT_EQ(preferences->tarinOutfit(C::tarin), CompanionTarinOutfit::white);
    EXPECT_EQ(preferences->size(C::tarin), CompanionSize::large);
    EXPECT_EQ(preferences->size(C::oska), CompanionSize::compact);
    // Characters and fields that were not set must keep their defaults, which shows that a write
    // for one character does not spill over to another.
    EXPECT_EQ(preferences->size(C::korvel), CompanionSize::standard);
    EXPECT_FALSE(preferences->animationsEnabled(C::korvel));
    EXPECT_EQ(preferences->modelChoice(C::korvel), CompanionModelChoice::provider(connection, "gpt-4o"));
    EXPECT_EQ(preferences->modelChoice(C::tarin), CompanionModelChoice::local("CM-abc", "main"));
    EXPECT_EQ(preferences->modelChoice(C::oska), std::nullopt);
    EXPECT_EQ(preferences->voiceProfileID(C::tarin), profile);
    EXPECT_EQ(preferences->voiceLocaleIdentifier(C::oska), "fr-CA");
    // Stored when the profiles were made, so the new default does not apply.
    EXPECT_EQ(preferences->voiceLocaleIdentifier(C::korvel), localeDefault);
    EXPECT_FALSE(preferences->speaksVoiceReplies(C::oska));
    EXPECT_TRUE(preferences->showsVoiceChatTranscript(C::korvel));
}

// A stored locale the backup would refuse reads as the default, so the snapshot taken before a
// factory reset (or any backup) can still be written.
TEST_F(CompanionPreferencesTest, ALocaleTheBackupWouldRefuseNeverReachesASnapshot) {
    // Creates the profiles first, so the next creation reads the bad locales from existing
    // profiles.
    make();
    std::string hundredAccents;
    for (int i = 0; i < 100; ++i) hundredAccents += "\u00E9";
    defaults->setText(key(C::oska, "voiceLocaleIdentifier"), "en US");
    defaults->setText(key(C::korvel, "voiceLocaleIdentifier"), hundredAccents);
    const auto preferences = make();
    // The third character gets its bad locale through the setter, the other two through the raw
    // store. Both routes must end at the default locale.
    preferences->setVoiceLocaleIdentifier(hundredAccents, C::tarin);
    const CompanionShortcutManager shortcuts{std::make_shared<CompanionShortcutStore>(defaults)};
    const KORVELCompanionSettingsSnapshot snapshot = preferences->backupSnapshot(shortcuts);
    EXPECT_NO_THROW(snapshot.validate());
    // An assertion that stops the test, because the lines below index into the list and would read
    // past its end if it were shorter.
    ASSERT_EQ(snapshot.characters.size(), 3U);
    // The snapshot has its own order, with korvel before oska, although oska is the default
    // character.
    EXPECT_EQ(snapshot.characters[0].character, C::korvel);
    EXPECT_EQ(snapshot.characters[1].character, C::oska);
    for (const auto& entry : snapshot.characters) EXPECT_EQ(entry.voiceLocaleIdentifier, localeDefault);
}

// Blue is the plain name without a suffix, and the other colours append theirs with a capital.
// Building the name from the stored lower-case colour would give a different text.
TEST(CompanionDressColourTests, ResourceNames) {
    EXPECT_EQ(resourceName(CompanionDressColour::blue), "OSKA");
    EXPECT_EQ(resourceName(CompanionDressColour::black), "OSKA-Black");
    EXPECT_EQ(resourceName(CompanionDressColour::red), "OSKA-Red");
    EXPECT_EQ(resourceName(CompanionDressColour::pink), "OSKA-Pink");
}

}  // namespace
}  // namespace korvel
