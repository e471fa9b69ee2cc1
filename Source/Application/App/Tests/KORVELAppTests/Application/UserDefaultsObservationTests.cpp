#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/WorkspaceDoubles.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The stores that must tell observers alike: the program's file store and the workspace tests'
// double.
struct Store {
    const char* name;
    std::function<std::shared_ptr<UserDefaults>(const std::filesystem::path&)> make;
    friend void PrintTo(const Store& store, std::ostream* out) { *out << store.name; }
};

class UserDefaultsObservation : public ::testing::TestWithParam<Store> {
protected:
    TemporaryFolder folder;
    std::shared_ptr<UserDefaults> defaults = GetParam().make(folder / "defaults.json");
    std::map<std::string, int> calls;
    std::vector<UserDefaults::Observation> observations;

    void count(const std::string& key) {
        observations.push_back(defaults->observe(key, [this, key] { ++calls[key]; }));
    }
};

TEST_P(UserDefaultsObservation, ObserversHearEveryRealChangeOnceAndNothingElse) {
    count("maxMemoryLocalGB");
    std::optional<std::int64_t> readInside;
    observations.push_back(defaults->observe("maxMemoryLocalGB", [&] { readInside = defaults->integer("maxMemoryLocalGB"); }));

    struct Case {
        const char* name;
        std::function<void()> write;
        int heard;
    };
    const std::vector<Case> cases = {
        {"a first value", [&] { defaults->setInteger("maxMemoryLocalGB", 12); }, 1},
        {"the stored value again", [&] { defaults->setInteger("maxMemoryLocalGB", 12); }, 0},
        {"the same value as raw JSON", [&] { defaults->setRawValue("maxMemoryLocalGB", "12"); }, 0},
        {"another value", [&] { defaults->setInteger("maxMemoryLocalGB", 16); }, 1},
        {"a text in its place", [&] { defaults->setText("maxMemoryLocalGB", "16"); }, 1},
        {"a refused raw value", [&] { EXPECT_THROW(defaults->setRawValue("maxMemoryLocalGB", "{1"), std::invalid_argument); }, 0},
        {"data in its place", [&] { defaults->setData("maxMemoryLocalGB", {1, 2}); }, 1},
        {"equal data", [&] { defaults->setData("maxMemoryLocalGB", {1, 2}); }, 0},
        {"other data", [&] { defaults->setData("maxMemoryLocalGB", {1, 3}); }, 1},
        {"another key", [&] { defaults->setInteger("advanced.manualMaximumOutputTokens", 4096); }, 0},
        {"removal", [&] { defaults->remove("maxMemoryLocalGB"); }, 1},
        {"removal of an unset key", [&] { defaults->remove("maxMemoryLocalGB"); }, 0},
        {"a raw value", [&] { defaults->setRawValue("maxMemoryLocalGB", "24"); }, 1},
        {"removal as raw none", [&] { defaults->setRawValue("maxMemoryLocalGB", std::nullopt); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = calls["maxMemoryLocalGB"];
        c.write();
        EXPECT_EQ(calls["maxMemoryLocalGB"] - before, c.heard);
    }
    defaults->setInteger("maxMemoryLocalGB", 32);
    EXPECT_EQ(readInside, 32) << "the new value is readable inside the call";

    observations.clear();
    defaults->setInteger("maxMemoryLocalGB", 8);
    EXPECT_EQ(calls["maxMemoryLocalGB"], 9) << "nothing is heard once the token is gone";
}

TEST_P(UserDefaultsObservation, ErasingTheDomainTellsEachKeyThatHeldAValueAndWritesInsideObserversAreHeard) {
    for (const char* key : {"maxMemoryLocalGB", "advanced.manualMaximumOutputTokens", "korvel.tessary.personalisation.userFriendlyName", "unset"}) {
        count(key);
    }
    defaults->setInteger("maxMemoryLocalGB", 12);
    defaults->setInteger("advanced.manualMaximumOutputTokens", 4096);
    defaults->setText("korvel.tessary.personalisation.userFriendlyName", "Ada");
    calls.clear();
    defaults->removePersistentDomain("app.korvel.Tessary");
    EXPECT_EQ(calls, (std::map<std::string, int>{
                         {"maxMemoryLocalGB", 1}, {"advanced.manualMaximumOutputTokens", 1}, {"korvel.tessary.personalisation.userFriendlyName", 1}}));

    // An observer of A that writes B: B's observer hears it, once.
    calls.clear();
    observations.push_back(defaults->observe("maxMemoryLocalGB", [&] { defaults->setInteger("advanced.manualMaximumOutputTokens", 0); }));
    defaults->setInteger("maxMemoryLocalGB", 20);
    EXPECT_EQ(calls["advanced.manualMaximumOutputTokens"], 1);
    EXPECT_EQ(defaults->integer("advanced.manualMaximumOutputTokens"), 0);

    // A token that outlives its store ends quietly.
    auto late = defaults->observe("maxMemoryLocalGB", [] {});
    defaults.reset();
    late.reset();
}

INSTANTIATE_TEST_SUITE_P(Stores, UserDefaultsObservation,
                         ::testing::Values(Store{"file", [](const std::filesystem::path& file) -> std::shared_ptr<UserDefaults> {
                                                     return std::make_shared<JSONFileUserDefaults>(file);
                                                 }},
                                           Store{"workspaceDouble", [](const std::filesystem::path&) -> std::shared_ptr<UserDefaults> {
                                                     return std::make_shared<CountingDefaults>();
                                                 }}),
                         [](const ::testing::TestParamInfo<Store>& info) { return std::string(info.param.name); });

TEST(JSONFileUserDefaultsObservation, AFailedWriteAndTheListPathAreToldAsEveryOtherWrite) {
    TemporaryFolder folder;
    JSONFileUserDefaults defaults(folder / "defaults.json");
    int heard = 0;
    auto observation = defaults.observe("recent", [&] { ++heard; });
    defaults.setTextList("recent", {"a", "b"});
    defaults.setTextList("recent", {"a", "b"});
    EXPECT_EQ(heard, 1);
    defaults.setTextList("recent", {"b"});
    EXPECT_EQ(heard, 2);

    // A number of another kind is another stored value.
    int numbers = 0;
    auto numberObservation = defaults.observe("limit", [&] { ++numbers; });
    defaults.setInteger("limit", 12);
    defaults.setRawValue("limit", "12.0");
    defaults.setRawValue("limit", "12.0");
    EXPECT_EQ(numbers, 2);

    // A write the file refuses changes nothing and tells no one.
    std::filesystem::remove(folder / "defaults.json");
    std::filesystem::create_directories(folder / "defaults.json");
    EXPECT_ANY_THROW(defaults.setTextList("recent", {"c"}));
    EXPECT_ANY_THROW(defaults.remove("recent"));
    EXPECT_ANY_THROW(defaults.removePersistentDomain("app.korvel.Tessary"));
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(defaults.textList("recent"), (std::vector<std::string>{"b"}));
}

}  // namespace
