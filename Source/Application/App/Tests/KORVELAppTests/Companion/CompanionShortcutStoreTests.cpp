#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionShortcutStore.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

using test::TemporaryFolder;
using C = KORVELCompanionCharacter;
using Store = CompanionShortcutStore;
using Target = CompanionShortcutTarget;

const std::string generalConfigured(Store::configuredKey);
const std::string generalValue(Store::valueKey);
const std::string firstFlag(Store::optionShiftCDefaultMigratedKey);
const std::string secondFlag(Store::controlOptionCDefaultMigratedKey);

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::vector<std::uint8_t> stored(const CompanionShortcut& shortcut) { return bytes(toJSON(shortcut).dump()); }

// A store over user defaults in one file of a fresh folder; `reopen` reads the file again as the
// next run of the program would.
struct ShortcutDefaults {
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");

    void reopen() { defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json"); }
    // The keys the file holds.
    std::set<std::string> fileKeys() const {
        std::set<std::string> keys;
        const JSON file = readJSON(test::readFile(folder / "defaults.json"));
        for (const auto& [key, value] : file.items()) keys.insert(key);
        return keys;
    }
    std::optional<CompanionShortcut> storedValue(const std::string& key) const {
        const auto data = defaults->data(key);
        if (!data) return std::nullopt;
        return decodeJSON<CompanionShortcut>(readJSON(std::string(data->begin(), data->end())));
    }
};

TEST(CompanionShortcutStoreTests, AnEmptyStoreHoldsTheDefaultsAndWritesOnlyTheTwoFlags) {
    ShortcutDefaults fixture;
    const Store store(fixture.defaults);
    EXPECT_EQ(store.shortcut(), (CompanionShortcut{8, 6, "C"}));
    EXPECT_EQ(store.mireoDirectShortcut(), (CompanionShortcut{18, 6, "1"}));
    EXPECT_EQ(store.korvelDirectShortcut(), (CompanionShortcut{29, 6, "0"}));
    EXPECT_EQ(store.tarinDirectShortcut(), (CompanionShortcut{19, 6, "2"}));
    EXPECT_EQ(store.shortcut(Target::general()), store.shortcut());
    EXPECT_EQ(store.shortcut(Target::character(C::oska)), store.mireoDirectShortcut());
    EXPECT_EQ(store.shortcut(Target::character(C::korvel)), store.korvelDirectShortcut());
    EXPECT_EQ(store.shortcut(Target::character(C::tarin)), store.tarinDirectShortcut());
    EXPECT_EQ(fixture.fileKeys(), (std::set<std::string>{firstFlag, secondFlag}));
    EXPECT_EQ(fixture.defaults->boolean(firstFlag), true);
    EXPECT_EQ(fixture.defaults->boolean(secondFlag), true);
}

TEST(CompanionShortcutStoreTests, TheOldGeneralDefaultsMoveToCtrlAltCOnce) {
    struct Case {
        const char* name;
        CompanionShortcut stored;
        bool secondFlagThere;
        CompanionShortcut expected;
    };
    const CompanionShortcut controlOptionC{8, 6, "C"};
    const std::vector<Case> cases{
        {"Alt+Return", {36, 2, "Return"}, false, controlOptionC},
        {"Alt+Return labelled otherwise", {36, 2, "Enter"}, false, {36, 2, "Enter"}},
        {"Alt+Shift+C", {8, 10, "C"}, false, controlOptionC},
        {"Alt+Shift+C after its move", {8, 10, "C"}, true, {8, 10, "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutDefaults fixture;
        fixture.defaults->setBoolean(generalConfigured, true);
        fixture.defaults->setData(generalValue, stored(c.stored));
        if (c.secondFlagThere) fixture.defaults->setBoolean(secondFlag, true);
        const Store store(fixture.defaults);
        EXPECT_EQ(store.shortcut(), c.expected);
        fixture.reopen();
        EXPECT_EQ(fixture.defaults->boolean(generalConfigured), true);
        EXPECT_EQ(fixture.storedValue(generalValue), c.expected);
        EXPECT_EQ(fixture.defaults->boolean(firstFlag), true);
        EXPECT_EQ(fixture.defaults->boolean(secondFlag), true);
    }
}

TEST(CompanionShortcutStoreTests, AConfiguredKeyWithoutAUsableValueReadsAsNone) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> value;
    };
    const std::string padded = toJSON(CompanionShortcut{8, 6, "C"}).dump();
    const std::vector<Case> cases{
        {"missing", std::nullopt},
        {"not JSON", bytes("{\"keyCode\": 8,")},
        {"not an object", bytes("[8, 6, \"C\"]")},
        {"4,097 bytes of a valid shortcut", bytes(padded + std::string(4097 - padded.size(), ' '))},
        {"shift alone", stored({8, 8, "C"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutDefaults fixture;
        fixture.defaults->setBoolean(generalConfigured, true);
        fixture.defaults->setBoolean(secondFlag, true);
        if (c.value) fixture.defaults->setData(generalValue, *c.value);
        const Store store(fixture.defaults);
        EXPECT_EQ(store.shortcut(), std::nullopt);
    }
    // The bound itself: 4,096 bytes still read.
    ShortcutDefaults fixture;
    fixture.defaults->setBoolean(generalConfigured, true);
    fixture.defaults->setData(generalValue, bytes(padded + std::string(4096 - padded.size(), ' ')));
    EXPECT_EQ(Store(fixture.defaults).shortcut(), (CompanionShortcut{8, 6, "C"}));
}

TEST(CompanionShortcutStoreTests, ADirectShortcutConfiguredWithoutValueStaysOffAcrossRuns) {
    ShortcutDefaults fixture;
    fixture.defaults->setBoolean("korvel.tessary.companion.shortcut.direct.tarin.configured", true);
    fixture.defaults->setData("korvel.tessary.companion.shortcut.direct.korvel.value", stored({8, 6, "C"}));
    {
        const Store store(fixture.defaults);
        EXPECT_EQ(store.tarinDirectShortcut(), std::nullopt);
        // A value without its configured key is not read: the default stands.
        EXPECT_EQ(store.korvelDirectShortcut(), (CompanionShortcut{29, 6, "0"}));
    }
    fixture.reopen();
    EXPECT_EQ(Store(fixture.defaults).tarinDirectShortcut(), std::nullopt);
}

TEST(CompanionShortcutStoreTests, WritesStoreValidValuesAndAreHeardOnlyWhenAFieldChanges) {
    ShortcutDefaults fixture;
    Store store(fixture.defaults);
    const std::string korvelConfigured = "korvel.tessary.companion.shortcut.direct.korvel.configured";
    const std::string korvelValue = "korvel.tessary.companion.shortcut.direct.korvel.value";
    int heard = 0;
    int told = 0;
    const auto observation = store.registrar().observe("korvelDirectShortcut", [&](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) ++heard;
    });
    const auto listener = store.changes().observe([&] { ++told; });
    const auto korvel = Target::character(C::korvel);

    store.set(CompanionShortcut{29, 6, "0"}, korvel);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(fixture.storedValue(korvelValue), (CompanionShortcut{29, 6, "0"}));

    store.set(CompanionShortcut{29, 6, "Zero"}, korvel);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(told, 1);

    store.set(CompanionShortcut{29, 8, "0"}, korvel);
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(store.korvelDirectShortcut(), std::nullopt);
    EXPECT_EQ(fixture.defaults->boolean(korvelConfigured), true);
    EXPECT_FALSE(fixture.defaults->rawValue(korvelValue).has_value());

    // A label without a JSON form (not UTF-8) cannot be written: the value key goes.
    store.set(CompanionShortcut{29, 6, "\xFF"}, korvel);
    EXPECT_FALSE(fixture.defaults->rawValue(korvelValue).has_value());
    EXPECT_EQ(fixture.defaults->boolean(korvelConfigured), true);
    fixture.reopen();
    EXPECT_EQ(Store(fixture.defaults).korvelDirectShortcut(), std::nullopt);
}

TEST(CompanionShortcutStoreTests, EveryTargetReadsBackFromTheFileAsSet) {
    ShortcutDefaults fixture;
    const std::vector<std::pair<Target, std::optional<CompanionShortcut>>> written{
        {Target::general(), CompanionShortcut{49, 5, "Space"}},
        {Target::character(C::oska), CompanionShortcut{26, 6, "7"}},
        {Target::character(C::korvel), std::nullopt},
        {Target::character(C::tarin), CompanionShortcut{122, 1, "F1"}},
    };
    {
        Store store(fixture.defaults);
        for (const auto& [target, shortcut] : written) store.set(shortcut, target);
    }
    fixture.reopen();
    const Store reopened(fixture.defaults);
    for (const auto& [target, shortcut] : written) EXPECT_EQ(reopened.shortcut(target), shortcut);
    EXPECT_EQ(reopened.mireoDirectShortcut(), (CompanionShortcut{26, 6, "7"}));
}

TEST(CompanionShortcutStoreTests, TheManagersResetStoresTheDirectDefaultsAndLeavesTheGeneralShortcut) {
    ShortcutDefaults fixture;
    auto store = std::make_shared<Store>(fixture.defaults);
    store->set(CompanionShortcut{49, 5, "Space"});
    store->set(std::nullopt, Target::character(C::oska));
    store->set(CompanionShortcut{26, 6, "7"}, Target::character(C::tarin));
    CompanionShortcutManager manager(store);
    manager.reset();
    EXPECT_EQ(store->shortcut(), (CompanionShortcut{49, 5, "Space"}));
    EXPECT_EQ(store->mireoDirectShortcut(), (CompanionShortcut{18, 6, "1"}));
    EXPECT_EQ(store->tarinDirectShortcut(), (CompanionShortcut{19, 6, "2"}));
    EXPECT_EQ(fixture.storedValue("korvel.tessary.companion.shortcut.direct.korvel.value"), (CompanionShortcut{29, 6, "0"}));
}

}  // namespace
}  // namespace korvel
